// The two pattern kinds of the access table: URL patterns for the remote origins a grant admits,
// and shell-style label patterns for the windows and web views it admits.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/url.hpp"

namespace config {

// One component of a URL pattern: literal text and "*" (any run of characters, the empty run
// included). This is the part of the URL Pattern syntax (WHATWG) that our patterns use; named
// groups, regular-expression groups, "{...}" and modifiers are refused when a pattern is compiled.
class ComponentPattern {
 public:
  static std::expected<ComponentPattern, std::string> compile(std::string_view text);
  static ComponentPattern any();

  bool matches(std::string_view value) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literal runs around the wildcards: one more than "*"s
};

// A URL pattern compiled from a constructor text such as "https://app.example.pt" or
// "http://localhost:3001/*". A user name or password left out matches any; a port left out
// admits only the scheme's default port; a path that is absent, empty or exactly "/" and a query
// or fragment that is absent or empty become "*", so they restrict nothing.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view text);

  bool matches(const Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  ComponentPattern protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// A shell-style wildcard pattern over a whole label, matched by fnmatch(3) without flags: "*"
// any run, "?" one character, "[...]" a class ("[!...]" or "[^...]" negated, "a-z" ranges),
// "\" quotes the next character. Case counts. Compiling refuses what fnmatch would read
// silently: a trailing "\", an unclosed class, a reversed range, a NUL byte.
class LabelPattern {
 public:
  static std::expected<LabelPattern, std::string> compile(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace config
