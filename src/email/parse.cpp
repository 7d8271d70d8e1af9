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
#include "util/ascii.hpp"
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

// GMime reads a Content-Type that lacks its type or its subtype ("text", "text/", "/plain", or
// nothing before the parameters) as application/octet-stream and drops its parameters; for
// that case the type and its parameters are read from the header text. `type` is what stands
// before the "/", possibly empty.
struct BrokenType {
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> charset;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<BrokenType> broken_type(GMimeObject* part) {
  const char* header = g_mime_object_get_header(part, "Content-Type");
  if (header == nullptr) return std::nullopt;
  std::string_view value(header);
  std::size_t end = value.find(';');
  const std::string_view token = trimmed(value.substr(0, std::min(end, value.find('('))));
  const std::size_t slash = token.find('/');
  const std::string_view type = trimmed(token.substr(0, slash));
  const std::string_view subtype = slash == std::string_view::npos ? std::string_view() : trimmed(token.substr(slash + 1));
  if (!type.empty() && !subtype.empty()) return std::nullopt;
  BrokenType out{utf8(type), std::nullopt, std::nullopt};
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

// RFC 2045 reads a broken type as text/plain: a bare "text", "text/", a subtype alone or an
// empty type are read so here (another bare type, such as "image", stays an attachment).
bool reads_as_plain(const BrokenType& broken) {
  return broken.type.empty() || g_ascii_strcasecmp(broken.type.c_str(), "text") == 0;
}

std::optional<std::string> content_type_name(GMimeObject* part) {
  if (g_mime_object_get_header(part, "Content-Type") == nullptr) return std::nullopt;
  if (auto raw = broken_type(part)) return raw->name;
  return utf8_or_none(g_mime_content_type_get_parameter(g_mime_object_get_content_type(part), "name"));
}

enum class BodyKind { None, Plain, Html };

bool broken_plain_type(GMimeObject* part) {
  auto raw = broken_type(part);
  return raw && reads_as_plain(*raw);
}

BodyKind body_kind(GMimeObject* part) {
  BodyKind kind = BodyKind::None;
  if (GMIME_IS_PART(part) && broken_plain_type(part))
    kind = BodyKind::Plain;
  else if (GMIME_IS_TEXT_PART(part))
    kind = type_is(part, "text", "plain") ? BodyKind::Plain : type_is(part, "text", "html") ? BodyKind::Html : kind;
  if (kind == BodyKind::None) return kind;
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  if (disposition != nullptr && g_mime_content_disposition_is_attachment(disposition)) return BodyKind::None;
  if (disposition_filename(part) != nullptr || content_type_name(part)) return BodyKind::None;
  return kind;
}

// A multipart whose boundary is missing or never occurs has no parts: GMime keeps all its
// content as its prologue (the text before the first boundary), which is then its body, as
// mail clients show it.
bool is_partless_with_text(GMimeObject* part) {
  if (!GMIME_IS_MULTIPART(part) || g_mime_multipart_get_count(GMIME_MULTIPART(part)) > 0) return false;
  const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(part));
  return prologue != nullptr && *prologue != '\0';
}

// Which body kinds a subtree holds (for the alternative rule).
void body_kinds_in(GMimeObject* part, bool& plain, bool& html) {
  if (is_partless_with_text(part)) {
    plain = true;
    return;
  }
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
  if (is_partless_with_text(part)) {
    out.text_bodies.push_back({part, BodyKind::Plain});
    if (!inside_alternative || !alternative.has_html) out.html_bodies.push_back({part, BodyKind::Plain});
    return;
  }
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

// The size of the code unit of a charset: what an unreadable sequence is skipped by, so that
// the text after it stays aligned (a lone surrogate in UTF-16 must not shift what follows).
std::size_t code_unit(const char* charset) {
  std::string name = rules::lower_case(charset);
  std::erase_if(name, [](char c) { return c == '-' || c == '_'; });
  if (name.starts_with("utf16") || name.starts_with("ucs2")) return 2;
  if (name.starts_with("utf32") || name.starts_with("ucs4")) return 4;
  return 1;
}

// Converts from a charset that iconv knows; each sequence it cannot read becomes U+FFFD.
std::optional<std::string> from_charset(std::string_view bytes, const char* charset) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == (iconv_t)-1) return std::nullopt;
  const std::size_t unit = code_unit(charset);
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
    // An invalid or cut-off sequence: one replacement, and go on after its first code unit.
    // The conversion state (a byte order read from a BOM) stays as it was.
    out.append("\xEF\xBF\xBD");
    const std::size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
  }
  char* next = buffer;
  std::size_t out_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &next, &out_left);
  out.append(buffer, static_cast<std::size_t>(next - buffer));
  g_mime_iconv_close(cd);
  return out;
}

