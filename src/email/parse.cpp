// GMime does the MIME work (headers, encoded words, character sets, transfer encodings, the
// part tree). Which parts are bodies and which are attachments is decided here, on GMime's
// tree, by these rules:
//
//  1. The tree is walked depth first, children in order, from the message's top part.
//  2. A message/rfc822 part is one attachment (its bytes are the embedded message as GMime
//     writes it out); the embedded message is not walked.
//  3. A leaf part is a body when its type is text/plain or text/html, its disposition is not
//     "attachment" and it names no file (neither a disposition "filename" nor a Content-Type
//     "name"). Every other leaf part is an attachment.
//  4. The plain-text list holds every text/plain body, and every text/html body whose nearest
//     enclosing multipart/alternative holds no text/plain body (or that has no enclosing
//     alternative). The HTML list holds every text/html body, and every text/plain body whose
//     nearest enclosing multipart/alternative holds no text/html body (or that has none).
//     So a plain-only message has its text in both lists, an HTML-only one its HTML in both,
//     and a text/html alternative of a text/plain part stays out of the plain-text list.
//
// Conversions: text to HTML is GMime's HTML filter (HTML-escaped, line breaks as <br>, URLs
// and addresses as links); HTML to text is the document's text content as gumbo parses it,
// without script, style, head and template content, block elements and <br> as line breaks.
#include "email/parse.hpp"

#include <gmime/gmime.h>
#include <gnutls/crypto.h>
#include <gumbo.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "email/rules.hpp"
#include "platform/glib.hpp"
#include "util/base64.hpp"
#include "util/html.hpp"
#include "util/utf8.hpp"

namespace email::parse {
namespace {

using platform::glib::GPtr;

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Every text leaves as well-formed UTF-8 (each maximal invalid subpart as U+FFFD) and free of
// NUL bytes, which become U+FFFD too (GMime hands over its texts NUL-terminated; decoded bodies
// may hold them).
std::string utf8(std::string_view text) {
  std::string repaired = util::utf8::repair(text);
  if (repaired.find('\0') == std::string::npos) return repaired;
  std::string out;
  out.reserve(repaired.size() + repaired.size() / 2);
  for (char c : repaired) {
    if (c == '\0')
      out.append("\xEF\xBF\xBD");
    else
      out += c;
  }
  return out;
}

std::optional<std::string> utf8_or_none(const char* text) {
  if (text == nullptr) return std::nullopt;
  return utf8(text);
}

std::string utf8_or_empty(const char* text) { return text == nullptr ? std::string() : utf8(text); }

bool is_mailbox_with_address(InternetAddress* address) {
  if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return false;
  // An addr-spec is local-part "@" domain; GMime keeps bare words ("From: postmaster",
  // a lone quoted display name) as local parts, which are no e-mail address.
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
  return addr != nullptr && std::strchr(addr, '@') != nullptr;
}

std::string address_of(InternetAddress* address) {
  return utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
}

// The first address of the list: a mailbox of the list itself, or the first member of a
// group that has members; empty groups are passed over.
InternetAddress* first_address(InternetAddressList* list) {
  if (list == nullptr) return nullptr;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
      if (members != nullptr && internet_address_list_length(members) > 0)
        return internet_address_list_get_address(members, 0);
      continue;
    }
    return address;
  }
  return nullptr;
}

void collect_addresses(InternetAddressList* list, std::string& out) {
  if (list == nullptr) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (is_mailbox_with_address(address)) {
      if (!out.empty()) out += ", ";
      out += address_of(address);
    }
  }
}

std::optional<std::string> rfc3339(GDateTime* date) {
  if (date == nullptr) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", g_date_time_get_year(date),
                                g_date_time_get_month(date), g_date_time_get_day_of_month(date),
                                g_date_time_get_hour(date), g_date_time_get_minute(date), g_date_time_get_second(date));
  std::int64_t offset_minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
  if (offset_minutes == 0) return out + "Z";
  char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  return out + fmt::format("{}{:02}:{:02}", sign, offset_minutes / 60, offset_minutes % 60);
}

