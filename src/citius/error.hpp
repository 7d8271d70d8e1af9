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

// What a failure means for the run that meets it, beside its code: the runs decide on this,
// never on the message.
enum class CitiusFailure {
  Other,
  // The session ended on the portal's side and could not be renewed: the page was not read.
  SessionExpired,
  // The portal refused a login (the password, or a CAPTCHA): no other login may be sent in
  // the same run, since portals lock accounts after a few refused logins.
  LoginRefused,
  // A document larger than the document limit: refused, nothing stored.
  DocumentTooLarge,
};

struct CitiusError {
  CitiusErrorCode code;
  std::string message;
  CitiusFailure failure = CitiusFailure::Other;

  static CitiusError create(CitiusErrorCode code, std::string_view message,
                            CitiusFailure failure = CitiusFailure::Other) {
    return CitiusError{code, std::string(message), failure};
  }
};

// The page could not be read because the session ended (SessionExpired or LoginRefused).
bool is_session_expired(const CitiusError& error);
// A refused login: the run sends no other login and ends its remaining cases with it.
inline bool is_login_refused(const CitiusError& error) { return error.failure == CitiusFailure::LoginRefused; }

// CitiusError { code: Network, message: "..." } with the message quoted and escaped.
std::string debug_string(const CitiusError& error);

}  // namespace citius