bool utf8_label(const std::string& label) {
  return label.empty() || label == "utf-8" || label == "utf8" || label == "us-ascii" || label == "ascii" ||
         label == "unicode-1-1-utf-8";
}

// Bytes said to be UTF-8 (or US-ASCII, or unlabelled). Such text that holds no UTF-8 beyond
// ASCII but other high bytes is nearly always windows-1252 (or Latin-1, its subset) in truth,
// and is read so; text that holds UTF-8 sequences is UTF-8 with some bytes lost, each of
// which becomes U+FFFD.
std::string decode_utf8_or_1252(std::string_view bytes) {
  if (util::utf8::is_valid(bytes) || util::utf8::has_multibyte(bytes)) return utf8(bytes);
  return utf8(from_windows_1252(bytes));
}

// A text part's decoded bytes in its declared charset; no byte is ever dropped.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset) {
  const std::string label = charset ? rules::lower_case(*charset) : std::string();
  if (!utf8_label(label))
    if (auto converted = from_charset(bytes, charset->c_str())) return utf8(*converted);
  return decode_utf8_or_1252(bytes);
}

cache::Bytes decoded_content(GMimeObject* part);

std::string part_text(GMimeObject* part) {
  if (GMIME_IS_MULTIPART(part)) {
    const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(part));
    return decode_utf8_or_1252(prologue != nullptr ? prologue : "");
  }
  const cache::Bytes bytes = decoded_content(part);
  std::optional<std::string> charset;
  if (auto raw = broken_type(part))
    charset = raw->charset;
  else if (const char* declared = g_mime_object_get_content_type_parameter(part, "charset"))
    charset = std::string(declared);
  return decode_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), charset);
}

// What the filter writes for the empty last line that a text ending in a line break has.
constexpr std::string_view kFilterBreak = "\n<br>";

// Whether GMime's HTML filter could find a link in the text: a URL scheme, a "www." or
// "ftp." host, or an address. Without one, its output is plain escaping (below).
bool may_hold_links(std::string_view text) {
  if (text.find_first_of(":@") != std::string_view::npos) return true;
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1))
    if (dot >= 3 && (util::equal_ascii_fold(text.substr(dot - 3, 3), "www") ||
                     util::equal_ascii_fold(text.substr(dot - 3, 3), "ftp")))
      return true;
  return false;
}

// What GMime's HTML filter writes for well-formed UTF-8 text that holds no link: "<", ">",
// "&" and '"' as entities, every other character outside printable ASCII (a control but the
// line break, or beyond ASCII) as a numeric reference, "<br>" at the end of each line.
std::string escape_as_filter(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t run = pos;
    while (pos < text.size()) {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&' || c == '"') break;
      ++pos;
    }
    out.append(text.substr(run, pos - run));
    if (pos == text.size()) break;
    const auto [cp, len] = util::utf8::decode_at(text, pos);
    pos += len;
    switch (cp) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "<br>\n"; break;
      default: out += fmt::format("&#{};", cp);
    }
  }
  return out + "<br>";
}