std::vector<std::string> message_ids(GMimeMessage* message, const char* header) {
  std::vector<std::string> ids;
  const char* value = g_mime_object_get_header(GMIME_OBJECT(message), header);
  if (value == nullptr) return ids;
  GMimeReferences* refs = g_mime_references_parse(nullptr, value);
  if (refs == nullptr) return ids;
  for (int i = 0; i < g_mime_references_length(refs); ++i) ids.push_back(utf8(g_mime_references_get_message_id(refs, i)));
  g_mime_references_free(refs);
  return ids;
}

bool type_is(GMimeObject* part, const char* type, const char* subtype) {
  return g_mime_content_type_is_type(g_mime_object_get_content_type(part), type, subtype) != FALSE;
}

const char* disposition_filename(GMimeObject* part) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  return disposition == nullptr ? nullptr : g_mime_content_disposition_get_parameter(disposition, "filename");
}

// GMime reads a Content-Type that gives no subtype as application/octet-stream and drops its
// parameters; for that case the type and its parameters are read from the header text.
struct TypeWithoutSubtype {
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> charset;
};

std::optional<TypeWithoutSubtype> type_without_subtype(GMimeObject* part) {
  const char* header = g_mime_object_get_header(part, "Content-Type");
  if (header == nullptr) return std::nullopt;
  std::string_view value(header);
  std::size_t end = value.find(';');
  std::string_view type = value.substr(0, std::min(end, value.find('(')));
  while (!type.empty() && g_ascii_isspace(type.front())) type.remove_prefix(1);
  while (!type.empty() && g_ascii_isspace(type.back())) type.remove_suffix(1);
  if (type.empty() || type.find('/') != std::string_view::npos) return std::nullopt;
  TypeWithoutSubtype out{utf8(type), std::nullopt, std::nullopt};
  if (end != std::string_view::npos) {
    std::string params(value.substr(end + 1));
    if (GPtr<GMimeParamList> list{g_mime_param_list_parse(nullptr, params.c_str())}) {
      if (GMimeParam* name = g_mime_param_list_get_parameter(list.get(), "name"))
        out.name = utf8_or_none(g_mime_param_get_value(name));
      if (GMimeParam* charset = g_mime_param_list_get_parameter(list.get(), "charset"))
        out.charset = utf8_or_none(g_mime_param_get_value(charset));
    }
  }
  return out;
}

std::optional<std::string> content_type_name(GMimeObject* part) {
  if (g_mime_object_get_header(part, "Content-Type") == nullptr) return std::nullopt;
  if (auto raw = type_without_subtype(part)) return raw->name;
  return utf8_or_none(g_mime_content_type_get_parameter(g_mime_object_get_content_type(part), "name"));
}

enum class BodyKind { None, Plain, Html };

// A Content-Type that names no subtype is broken; RFC 2045 reads a broken type as
// text/plain, and a bare "text" is read so here (other bare types stay attachments).
bool bare_text_type(GMimeObject* part) {
  auto raw = type_without_subtype(part);
  return raw && g_ascii_strcasecmp(raw->type.c_str(), "text") == 0;
}

BodyKind body_kind(GMimeObject* part) {
  BodyKind kind = BodyKind::None;
  if (GMIME_IS_PART(part) && bare_text_type(part))
    kind = BodyKind::Plain;
  else if (GMIME_IS_TEXT_PART(part))
    kind = type_is(part, "text", "plain") ? BodyKind::Plain : type_is(part, "text", "html") ? BodyKind::Html : kind;
  if (kind == BodyKind::None) return kind;
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  if (disposition != nullptr && g_mime_content_disposition_is_attachment(disposition)) return BodyKind::None;
  if (disposition_filename(part) != nullptr || content_type_name(part)) return BodyKind::None;
  return kind;
}

