/*
 * Compiles and matches the two pattern kinds. A URL pattern is cut at its delimiters into eight
 * components, parts left out get a default, and each component is compiled by itself; a URL
 * matches when all eight components accept its values. A label pattern is only checked when
 * compiled, its text is kept as written and fnmatch does the matching. Compile errors come back as
 * text that quotes the pattern or component at fault, and a pattern has to come from compile
 * before it is matched.
 */
#include "config/patterns.hpp"

#include "util/ascii.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace config {

namespace {

using util::ascii_lower;

// Tells a named group from a plain colon: ":id" is refused by compile, while ":3001" or a colon at
// the end stays literal text.
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }

}  // namespace

// ---- one URL component ----------------------------------------------------------------------

std::expected<ComponentPattern, std::string> ComponentPattern::compile(std::string_view text) {
  ComponentPattern out;
  out.text_ = std::string(text);
  // The first run exists before any character is read, so a compiled pattern has at least one
  // piece and matches may use front() and back(). "a*b" gives "a" and "b"; "*" gives two empty
  // pieces.
  out.pieces_.emplace_back();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return std::unexpected("pattern ends with an escape: " + out.text_);
      // An escaped character joins the current literal run, so "\*" is a star in the value and
      // opens no new piece.
      out.pieces_.back() += text[++i];
    } else if (c == '*') {
      if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '+')) {
        return std::unexpected("modifiers are not supported: " + out.text_);
      }
      out.pieces_.emplace_back();
    } else if (c == '(' || c == ')') {
      return std::unexpected("regular-expression groups are not supported: " + out.text_);
    } else if (c == '{' || c == '}') {
      return std::unexpected("groups are not supported: " + out.text_);
    } else if (c == '?' || c == '+') {
      return std::unexpected("modifiers are not supported: " + out.text_);
    } else if (c == ':' && i + 1 < text.size() && name_start(text[i + 1])) {
      return std::unexpected("named groups are not supported: " + out.text_);
    } else {
      out.pieces_.back() += c;
    }
  }
  return out;
}

// The text "*" reaches none of the refusing branches, so the result holds a value and can be
// dereferenced unchecked.
ComponentPattern ComponentPattern::any() { return *compile("*"); }

bool ComponentPattern::matches(std::string_view value) const {
  // One piece means no wildcard was written. It would be both first and last below, so "ab" would
  // ask for four characters.
  if (pieces_.size() == 1) return value == pieces_.front();
  const std::string& first = pieces_.front();
  const std::string& last = pieces_.back();
  // Prefix and suffix may not share characters: "ab*ba" refuses "aba", which starts and ends
  // correctly but has three characters where four are needed.
  if (value.size() < first.size() + last.size()) return false;
  if (!value.starts_with(first) || !value.ends_with(last)) return false;
  // Leftmost placement of each middle run leaves the most room for the ones after it.
  std::string_view middle = value.substr(first.size(), value.size() - first.size() - last.size());
  // For "a*b*c" and "a-b-c" the middle is "-b-": "b" is found at 1, two characters are dropped and
  // "-" is left for the last wildcard. The empty piece between two adjacent stars is found at 0
  // and uses up nothing.
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    const auto at = middle.find(pieces_[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces_[i].size());
  }
  return true;
}