std::string text_to_html(std::string text) {
  // The filter reads past the end of a text whose last line holds only ">"; a text that ends
  // in a line break keeps it inside. The break added for that gives no line break of its own.
  const bool added_break = !text.empty() && text.back() != '\n';
  if (added_break) text += '\n';
  // Building the filter's output without it costs a fraction of its URL scan.
  if (!may_hold_links(text)) {
    std::string html = escape_as_filter(text);
    if (added_break && std::string_view(html).ends_with(kFilterBreak)) html.resize(html.size() - kFilterBreak.size());
    return html;
  }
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

// The bytes of a stream GMime keeps over the message's own buffer (a part's content as the
// parser left it): a view, without a copy. Absent for any other stream.
std::optional<std::string_view> view_of(GMimeStream* stream) {
  if (stream == nullptr || !GMIME_IS_STREAM_MEM(stream)) return std::nullopt;
  GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (buffer == nullptr) return std::nullopt;
  const gint64 size = gint64(buffer->len);
  const gint64 start = std::clamp<gint64>(stream->bound_start, 0, size);
  const gint64 end = stream->bound_end < 0 ? size : std::clamp<gint64>(stream->bound_end, start, size);
  return std::string_view(reinterpret_cast<const char*>(buffer->data) + start, std::size_t(end - start));
}

// Reads a stream to its end onto `out`.
void read_all(GMimeStream* stream, cache::Bytes& out) {
  char buffer[64 * 1024];
  for (;;) {
    const gssize n = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (n <= 0) return;
    out.insert(out.end(), buffer, buffer + n);
  }
}

cache::Bytes decoded_content(GMimeObject* part) {
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* embedded = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (embedded == nullptr) return {};
    GPtr<GMimeStream> sink(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(embedded), nullptr, sink.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    return cache::Bytes(bytes->data, bytes->data + bytes->len);
  }
  if (!GMIME_IS_PART(part)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return {};
  GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  const auto view = view_of(encoded);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
    // GMime's decoder drops a last group that lacks its "=" padding; ours keeps it.
    if (view) return util::base64::decode_lenient(*view);
    cache::Bytes text;
    g_mime_stream_reset(encoded);
    read_all(encoded, text);
    return util::base64::decode_lenient(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  }
  const bool identity = encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
                        encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY;
  if (identity && view) return cache::Bytes(view->begin(), view->end());
  // Decoded in pieces into one buffer: these encodings never give more bytes than they read.
  cache::Bytes out;
  if (view) out.reserve(view->size());
  g_mime_stream_reset(encoded);
  GPtr<GMimeStream> decoded(g_mime_stream_filter_new(encoded));
  if (!identity) {
    GPtr<GMimeFilter> filter(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), filter.get());
  }
  read_all(decoded.get(), out);
  return out;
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
  if (auto raw = broken_type(part)) return reads_as_plain(*raw) ? "text/plain" : raw->type;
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

// Where the header of a message that lacks the blank line after it ends: the start of the
// first line, after at least one header field, that is neither a field, a folded continuation
// nor blank, and holds no ":" at all (GMime would drop the lines from there on). Absent for a
// message with its blank line, or with no header field before such a line.
std::optional<std::size_t> header_end_without_blank_line(std::string_view raw) {
  bool field_seen = false;
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    if (line.front() != ' ' && line.front() != '\t') {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return field_seen ? std::optional<std::size_t>(pos) : std::nullopt;
      field_seen = field_seen || colon > 0;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// The message's bytes as GMime reads them: the caller's buffer in place, with a blank line
// put after a header that lacks it (by joining views of the buffer, not by a copy).
GPtr<GMimeStream> message_stream(GMimeStream* whole, std::string_view raw) {
  const auto end = header_end_without_blank_line(raw);
  if (!end) return GPtr<GMimeStream>(GMIME_STREAM(g_object_ref(whole)));
  GPtr<GMimeStream> joined(g_mime_stream_cat_new());
  GPtr<GMimeStream> header(g_mime_stream_substream(whole, 0, gint64(*end)));
  GPtr<GMimeStream> blank(g_mime_stream_mem_new_with_buffer("\n", 1));
  GPtr<GMimeStream> body(g_mime_stream_substream(whole, gint64(*end), gint64(raw.size())));
  for (GMimeStream* part : {header.get(), blank.get(), body.get()})
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(joined.get()), part);
  return joined;
}

// RFC 2047 encoded words of a header's raw text, decoded with each unreadable byte as U+FFFD
// (GMime writes "?" for it). Adjacent words in one charset are joined before their conversion,
// so that a character split between them is kept; white space between two words goes. Text
// outside the words is read as UTF-8 or windows-1252, as a body is.
std::string decode_words(std::string_view raw) {
  std::string unfolded;
  for (char c : raw)
    if (c != '\r' && c != '\n') unfolded += c;
  std::string_view text = trimmed(unfolded);

  std::string out;
  std::string pending_charset;
  std::string pending;  // bytes of adjacent words in pending_charset
  auto flush = [&] {
    if (pending.empty() && pending_charset.empty()) return;
    const std::string label = rules::lower_case(pending_charset);
    std::optional<std::string> converted;
    if (!utf8_label(label)) converted = from_charset(pending, pending_charset.c_str());
    out += converted ? utf8(*converted) : utf8(pending);
    pending.clear();
    pending_charset.clear();
  };
  std::string literal;
  auto flush_literal = [&] {
    out += decode_utf8_or_1252(literal);
    literal.clear();
  };
  bool after_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An encoded word: "=?" charset "?" B or Q "?" text "?=".
    const std::size_t start = text.find("=?", pos);
    std::size_t q1 = std::string_view::npos, q2 = std::string_view::npos, close = std::string_view::npos;
    if (start != std::string_view::npos) {
      q1 = text.find('?', start + 2);
      if (q1 != std::string_view::npos && q1 + 2 < text.size() && text[q1 + 2] == '?') q2 = q1 + 2;
      if (q2 != std::string_view::npos) close = text.find("?=", q2 + 1);
    }
    const char encoding = q2 != std::string_view::npos ? g_ascii_toupper(text[q1 + 1]) : '\0';
    if (close == std::string_view::npos || (encoding != 'B' && encoding != 'Q') || q1 == start + 2) {
      flush();
      literal += text.substr(pos);
      break;
    }
    const std::string_view between = text.substr(pos, start - pos);
    const bool blank = std::ranges::all_of(between, [](char c) { return c == ' ' || c == '\t'; });
    if (!(after_word && blank)) {
      flush();
      literal += between;
      flush_literal();
    }
    std::string charset(text.substr(start + 2, q1 - start - 2));
    if (const auto star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
    if (rules::lower_case(charset) != rules::lower_case(pending_charset)) flush();
    pending_charset = charset;
    const std::string_view payload = text.substr(q2 + 1, close - q2 - 1);
    if (encoding == 'B') {
      const auto bytes = util::base64::decode_lenient(payload);
      pending.append(bytes.begin(), bytes.end());
    } else {
      for (std::size_t i = 0; i < payload.size(); ++i) {
        const char c = payload[i];
        if (c == '_') {
          pending += ' ';
        } else if (c == '=' && i + 2 < payload.size() && g_ascii_isxdigit(payload[i + 1]) &&
                   g_ascii_isxdigit(payload[i + 2])) {
          pending += char(g_ascii_xdigit_value(payload[i + 1]) * 16 + g_ascii_xdigit_value(payload[i + 2]));
          i += 2;
        } else {
          pending += c;
        }
      }
    }
    after_word = true;
    pos = close + 2;
  }
  flush();
  flush_literal();
  return out;
}

// The decoded Subject: GMime's reading, except that encoded words are decoded as above.
std::string subject_of(GMimeMessage* message) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeHeader* header = headers != nullptr ? g_mime_header_list_get_header(headers, "Subject") : nullptr;
  const char* raw = header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
  if (raw == nullptr || std::strstr(raw, "=?") == nullptr)
    return utf8_or_empty(g_mime_message_get_subject(message));
  return decode_words(raw);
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
  // GMime reads the caller's bytes in place: its memory stream is handed a byte array over
  // them that it does not own, and the parts' contents stay views into it. Nothing writes to
  // the stream, and every GMime object of the parse is gone before this function returns.
  GByteArray over_raw{const_cast<guint8*>(raw.data()), static_cast<guint>(raw.size())};
  if (raw.size() > G_MAXUINT) return std::unexpected(std::string(kUnreadable));
  GPtr<GMimeStream> whole(g_mime_stream_mem_new());
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(whole.get()), &over_raw);
  GPtr<GMimeStream> stream = message_stream(whole.get(), {reinterpret_cast<const char*>(raw.data()), raw.size()});
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::unexpected(std::string(kUnreadable));

  ParsedMessage out;
  out.message_id = utf8_or_none(g_mime_message_get_message_id(message.get()));
  InternetAddress* from = first_address(g_mime_message_get_from(message.get()));
  out.sender = from != nullptr && is_mailbox_with_address(from) ? address_of(from) : "unknown@local";
  collect_addresses(g_mime_message_get_to(message.get()), out.recipients);
  out.sent_at = rfc3339(g_mime_message_get_date(message.get()));
  out.subject = subject_of(message.get());

  Walk parts;
  if (GMimeObject* top = g_mime_message_get_mime_part(message.get())) walk(top, {}, false, parts);
  // A part that is the first of both lists (a plain-only or an HTML-only message) is decoded
  // once.
  std::optional<std::string> shared;
  const bool same_first = !parts.text_bodies.empty() && !parts.html_bodies.empty() &&
                          parts.text_bodies.front().part == parts.html_bodies.front().part;
  if (!parts.text_bodies.empty()) {
    const Body& first = parts.text_bodies.front();
    std::string text = part_text(first.part);
    if (same_first) shared = text;
    out.body_text = first.kind == BodyKind::Html ? html_to_text(text, out.body_nested_too_deeply) : std::move(text);
  }
  if (!parts.html_bodies.empty()) {
    const Body& first = parts.html_bodies.front();
    std::string text = shared ? std::move(*shared) : part_text(first.part);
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

cache::StoredAttachment stored_fields(const ParsedAttachment& a, std::int64_t ordinal) {
  return {ordinal, a.filename, a.mime_type, a.disposition, a.content_id, a.sha256, {}};
}

std::vector<cache::StoredAttachment> to_stored_attachments(const std::vector<ParsedAttachment>& attachments) {
  std::vector<cache::StoredAttachment> rows;
  rows.reserve(attachments.size());
  for (const ParsedAttachment& a : attachments) {
    rows.push_back(stored_fields(a, static_cast<std::int64_t>(rows.size())));
    rows.back().bytes = a.bytes;
  }
  return rows;
}

}  // namespace email::parse
