/*
 * Encodes byte by byte through two private appenders, one with a caller-chosen set of kept
 * characters and one with the fixed form rules; both share the same escape writer. Decoding is a
 * single pass that never looks at its own output again.
 */
#include "util/percent.hpp"

namespace util::percent {
namespace {

constexpr bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The byte must be unsigned: a negative char would give a negative index into the digits. 0xE9
// splits into 14 and 9 and gives "%E9".
void append_escape(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

void append_encoded(std::string& out, std::string_view text, std::string_view keep) {
  for (char c : text) {
    if (is_ascii_alnum(c) || keep.find(c) != std::string_view::npos) out += c;
    else append_escape(out, static_cast<unsigned char>(c));
  }
}

void append_form_encoded(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ' ') out += '+';
    else if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += c;
    else append_escape(out, static_cast<unsigned char>(c));
  }
}

}  // namespace

std::string encode(std::string_view text, std::string_view keep) {
  std::string out;
  // Three bytes per input byte is the most an escape can need, so the string does not grow while
  // encoding.
  out.reserve(text.size() * 3);
  append_encoded(out, text, keep);
  return out;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound lets an escape end exactly at the last byte and keeps both digit reads inside the
    // text.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the two digits, so decoded bytes are not decoded again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_encode(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // An earlier field has written at least its "=", so the body is non-empty from the second
    // field on, even if the first had an empty name and value.
    if (!body.empty()) body += '&';
    append_form_encoded(body, name);
    body += '=';
    append_form_encoded(body, value);
  }
  return body;
}

}  // namespace util::percent