// Which body kinds a subtree holds (for the alternative rule).
void body_kinds_in(GMimeObject* part, bool& plain, bool& html) {
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
      body_kinds_in(g_mime_multipart_get_part(multipart, i), plain, html);
    return;
  }
  BodyKind kind = body_kind(part);
  plain = plain || kind == BodyKind::Plain;
  html = html || kind == BodyKind::Html;
}

struct Body {
  GMimeObject* part;
  BodyKind kind;
};

struct Walk {
  std::vector<Body> text_bodies;
  std::vector<Body> html_bodies;
  std::vector<GMimeObject*> attachments;
};

// Which body kinds the nearest enclosing multipart/alternative holds.
struct Alternative {
  bool has_plain = false;
  bool has_html = false;
};

void walk(GMimeObject* part, Alternative alternative, bool inside_alternative, Walk& out) {
  if (GMIME_IS_MULTIPART(part)) {
    if (type_is(part, "multipart", "alternative")) {
      alternative = {};
      body_kinds_in(part, alternative.has_plain, alternative.has_html);
      inside_alternative = true;
    }
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
      walk(g_mime_multipart_get_part(multipart, i), alternative, inside_alternative, out);
    return;
  }
  switch (body_kind(part)) {
    case BodyKind::Plain:
      out.text_bodies.push_back({part, BodyKind::Plain});
      if (!inside_alternative || !alternative.has_html) out.html_bodies.push_back({part, BodyKind::Plain});
      return;
    case BodyKind::Html:
      out.html_bodies.push_back({part, BodyKind::Html});
      if (!inside_alternative || !alternative.has_plain) out.text_bodies.push_back({part, BodyKind::Html});
      return;
    case BodyKind::None:
      out.attachments.push_back(part);
      return;
  }
}

// windows-1252's code points for the bytes 0x80 to 0x9F; the five bytes it leaves undefined
// keep their C1 control code points, as web browsers read them.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string from_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char b : bytes) {
    const char32_t cp = b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : char32_t(b);
    char buffer[6];
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(cp, buffer)));
  }
  return out;
}

// Converts from a charset that iconv knows; each sequence it cannot read becomes U+FFFD.
std::optional<std::string> from_charset(std::string_view bytes, const char* charset) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == (iconv_t)-1) return std::nullopt;
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* next = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &next, &out_left);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    if (rc != std::size_t(-1) || errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement, and go on after its first byte.
    out.append("\xEF\xBF\xBD");
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* next = buffer;
  std::size_t out_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &next, &out_left);
  out.append(buffer, static_cast<std::size_t>(next - buffer));
  g_mime_iconv_close(cd);
  return out;
}

// A text part's decoded bytes in its declared charset. Mail labelled UTF-8 or US-ASCII (or
// not labelled) whose bytes are no UTF-8 is nearly always windows-1252 (or Latin-1, its
// subset) in truth, and is read so; no byte is ever dropped.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset) {
  const std::string label = charset ? rules::lower_case(*charset) : std::string();
  const bool utf8_label = label.empty() || label == "utf-8" || label == "utf8" || label == "us-ascii" ||
                          label == "ascii" || label == "unicode-1-1-utf-8";
  if (!utf8_label)
    if (auto converted = from_charset(bytes, charset->c_str())) return utf8(*converted);
  if (util::utf8::is_valid(bytes)) return utf8(bytes);
  return utf8(from_windows_1252(bytes));
}

cache::Bytes decoded_content(GMimeObject* part);

std::string part_text(GMimeObject* part) {
  const cache::Bytes bytes = decoded_content(part);
  std::optional<std::string> charset;
  if (auto raw = type_without_subtype(part))
    charset = raw->charset;
  else if (const char* declared = g_mime_object_get_content_type_parameter(part, "charset"))
    charset = std::string(declared);
  return decode_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), charset);
}

// What the filter writes for the empty last line that a text ending in a line break has.
constexpr std::string_view kFilterBreak = "\n<br>";

