// Message parsing: the raw bytes of one Internet message become the header fields and bodies
// the mail cache keeps in columns, and the attachments with their decoded content and digest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "email/cache.hpp"

namespace email::parse {

// The one error of parse_message.
inline constexpr std::string_view kUnreadable = "unreadable message";

struct ParsedAttachment {
  std::string filename;                    // "attachment" when none is given
  std::string mime_type;                   // "application/octet-stream" without a Content-Type
  std::optional<std::string> disposition;  // lower-cased disposition type
  std::optional<std::string> content_id;
  std::string sha256;                      // 64 lower-case hex digits of bytes
  cache::Bytes bytes;                      // decoded content, never empty
  bool operator==(const ParsedAttachment&) const = default;
};

struct ParsedMessage {
  std::optional<std::string> message_id;  // without angle brackets
  std::string sender;                     // "unknown@local" when From has no usable address
  std::string recipients;                 // addresses of To joined by ", "
  std::optional<std::string> sent_at;     // RFC 3339 in the message's own zone
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;  // identifiers joined by single blanks
  std::vector<ParsedAttachment> attachments;
  // body_text came from an HTML body nested past the HTML parser's bound: its text with the
  // tags dropped, not a rendering. Not stored; the sync run warns of it.
  bool body_nested_too_deeply = false;
};

// Parses one message. Any bytes give a message or "unreadable message"; all texts of the
// result are well-formed UTF-8.
std::expected<ParsedMessage, std::string> parse_message(std::span<const std::uint8_t> raw);

// What is kept of a message that parse_message cannot read, beside its raw bytes: no header
// field ("unknown@local" as sender) and empty texts.
ParsedMessage unreadable();

// The attachment rows of a message: same order, ordinals counted from 0.
std::vector<cache::StoredAttachment> to_stored_attachments(const std::vector<ParsedAttachment>& attachments);

}  // namespace email::parse