// ---- URL patterns from constructor texts ----------------------------------------------------

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  UrlPattern out;
  out.text_ = std::string(text);
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return std::unexpected("URL pattern has no scheme and host: " + out.text_);
  }
  // Components compare byte for byte, so the scheme is lowercased here and the host further down;
  // the other parts keep their case.
  const std::string protocol = ascii_lower(text.substr(0, separator));
  std::string_view rest = text.substr(separator + 3);

  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  std::string username = "*", password = "*";
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto sep = userinfo.find(':');
    username = std::string(userinfo.substr(0, sep));
    // "user@host" leaves the password open, while "user:@host" writes an empty one and then
    // matches only an empty password.
    password = sep == std::string_view::npos ? "*" : std::string(userinfo.substr(sep + 1));
  }
  std::string_view hostname = authority;
  std::string port;  // not written: only the scheme's default port (an empty URL port)
  // A colon inside brackets belongs to an IPv6 address. In "[::1]:3001" the last colon follows the
  // "]" and starts the port; in "[::1]" it comes before it, so no port is written.
  const auto bracket = authority.rfind(']');
  if (const auto sep = authority.rfind(':');
      sep != std::string_view::npos && (bracket == std::string_view::npos || sep > bracket)) {
    hostname = authority.substr(0, sep);
    port = std::string(authority.substr(sep + 1));
  }
  if (hostname.empty()) return std::unexpected("URL pattern has no host: " + out.text_);
  // A written default port becomes the empty text, the same form matches gives to a URL without a
  // port.
  if (const auto dflt = default_port(protocol); dflt && port == std::to_string(*dflt)) port.clear();

  std::string_view pathname = rest, search, hash;
  bool has_search = false, has_hash = false;
  // The fragment is cut off before the query is looked for, so "/a#b?c" has the fragment "b?c" and
  // no query.
  if (const auto h = pathname.find('#'); h != std::string_view::npos) {
    hash = pathname.substr(h + 1);
    has_hash = true;
    pathname = pathname.substr(0, h);
  }
  // A "?" starts the query; right after a "*" it would be the standard's modifier, which we refuse.
  if (const auto q = pathname.find('?'); q != std::string_view::npos) {
    if (q > 0 && pathname[q - 1] == '*') return std::unexpected("modifiers are not supported: " + out.text_);
    search = pathname.substr(q + 1);
    has_search = true;
    pathname = pathname.substr(0, q);
  }
  // Our reading of the shell's rule: an open path, query or fragment restricts nothing.
  const std::string path_text = (pathname.empty() || pathname == "/") ? "*" : std::string(pathname);
  const std::string search_text = (!has_search || search.empty()) ? "*" : std::string(search);
  const std::string hash_text = (!has_hash || hash.empty()) ? "*" : std::string(hash);

  struct Part {
    ComponentPattern* into;
    std::string text;
  };
  const Part parts[] = {{&out.protocol_, protocol},         {&out.username_, username},
                        {&out.password_, password},         {&out.hostname_, ascii_lower(hostname)},
                        {&out.port_, port},                 {&out.pathname_, path_text},
                        {&out.search_, search_text},        {&out.hash_, hash_text}};
  for (const auto& part : parts) {
    auto compiled = ComponentPattern::compile(part.text);
    if (!compiled) return std::unexpected(compiled.error());
    *part.into = std::move(*compiled);
  }
  return out;
}

// An absent port, query or fragment is compared as empty text: "*" accepts it, but a written query
// such as "x=*" does not.
bool UrlPattern::matches(const Url& url) const {
  return protocol_.matches(url.scheme) && username_.matches(url.username) &&
         password_.matches(url.password) && hostname_.matches(url.host) &&
         port_.matches(url.port ? std::to_string(*url.port) : std::string()) &&
         pathname_.matches(url.path) && search_.matches(url.query.value_or("")) &&
         hash_.matches(url.fragment.value_or(""));
}

// ---- label patterns -------------------------------------------------------------------------

std::expected<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  LabelPattern out;
  out.text_ = std::string(text);
  if (text.find('\0') != std::string_view::npos) return std::unexpected("label pattern holds a NUL byte: " + out.text_);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return std::unexpected("label pattern ends with an escape: " + out.text_);
      ++i;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
      // A "]" directly after the opening, or after the negation sign, is a member and does not
      // close the class: "[]a]" holds "]" and "a".
      bool first = true;
      while (j < text.size() && (first || text[j] != ']')) {
        first = false;
        char from = text[j];
        if (from == '\\' && j + 1 < text.size()) from = text[++j];
        // A "-" just before the "]" is a plain member, as in "[a-]". For "[a-z]" j goes from 1 to
        // 3 here and the step below takes it to the "]".
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          char to = text[j + 2];
          // The extra step over the backslash keeps the later "j += 2" on the end of the range: in
          // "[a-\z]" j goes 1, 2, 4.
          if (to == '\\' && j + 3 < text.size()) to = text[++j + 2];
          j += 2;
          if (to < from) return std::unexpected("label pattern has a reversed range: " + out.text_);
        }
        ++j;
      }
      if (j >= text.size()) return std::unexpected("label pattern has an unclosed class: " + out.text_);
      i = j;
    }
  }
  return out;
}

bool LabelPattern::matches(std::string_view label) const {
  // fnmatch reads NUL-terminated texts: a label with a NUL byte in it matches nothing.
  if (label.find('\0') != std::string_view::npos) return false;
  // The copy supplies the terminating NUL that a string_view need not have. Without flags a
  // wildcard also takes "/" and a leading "."; a result other than 0, errors included, counts as
  // no match.
  return ::fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace config