std::string text_to_html(std::string text) {
  // The filter reads past the end of a text whose last line holds only ">"; a text that ends
  // in a line break keeps it inside. The break added for that gives no line break of its own.
  const bool added_break = !text.empty() && text.back() != '\n';
  if (added_break) text += '\n';
  GPtr<GMimeStream> sink(g_mime_stream_mem_new());
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(sink.get()));
  // Building the filter's URL scanner costs more than converting a short text: one filter per
  // thread, reset before each use.
  thread_local GPtr<GMimeFilter> filter(g_mime_filter_html_new(
      GMIME_FILTER_HTML_CONVERT_NL | GMIME_FILTER_HTML_CONVERT_URLS | GMIME_FILTER_HTML_CONVERT_ADDRESSES, 0));
  g_mime_filter_reset(filter.get());
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter.get());
  g_mime_stream_write(filtered.get(), text.data(), text.size());
  g_mime_stream_flush(filtered.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  std::string_view html(reinterpret_cast<const char*>(bytes->data), bytes->len);
  if (added_break && html.ends_with(kFilterBreak)) html.remove_suffix(kFilterBreak.size());
  return utf8(html);
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_TR: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_HR:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_ADDRESS:
      return true;
    default:
      return false;
  }
}

// Collects text with white space collapsed outside <pre>; a block edge gives one line break,
// never a blank run.
class TextOut {
 public:
  void text(std::string_view s, bool pre) {
    for (char c : s) {
      if (pre) {
        if (c == '\n') line_break();
        else if (c != '\r') put(c);
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space_ = true;
      } else {
        put(c);
      }
    }
  }
  void line_break() {
    space_ = false;
    out_ += '\n';
  }
  void block_edge() {
    space_ = false;
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }
  // The text without leading and trailing blank lines.
  std::string take() {
    std::size_t begin = out_.find_first_not_of('\n');
    if (begin == std::string::npos) return {};
    std::size_t end = out_.find_last_not_of('\n');
    return out_.substr(begin, end - begin + 1);
  }

 private:
  void put(char c) {
    if (space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
    space_ = false;
    out_ += c;
  }
  std::string out_;
  bool space_ = false;
};

// Walks the tree with a stack of its own: a message may nest elements far deeper than the
// thread's stack would allow a recursive walk to go.
void render_text(const GumboNode* document, TextOut& out) {
  struct Open {
    const GumboVector* children;
    unsigned next;
    bool pre;
    bool block;
  };
  std::vector<Open> open{{&document->v.document.children, 0, false, false}};
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.children->length) {
      if (top.block) out.block_edge();
      open.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    const bool pre = top.pre;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out.text(node->v.text.text, pre);
        continue;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
      default:
        continue;
    }
    const GumboTag tag = node->v.element.tag;
    if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_TEMPLATE)
      continue;
    if (tag == GUMBO_TAG_BR) {
      out.line_break();
      continue;
    }
    const bool block = is_block(tag);
    if (block) out.block_edge();
    open.push_back({&node->v.element.children, 0, pre || tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA, block});
  }
}

// Markup nested past the parser's bound gives its text with the tags dropped instead (the
// parser's partial tree would lose the rest of the body); `too_deep` tells so.
std::string html_to_text(const std::string& html, bool& too_deep) {
  const util::html::Document parsed(html);
  too_deep = parsed.too_deep();
  if (too_deep) return util::html::text_without_tags(html);
  TextOut out;
  render_text(&parsed.document(), out);
  return out.take();
}

cache::Bytes decoded_content(GMimeObject* part) {
  GPtr<GMimeStream> sink(g_mime_stream_mem_new());
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* embedded = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (embedded == nullptr) return {};
    g_mime_object_write_to_stream(GMIME_OBJECT(embedded), nullptr, sink.get());
  } else if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content == nullptr) return {};
    if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
      // GMime's decoder drops a last group that lacks its "=" padding; ours keeps it.
      GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
      g_mime_stream_reset(encoded);
      g_mime_stream_write_to_stream(encoded, sink.get());
      GByteArray* text = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
      return util::base64::decode_lenient(std::string_view(reinterpret_cast<const char*>(text->data), text->len));
    }
    g_mime_data_wrapper_write_to_stream(content, sink.get());
  } else {
    return {};
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  return cache::Bytes(bytes->data, bytes->data + bytes->len);
}

