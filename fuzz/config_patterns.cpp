// URLs, the access table's URL and label patterns, and the scopes' wildcard patterns: the text
// before the first NUL byte is the pattern, the rest the URL, label or path it is tested on.
#include <algorithm>

#include "config/patterns.hpp"
#include "config/scopes.hpp"
#include "config/url.hpp"
#include "fuzz_input.hpp"

// The patterns are the compiled-in configuration's, with at most two wildcards each; the
// matchers backtrack, so a pattern of many wildcards takes time exponential in their number.
// Patterns here keep to a few; the subjects, which come from the page, are unbounded.
constexpr std::ptrdiff_t kMostWildcards = 3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, subject] = fuzz::split(fuzz::text(data, size));
  auto url = config::parse_url(subject);
  (void)config::parse_url(pattern);
  if (std::count(pattern.begin(), pattern.end(), '*') + std::count(pattern.begin(), pattern.end(), '?') <=
      kMostWildcards) {
    if (auto p = config::UrlPattern::compile(pattern); p && url) (void)p->matches(*url);
    if (auto p = config::LabelPattern::compile(pattern)) (void)p->matches(subject);
    if (auto p = config::GlobPattern::compile(pattern)) {
      (void)p->matches(subject, config::path_options);
      (void)p->matches(subject, config::MatchOptions{});
    }
  }
  if (config::GlobPattern::literal(pattern).matches(subject, config::MatchOptions{}) != (pattern == subject))
    __builtin_trap();
  (void)config::path_variable(pattern);
  (void)config::normalize_request(std::string(subject));
  return 0;
}
