/*
 * Turns error codes into their two spellings, answers whether an error means an ended session, and
 * formats an error for debugging. The spellings from json_text go to the front-end, so changing
 * one changes what it receives.
 */
#include "citius/error.hpp"

#include <cstdio>

namespace citius {

std::string_view json_text(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured: return "not_configured";
    case CitiusErrorCode::CaptchaRequired: return "captcha_required";
    case CitiusErrorCode::InvalidCredentials: return "invalid_credentials";
    case CitiusErrorCode::Network: return "network";
    case CitiusErrorCode::UnexpectedResponse: return "unexpected_response";
  }
  // The switch has no default, so a compiler can warn about an enumerator left out; this line
  // serves values outside the enumeration.
  return "unexpected_response";
}

bool is_session_expired(const CitiusError& error) {
  return error.failure == CitiusFailure::SessionExpired || error.failure == CitiusFailure::LoginRefused;
}

std::string_view debug_name(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured: return "NotConfigured";
    case CitiusErrorCode::CaptchaRequired: return "CaptchaRequired";
    case CitiusErrorCode::InvalidCredentials: return "InvalidCredentials";
    case CitiusErrorCode::Network: return "Network";
    case CitiusErrorCode::UnexpectedResponse: return "UnexpectedResponse";
  }
  return "UnexpectedResponse";
}

std::string debug_string(const CitiusError& error) {
  std::string quoted = "\"";
  // Read as unsigned, the bytes of a UTF-8 sequence are 0x80 or more and are copied unchanged; as
  // negative values they would pass the test for control characters below.
  for (unsigned char c : error.message) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          quoted += buf;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  quoted += '"';
  return "CitiusError { code: " + std::string(debug_name(error.code)) + ", message: " + quoted + " }";
}

}  // namespace citius
