// The error value of every portal operation.
#pragma once

#include <string>
#include <string_view>

namespace citius {

enum class CitiusErrorCode {
  NotConfigured,
  CaptchaRequired,
  InvalidCredentials,
  Network,
  UnexpectedResponse,
};

// "not_configured", "captcha_required", ... as reported to the front-end.
std::string_view json_text(CitiusErrorCode code);
// "NotConfigured", "CaptchaRequired", ...
std::string_view debug_name(CitiusErrorCode code);

struct CitiusError {
  CitiusErrorCode code;
  std::string message;

  static CitiusError create(CitiusErrorCode code, std::string_view message) {
    return CitiusError{code, std::string(message)};
  }
};

// A page that came back as the login page, after one fresh login and one repeat:
// InvalidCredentials "session expired ...". The page could not be read.
bool is_session_expired(const CitiusError& error);

// CitiusError { code: Network, message: "..." } with the message quoted and escaped.
std::string debug_string(const CitiusError& error);

}  // namespace citius
