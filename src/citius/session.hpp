// The portal session: the entry-page check, the form login and the reuse of a live session
// (members of CitiusClient, defined in session.cpp), and the readers of the login page.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/secrets.hpp"

namespace citius {

// The state of the login page's form.
struct LoginForm {
  std::string viewstate;            // "__VIEWSTATE", required
  std::string viewstate_generator;  // "__VIEWSTATEGENERATOR", empty when absent
  std::string event_validation;     // "__EVENTVALIDATION", empty when absent
  bool captcha = false;             // the page asks for a CAPTCHA
};

namespace session {
// Paths under the portal's origin.
inline constexpr char entrada_path[] = "/habilus/myhabilus/Entrada.aspx";
// The login form is read from this URL and posted back to it.
inline constexpr char login_path[] = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";

inline constexpr char captcha_message[] = "CITIUS requires a CAPTCHA; automated login is not possible";
inline constexpr char not_configured_message[] = "CITIUS credentials are not configured";
inline constexpr char ended_after_login_message[] =
    "the portal accepted the login but answered with its login page again (the session ended at once)";

// The answer is the login page: the login form's marks, or a final URL on the login path.
bool is_login_page(std::string_view final_url, std::string_view body);

// The file name of the URL's path ("dp.aspx" of ".../dp.aspx?ID=1"), for messages.
std::string page_name(std::string_view url);

// The nine fields of the login post, in the order the portal expects them.
FormFields login_fields(const LoginForm& form, const CitiusCredentials& credentials);
}  // namespace session

namespace html {

// The login form of the page; UnexpectedResponse "login page missing __VIEWSTATE" when the
// page has no __VIEWSTATE input.
std::expected<LoginForm, CitiusError> parse_login_form(std::string_view page);

// The first non-empty error text of the page (error spans and divs, #lblError, the
// validation summary), trimmed at both ends only; none when there is none.
std::optional<std::string> login_error_message(std::string_view page);

}  // namespace html
}  // namespace citius
