// Absolute URLs as the configuration and the access test need them: parsed into their parts,
// with the scheme and host in lower case and the scheme's default port dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace config {

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // as written, empty when absent
  std::string password;
  std::string host;      // lower case; empty for a URL without an authority
  std::optional<std::uint16_t> port;  // absent when not written or equal to the scheme's default
  std::string path;      // "/" for an http(s) URL written without a path
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The scheme, host and port as one text: "http://localhost:3001".
  std::string origin() const;
  // The whole URL written back.
  std::string text() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL ("scheme:" followed by an optional "//authority", a path, an optional
// "?query" and an optional "#fragment"). The error names what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

// The default port of a scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace config
