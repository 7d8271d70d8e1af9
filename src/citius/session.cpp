#include "citius/session.hpp"

#include <array>

#include "citius/html.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/http_status.hpp"

namespace citius {
namespace {

using util::ascii_lower;

std::unexpected<CitiusError> failure(CitiusErrorCode code, std::string message,
                                     CitiusFailure kind = CitiusFailure::Other) {
  return std::unexpected(CitiusError::create(code, message, kind));
}

// A login that the portal answered: every such failure counts as refused.
std::unexpected<CitiusError> refused(CitiusErrorCode code, std::string message) {
  return failure(code, std::move(message), CitiusFailure::LoginRefused);
}

bool success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// A page as the session code reads it: summary for the log, status, final URL, text.
struct Page {
  std::string meta;
  std::uint16_t status = 0;
  std::string final_url;
  std::string body;
};

Page read_page(const client::Response& response) {
  // The body passes through utf8::repair once, here, so the page checks, log excerpts and form
  // parsing in login and verify_entrada work on the same text.
  return {client::response_meta(response), response.status, response.final_url,
          util::utf8::repair(response.body)};
}

// Looks for a CAPTCHA in three steps: an input that is not hidden, then an image, then marks in
// the raw text.
bool has_captcha(const html::Document& doc, std::string_view page) {
  for (std::string_view selector :
       {R"(input[name*="Captcha"])", R"(input[id*="Captcha"])", R"(input[name*="captcha"])", R"(input[id*="captcha"])"}) {
    for (const html::Node* input : html::select_all(doc, selector)) {
      // An input without a type counts as visible, because HTML treats it as a text field.
      auto type = html::attribute(*input, "type");
      if (!type || *type != "hidden") return true;
    }
  }
  for (std::string_view selector :
       {R"(img[src*="Captcha"])", R"(img[id*="Captcha"])", R"(img[src*="captcha"])", R"(img[id*="captcha"])"}) {
    if (html::select_first(doc, selector) != nullptr) return true;
  }
  // The marks searched for are in lower case, so the page is folded first. This search sees plain
  // text and ignores an input's type.
  std::string lower = ascii_lower(page);
  return lower.find("txtcaptcha") != std::string::npos || lower.find("captcha.jpg") != std::string::npos ||
         lower.find(R"(name="captchafield")") != std::string::npos;
}

}  // namespace

namespace session {

bool is_login_page(std::string_view final_url, std::string_view body) {
  return html::looks_like_login_page(body) || ascii_lower(final_url).find("login.aspx") != std::string::npos;
}

std::string page_name(std::string_view url) {
  // The query goes first, since it may itself hold a slash: "/a/dp.aspx?u=/x" gives "dp.aspx", not
  // "x". Without "?" or "#" the whole URL is kept, and a path ending in a slash gives an empty
  // name.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

FormFields login_fields(const LoginForm& form, const CitiusCredentials& credentials) {
  return {
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", form.viewstate},
      {"__VIEWSTATEGENERATOR", form.viewstate_generator},
      {"__EVENTVALIDATION", form.event_validation},
      {"txtUserName", credentials.username},
      {"txtUserPass", credentials.password},
      {"ImBtnLogin.x", "32"},
      {"ImBtnLogin.y", "29"},
  };
}

}  // namespace session

namespace html {

std::expected<LoginForm, CitiusError> parse_login_form(std::string_view page) {
  Document doc(page);
  auto viewstate = input_value(doc, "__VIEWSTATE");
  if (!viewstate) return failure(CitiusErrorCode::UnexpectedResponse, "login page missing __VIEWSTATE");
  LoginForm form;
  form.viewstate = std::move(*viewstate);
  form.viewstate_generator = input_value(doc, "__VIEWSTATEGENERATOR").value_or("");
  form.event_validation = input_value(doc, "__EVENTVALIDATION").value_or("");
  // The raw page goes along with the parsed one because has_captcha ends with a text search.
  form.captcha = has_captcha(doc, page);
  return form;
}

// The order of the selectors decides, not the position on the page: a filled span with "Error" in
// its id wins over a validation summary that stands above it.
std::optional<std::string> login_error_message(std::string_view page) {
  Document doc(page);
  for (std::string_view selector : {R"(span[id*="Error"])", R"(span[id*="error"])", R"(span[class*="error"])",
                                    R"(div[class*="error"])", "#lblError", ".validation-summary-errors"}) {
    for (const Node* element : select_all(doc, selector)) {
      std::string text = element_text(*element);
      // Empty elements are passed over so that an unused error placeholder does not hide a filled
      // one.
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

}  // namespace html

std::expected<void, CitiusError> CitiusClient::verify_entrada() {
  const std::string url = client::portal_origin() + session::entrada_path;
  client::log_info("GET " + url);
  auto response = send(url, nullptr);
  if (!response) return std::unexpected(response.error());
  Page page = read_page(*response);
  log_page("Entrada.aspx", page.meta, page.body);

  // Tested before the status, because a redirect to the login form can end in a 200.
  if (session::is_login_page(page.final_url, page.body)) {
    client::log_excerpt("Entrada.aspx", page.body);
    return failure(CitiusErrorCode::InvalidCredentials, "session is not authenticated (redirected to login)");
  }
  // A 2xx status alone is not enough; the page must also be recognised as the entry page.
  if (success_status(page.status) && html::looks_like_entrada_page(page.body, page.final_url)) {
    client::log_info("Entrada.aspx check ok");
    return {};
  }
  client::log_excerpt("Entrada.aspx", page.body);
  return failure(CitiusErrorCode::UnexpectedResponse, "Entrada.aspx check failed (HTTP " + util::http_status_text(page.status) +
                                                          ", url " + page.final_url + ")");
}

std::expected<void, CitiusError> CitiusClient::login(const CitiusCredentials& credentials) {
  reset();
  const std::string url = client::portal_origin() + session::login_path;
  client::log_info("GET " + url);
  auto response = send(url, nullptr);
  if (!response) return std::unexpected(response.error());
  Page page = read_page(*response);
  log_page("login page", page.meta, page.body);

  if (!success_status(page.status)) {
    client::log_excerpt("login page", page.body);
    return failure(CitiusErrorCode::UnexpectedResponse, "login page returned HTTP " + util::http_status_text(page.status));
  }
  auto form = html::parse_login_form(page.body);
  if (!form) return std::unexpected(form.error());
  client::log_info("login form: captcha=" + std::string(form->captcha ? "true" : "false") +
                   " viewstate_len=" + std::to_string(form->viewstate.size()) +
                   " event_validation_len=" + std::to_string(form->event_validation.size()));
  if (form->captcha) {
    client::log_excerpt("login page", page.body);
    return refused(CitiusErrorCode::CaptchaRequired, session::captcha_message);
  }

  client::log_info("POST " + url);
  const FormFields fields = session::login_fields(*form, credentials);
  auto posted = send(url, &fields);
  if (!posted) return std::unexpected(posted.error());
  Page answer = read_page(*posted);
  log_page("login response", answer.meta, answer.body);

  if (html::looks_like_login_page(answer.body)) {
    client::log_excerpt("login response", answer.body);
    if (auto again = html::parse_login_form(answer.body); again && again->captcha)
      return refused(CitiusErrorCode::CaptchaRequired, session::captcha_message);
    if (auto text = html::login_error_message(answer.body)) return refused(CitiusErrorCode::InvalidCredentials, *text);
    // The portal issued its session and then showed the login page again, saying nothing: the
    // session ended at once, the password was not refused.
    if (has_auth_cookie())
      return failure(CitiusErrorCode::InvalidCredentials, session::ended_after_login_message,
                     CitiusFailure::SessionExpired);
    return refused(CitiusErrorCode::InvalidCredentials, "invalid username or password");
  }
  if (has_auth_cookie()) {
    logged_in_ = true;
    return {};
  }
  client::log_excerpt("login response", answer.body);
  return refused(CitiusErrorCode::InvalidCredentials, "login did not issue auth cookie (HTTP " +
                                                          util::http_status_text(answer.status) + ", url " +
                                                          answer.final_url + ")");
}

std::expected<void, CitiusError> CitiusClient::ensure_session_with(const CitiusCredentials& credentials) {
  if (logged_in_ && has_auth_cookie()) {
    if (verify_entrada()) return {};
    // Whatever the check found (an expired session, a network error), a fresh login decides.
    reset();
  }
  return login(credentials);
}

std::expected<client::Response, CitiusError> CitiusClient::send_in_session(const std::string& url, const FormFields* form,
                                                                         const client::Download* download) {
  auto response = send(url, form, download);
  if (!response || !session::is_login_page(response->final_url, response->body)) return response;

  // The portal ended the session: one fresh login, then the same request once more.
  const std::string expired = "session expired while reading " + session::page_name(url);
  client::log_info(session::page_name(url) + " answered with the login page; logging in again");
  // After a refused login, no other login is sent until the next run makes sure of a session.
  if (refused_)
    return failure(refused_->code, expired + " (new login failed: " + refused_->message + ")",
                   CitiusFailure::LoginRefused);
  // A client that never made sure of a session has no credentials to log in with.
  if (keychain_service_.empty()) return failure(CitiusErrorCode::InvalidCredentials, expired, CitiusFailure::SessionExpired);
  auto renewed = [&]() -> std::expected<void, CitiusError> {
    auto credentials = secrets::load(keychain_service_);
    if (!credentials) return std::unexpected(credentials.error());
    if (!*credentials) return failure(CitiusErrorCode::NotConfigured, session::not_configured_message);
    return login(**credentials);
  }();
  if (!renewed) {
    if (is_login_refused(renewed.error())) {
      refused_ = renewed.error();
      return failure(refused_->code, expired + " (new login failed: " + refused_->message + ")",
                     CitiusFailure::LoginRefused);
    }
    return failure(CitiusErrorCode::InvalidCredentials, expired + " (new login failed: " + renewed.error().message + ")",
                   CitiusFailure::SessionExpired);
  }
  response = send(url, form, download);
  if (response && session::is_login_page(response->final_url, response->body))
    return failure(CitiusErrorCode::InvalidCredentials, expired, CitiusFailure::SessionExpired);
  return response;
}

std::expected<void, CitiusError> CitiusClient::ensure_session(std::string_view keychain_service) {
  keychain_service_ = std::string(keychain_service);
  refused_.reset();
  auto credentials = secrets::load(keychain_service);
  if (!credentials) return std::unexpected(credentials.error());
  if (!*credentials) return failure(CitiusErrorCode::NotConfigured, session::not_configured_message);
  return ensure_session_with(**credentials);
}

}  // namespace citius
