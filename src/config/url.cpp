/*
 * Splits an absolute URL into its parts and writes those parts back as text. parse_url refuses
 * blanks and control characters, takes the scheme up to the first ":", cuts the authority off the
 * rest, then peels the fragment, the query and the path from what remains. The scheme decides
 * whether a host is required and which port counts as the default. Percent escapes and ".."
 * components are kept as written, so two spellings of one address can give different Url values.
 */
#include "config/url.hpp"

#include "util/ascii.hpp"

#include <algorithm>
#include <charconv>

namespace config {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using util::ascii_lower;


// Schemes whose URLs always have a host and whose "\" counts as "/".
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Characters that never stand in a host name (the brackets only around an IPv6 address).
bool forbidden_in_host(char c) {
  return std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return std::unexpected("URL contains a blank or control character");
    }
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
    return std::unexpected("URL has no scheme");
  }
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected("URL scheme is malformed");
    }
  }
  Url url;
  url.scheme = ascii_lower(text.substr(0, colon));
  const bool special = is_special(url.scheme);
  std::string rest(text.substr(colon + 1));
  // This must come before the authority is looked for: "https:\\host\a" becomes "//host/a", so the
  // host ends where it would with ordinary slashes.
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  std::string_view view(rest);
  if (view.starts_with("//")) {
    view.remove_prefix(2);
    const auto end = std::min(view.find_first_of("/?#"), view.size());
    std::string_view authority = view.substr(0, end);
    view.remove_prefix(end);

    // The last "@" ends the user part and the first ":" inside it ends the name, so "u:p:q@host"
    // gives the name "u" and the password "p:q".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto sep = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, sep));
      if (sep != std::string_view::npos) url.password = std::string(userinfo.substr(sep + 1));
    }

    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is sought only after the "]":
    // "[::1]:3001" gives the host "[::1]" and the port "3001".
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::unexpected("URL host is malformed");
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::unexpected("URL host is malformed");
        port = after.substr(1);
      }
      for (char c : host.substr(1, host.size() - 2)) {
        if (!is_digit(c) && !(ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') && c != ':' && c != '.') {
          return std::unexpected("URL host is malformed");
        }
      }
    } else {
      // With "a:b:80" the last colon leaves the host "a:b", which the check below refuses for its
      // colon.
      if (const auto sep = authority.rfind(':'); sep != std::string_view::npos) {
        host = authority.substr(0, sep);
        port = authority.substr(sep + 1);
      }
      if (std::any_of(host.begin(), host.end(), forbidden_in_host)) {
        return std::unexpected("URL host is malformed");
      }
    }
    if (special && host.empty()) return std::unexpected("URL has no host");
    url.host = ascii_lower(host);

    // A bare "host:" counts as having no port.
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), is_digit)) return std::unexpected("URL port is malformed");
      unsigned value = 0;
      const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // 65536 parses but fails the range test; a longer number that overflows unsigned is reported
      // through ec.
      if (ec != std::errc{} || ptr != port.data() + port.size() || value > 65535) {
        return std::unexpected("URL port is out of range");
      }
      // A scheme without a default never equals the value, so its port is kept.
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
  } else if (special) {
    return std::unexpected("URL has no host");
  }

  // The fragment goes first because it may contain "?": "/a#b?c" has the fragment "b?c" and no
  // query.
  const auto hash = view.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(view.substr(hash + 1));
    view = view.substr(0, hash);
  }
  const auto question = view.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(view.substr(question + 1));
    view = view.substr(0, question);
  }
  url.path = std::string(view);
  if (special && url.path.empty()) url.path.push_back('/');
  return url;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out.append(":").append(std::to_string(*port));
  return out;
}

std::string Url::text() const {
  std::string out = scheme + ":";
  if (!host.empty()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out.append(":").append(password);
      out += "@";
    }
    out += host;
    if (port) out.append(":").append(std::to_string(*port));
  }
  out += path;
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

}  // namespace config