std::string sha256_hex(const cache::Bytes& bytes) {
  unsigned char digest[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest) < 0)
    throw std::runtime_error("SHA-256 is not available");
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string media_type(GMimeObject* part) {
  if (g_mime_object_get_header(part, "Content-Type") == nullptr) return "application/octet-stream";
  if (auto raw = type_without_subtype(part)) return raw->type;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return utf8_or_empty(g_mime_content_type_get_media_type(type)) + "/" +
         utf8_or_empty(g_mime_content_type_get_media_subtype(type));
}

std::optional<ParsedAttachment> attachment(GMimeObject* part) {
  cache::Bytes bytes = decoded_content(part);
  if (bytes.empty()) return std::nullopt;
  ParsedAttachment out;
  if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part)) {
    const char* type = g_mime_content_disposition_get_disposition(disposition);
    out.disposition = rules::lower_case(type != nullptr ? type : "");
  }
  if (const char* filename = disposition_filename(part)) {
    out.filename = utf8(filename);
  } else {
    out.filename = content_type_name(part).value_or("attachment");
  }
  out.mime_type = media_type(part);
  out.content_id = utf8_or_none(g_mime_object_get_content_id(part));
  out.sha256 = sha256_hex(bytes);
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace

ParsedMessage unreadable() {
  ParsedMessage out;
  out.sender = "unknown@local";
  return out;
}

std::expected<ParsedMessage, std::string> parse_message(std::span<const std::uint8_t> raw) {
  if (raw.empty()) return std::unexpected(std::string(kUnreadable));  // GMime takes no empty buffer
  init_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::unexpected(std::string(kUnreadable));

  ParsedMessage out;
  out.message_id = utf8_or_none(g_mime_message_get_message_id(message.get()));
  InternetAddress* from = first_address(g_mime_message_get_from(message.get()));
  out.sender = from != nullptr && is_mailbox_with_address(from) ? address_of(from) : "unknown@local";
  collect_addresses(g_mime_message_get_to(message.get()), out.recipients);
  out.sent_at = rfc3339(g_mime_message_get_date(message.get()));
  out.subject = utf8_or_empty(g_mime_message_get_subject(message.get()));

  Walk parts;
  if (GMimeObject* top = g_mime_message_get_mime_part(message.get())) walk(top, {}, false, parts);
  if (!parts.text_bodies.empty()) {
    const Body& first = parts.text_bodies.front();
    std::string text = part_text(first.part);
    out.body_text = first.kind == BodyKind::Html ? html_to_text(text, out.body_nested_too_deeply) : std::move(text);
  }
  if (!parts.html_bodies.empty()) {
    const Body& first = parts.html_bodies.front();
    std::string text = part_text(first.part);
    out.body_html = first.kind == BodyKind::Plain ? text_to_html(text) : std::move(text);
  }

  if (auto ids = message_ids(message.get(), "In-Reply-To"); !ids.empty()) out.in_reply_to = ids.back();
  if (auto ids = message_ids(message.get(), "References"); !ids.empty()) {
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : " ") + id;
    out.references = std::move(joined);
  }

  for (GMimeObject* part : parts.attachments)
    if (auto parsed = attachment(part)) out.attachments.push_back(std::move(*parsed));
  return out;
}

std::vector<cache::StoredAttachment> to_stored_attachments(const std::vector<ParsedAttachment>& attachments) {
  std::vector<cache::StoredAttachment> rows;
  rows.reserve(attachments.size());
  for (const ParsedAttachment& a : attachments)
    rows.push_back({static_cast<std::int64_t>(rows.size()), a.filename, a.mime_type, a.disposition, a.content_id,
                    a.sha256, a.bytes});
  return rows;
}

}  // namespace email::parse
