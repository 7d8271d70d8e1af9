/*
 * Decides which paths and URLs the file service and the opener may use. Stored entries go through
 * read_scope, which resolves folder variables and compiles URL globs; the service tests then join
 * the command's entries with the global ones. For paths they build a PathScope, bring the request
 * into the same normalized form by following its links, and match it. A deny match outweighs allow
 * matches. RuntimeScope adds files admitted while the program runs, guards its lists with locks
 * and is consulted by the file service's test.
 */
#include "config/scopes.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "config/url.hpp"
#include "util/ascii.hpp"
#include "util/files.hpp"
#include "util/percent.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {

ScopeEntry path_entry(std::string_view pattern) { return {ScopeEntry::Kind::path, std::string(pattern), {}}; }
ScopeEntry url_entry(std::string_view pattern) { return {ScopeEntry::Kind::url, std::string(pattern), {}}; }

std::vector<ScopeEntry> path_entries(std::initializer_list<std::string_view> patterns) {
  std::vector<ScopeEntry> out;
  for (auto p : patterns) out.push_back(path_entry(p));
  return out;
}

// The application's own folders in the cache folder, which set 3 and the global scope share.
std::vector<ScopeEntry> own_cache_entries() {
  return path_entries({"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*", "$APPCACHE/citius/*",
                       "$APPCACHE/document_versions", "$APPCACHE/document_versions/*"});
}

struct VariableName {
  PathVariable variable;
  std::string_view name;
};

// Read in both directions, by path_variable and variable_name, so each variable and each name
// should stand here once; of two equal rows the first would win.
constexpr VariableName variable_names[] = {
    {PathVariable::app_cache, "$APPCACHE"},   {PathVariable::app_config, "$APPCONFIG"},
    {PathVariable::app_data, "$APPDATA"},     {PathVariable::app_local_data, "$APPLOCALDATA"},
    {PathVariable::app_log, "$APPLOG"},       {PathVariable::home, "$HOME"},
    {PathVariable::download, "$DOWNLOAD"},    {PathVariable::document, "$DOCUMENT"},
    {PathVariable::desktop, "$DESKTOP"},
};

using util::ascii_lower;

bool same_char(char a, char b, bool case_insensitive) {
  return case_insensitive ? ascii_lower(a) == ascii_lower(b) : a == b;
}

// Splits on "/", keeping a leading "/" as its own first component; empty components drop out.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  // The bound includes text.size() and the last round moves start past it, which ends the loop
  // even for empty text. "/a//b/" gives "/", "a", "b".
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // The root part already carries its separator, so "/" and "a" join to "/a". Anything gathered
    // before a root part is dropped.
    if (part == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// Collapses repeated separators, drops "." components and a trailing separator.
std::string rebuild(std::string_view path) {
  std::vector<std::string> parts;
  for (auto& part : components(path))
    if (part != ".") parts.push_back(std::move(part));
  return join(parts);
}

// Compares whole components, so "../x" and "a/.." are caught while a file named "a..b" is not.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The path entries of both lists compiled into a PathScope, the first list's entries first.
std::expected<PathScope, std::string> build_path_scope(const ReadScope& first, const ReadScope& second) {
  // Entries without a resolved path add nothing, and neither do URL entries. One pattern that
  // fails to compile makes the whole scope fail, so callers refuse the request instead of testing
  // against part of the lists.
  PathScope scope;
  for (const auto* list : {&first.allow, &second.allow})
    for (const auto& entry : *list)
      if (entry.kind == ScopeEntry::Kind::path && entry.path)
        if (auto added = scope.add_entry(*entry.path, false); !added) return std::unexpected(added.error());
  for (const auto* list : {&first.deny, &second.deny})
    for (const auto& entry : *list)
      if (entry.kind == ScopeEntry::Kind::path && entry.path)
        if (auto added = scope.add_entry(*entry.path, true); !added) return std::unexpected(added.error());
  return scope;
}

std::string with_program(std::string message, const std::optional<std::string>& program) {
  if (program) message.append(" with ").append(*program);
  return message;
}

}  // namespace

std::map<std::uint64_t, ScopeSet> command_scope_sets() {
  std::map<std::uint64_t, ScopeSet> sets;
  // The number is both the key and a field of the set, and the deny list stays empty. emplace
  // keeps the first entry, so a number used twice would silently lose its second set.
  auto add = [&](std::uint64_t number, std::vector<ScopeEntry> allow) {
    sets.emplace(number, ScopeSet{number, std::move(allow), {}});
  };
  add(1, {url_entry(std::string(case_law_site) + "/*")});
  std::vector<ScopeEntry> openable =
      path_entries({"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*",
                    "$APPCACHE/document_versions", "$APPCACHE/document_versions/*", "$HOME/**/*",
                    "$DOWNLOAD/**/*", "$DOCUMENT/**/*", "$DESKTOP/**/*"});
#ifdef __linux__
  // The application's own folders lie in hidden folders of the home folder here (~/.cache,
  // ~/.local/share, ~/.config), which "$HOME/**/*" never passes; on macOS they lie in
  // ~/Library and that entry reaches them. These entries give the opener the same reach, so
  // that downloaded portal documents open.
  for (auto& entry : path_entries({"$APPCACHE/**/*", "$APPDATA/**/*", "$APPCONFIG/**/*"}))
    openable.push_back(std::move(entry));
#endif
  add(2, std::move(openable));
  add(3, own_cache_entries());
  add(4, path_entries({"$APPCACHE/citius/*"}));
  add(5, path_entries({"$APPCACHE/case_documents/*", "$APPCACHE/document_versions/*"}));
  add(6, path_entries({"$APPCACHE/case_documents/*"}));
  add(7, path_entries({"$APPCACHE/case_documents/*"}));
  return sets;
}

std::map<std::string, GlobalScope, std::less<>> global_scopes() {
  GlobalScope files;
  files.allow = own_cache_entries();
  for (auto p : {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                 "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"})
    files.allow.push_back(path_entry(p));
  GlobalScope opener;
  for (auto p : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back(url_entry(p));
  std::map<std::string, GlobalScope, std::less<>> out;
  out.emplace(std::string(fs_service_id), std::move(files));
  out.emplace(std::string(opener_service_id), std::move(opener));
  return out;
}

// Compares the whole text, so "$HOME/x" is no variable; resolve_entry therefore passes in the
// first component alone.
std::optional<PathVariable> path_variable(std::string_view text) {
  for (const auto& v : variable_names)
    if (v.name == text) return v.variable;
  return std::nullopt;
}

// The view points into the static table and outlives the call; a variable without a row gives an
// empty view.
std::string_view variable_name(PathVariable variable) {
  for (const auto& v : variable_names)
    if (v.variable == variable) return v.name;
  return {};
}

// ---- GlobPattern ----

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  auto malformed = [&](std::size_t pos, std::string_view what) {
    return std::unexpected("Pattern syntax error near position " + std::to_string(pos) + ": " + std::string(what));
  };
  // The header has no step because tokens differ in length: each branch moves i past what it has
  // read.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '?') {
      pattern.tokens_.push_back({Token::Kind::any_one});
      ++i;
    } else if (c == '*') {
      std::size_t run = 0;
      while (i + run < text.size() && text[i + run] == '*') ++run;
      if (run > 2) return malformed(i, "wildcards are either regular `*` or recursive `**`");
      if (run == 1) {
        pattern.tokens_.push_back({Token::Kind::any_run});
        ++i;
        continue;
      }
      const bool at_start = i == 0 || text[i - 1] == '/';
      const bool at_end = i + 2 == text.size();
      if (!at_start || !(at_end || text[i + 2] == '/'))
        return malformed(i, "recursive wildcards must form a single path component");
      Token token{Token::Kind::any_components};
      // At the end of the pattern there is no "/" to take along, so the matcher must know that
      // this token may swallow a last component that has none.
      token.trailing = at_end;
      pattern.tokens_.push_back(token);
      i += at_end ? 2 : 3;  // "**/" is one token: zero or more components, each with its "/"
    } else if (c == '[') {
      std::size_t j = i + 1;
      Token token{Token::Kind::set};
      if (j < text.size() && text[j] == '!') {
        token.negated = true;
        ++j;
      }
      // A "]" first in the set is one of its members.
      const std::size_t first = j;
      // The search starts one past the first member, so in "[]a]" the closing bracket is the one
      // at 3 and the members are "]" and "a".
      const auto close = text.find(']', first < text.size() ? first + 1 : first);
      if (first >= text.size() || close == std::string_view::npos) return malformed(i, "invalid range pattern");
      const std::string_view members = text.substr(first, close - first);
      for (std::size_t k = 0; k < members.size(); ++k) {
        // A "-" makes a range only between two members: "a-c" is one pair, while in "a-" both
        // characters are stored as pairs of themselves.
        if (k + 2 < members.size() && members[k + 1] == '-') {
          token.ranges.emplace_back(members[k], members[k + 2]);
          k += 2;
        } else {
          token.ranges.emplace_back(members[k], members[k]);
        }
      }
      pattern.tokens_.push_back(std::move(token));
      i = close + 1;
    } else {
      // A backslash has no special meaning here, unlike in label patterns; a wildcard character is
      // matched as itself by putting it in a set, such as "[*]".
      Token token{Token::Kind::ch};
      token.c = c;
      pattern.tokens_.push_back(token);
      ++i;
    }
  }
  return pattern;
}

// Takes every byte as itself, so a file name with "*" or "[" in it is no wildcard and, unlike
// compile, this cannot fail on syntax.
GlobPattern GlobPattern::literal(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  pattern.literal_ = true;
  for (char c : text) {
    Token token{Token::Kind::ch};
    token.c = c;
    pattern.tokens_.push_back(token);
  }
  return pattern;
}

bool GlobPattern::matches(std::string_view text, const MatchOptions& options) const {
  // One flag for each pair of token index and text position, both ends included: 3 tokens and 4
  // bytes give 4 * 5 = 20. The table is made anew for each call because its flags hold only for
  // this text and these options.
  std::vector<bool> failed((tokens_.size() + 1) * (text.size() + 1));
  return match_from(0, 0, text, options, failed);
}

bool GlobPattern::match_from(std::size_t ti, std::size_t pos, std::string_view text, const MatchOptions& options,
                             std::vector<bool>& failed) const {
  // Rows are tokens and columns are positions: with 4 bytes of text, token 2 at position 3 is flag
  // 2 * 5 + 3 = 13.
  const std::size_t state = ti * (text.size() + 1) + pos;
  if (failed[state]) return false;
  if (match_tokens(ti, pos, text, options, failed)) return true;
  // Only failures need remembering, since a success ends the whole search. Without this, a pattern
  // with several wildcards would retry the same tails over and over.
  failed[state] = true;
  return false;
}

// Tokens that take exactly one character are handled in the loop. A wildcard of open length
// instead tries the remaining tokens at each possible end through match_from and returns from its
// own case, so the loop does not go on after it.
bool GlobPattern::match_tokens(std::size_t ti, std::size_t pos, std::string_view text, const MatchOptions& options,
                               std::vector<bool>& failed) const {
  auto at_component_start = [&](std::size_t p) { return p == 0 || text[p - 1] == '/'; };
  // A wildcard may not take this character.
  auto wildcard_refuses = [&](std::size_t p) {
    // Reads text[p], so callers first check that p is inside the text. With literal_leading_dot a
    // dot that opens a component has to be written out: "*" does not take ".cache", but ".*" does.
    const char c = text[p];
    if (options.literal_separator && c == '/') return true;
    return options.literal_leading_dot && c == '.' && at_component_start(p);
  };
  for (; ti < tokens_.size(); ++ti) {
    const Token& token = tokens_[ti];
    switch (token.kind) {
      case Token::Kind::ch:
        if (pos >= text.size() || !same_char(text[pos], token.c, options.case_insensitive)) return false;
        ++pos;
        break;
      case Token::Kind::any_one:
        if (pos >= text.size() || wildcard_refuses(pos)) return false;
        ++pos;
        break;
      case Token::Kind::set: {
        if (pos >= text.size() || wildcard_refuses(pos)) return false;
        const char c = text[pos];
        bool member = false;
        for (auto [low, high] : token.ranges) {
          if (low <= c && c <= high) member = true;
          if (options.case_insensitive && low <= ascii_lower(c) && ascii_lower(c) <= high) member = true;
          // Folding both ends lets "A-C" take "b". The test before it is still needed for a range
          // such as "Z-a", whose folded ends are in the wrong order.
          if (options.case_insensitive && ascii_lower(low) <= ascii_lower(c) && ascii_lower(c) <= ascii_lower(high)) member = true;
        }
        // Fails in both bad cases: a member of a negated set and a non-member of a plain one.
        if (member == token.negated) return false;
        ++pos;
        break;
      }
      case Token::Kind::any_run:
        for (std::size_t p = pos;; ++p) {
          // The rest is tried before the character at p is looked at, so the empty run counts and
          // a run may stop right in front of a "/" it cannot take.
          if (match_from(ti + 1, p, text, options, failed)) return true;
          if (p >= text.size() || wildcard_refuses(p)) return false;
        }
      case Token::Kind::any_components: {
        if (!options.literal_separator) {
          // Without separators, "**" is one more run of any characters.
          for (std::size_t p = pos;; ++p) {
            if (match_from(ti + 1, p, text, options, failed)) return true;
            if (p >= text.size() || (options.literal_leading_dot && text[p] == '.' && at_component_start(p)))
              return false;
          }
        }
        if (!at_component_start(pos)) return false;
        // Each step passes over one whole component (with its "/" unless trailing).
        for (std::size_t p = pos;;) {
          if (match_from(ti + 1, p, text, options, failed)) return true;
          if (p >= text.size()) return false;
          // With literal_leading_dot a hidden folder ends the walk, so nothing below it is reached
          // through "**".
          if (options.literal_leading_dot && text[p] == '.') return false;
          const auto slash = text.find('/', p);
          if (slash == std::string_view::npos) {
            if (!token.trailing) return false;
            p = text.size();
          } else {
            p = slash + 1;
          }
        }
      }
    }
  }
  // The tokens must use up the whole text; otherwise "/a" would also match "/a/b".
  return pos == text.size();
}

// ---- Paths ----

std::optional<std::string> resolve_entry(std::string_view entry, const FolderResolver& folders) {
  auto parts = components(entry);
  if (parts.empty()) return std::string();
  std::vector<std::string> out;
  if (auto variable = path_variable(parts.front())) {
    // A missing resolver is treated like an unknown folder. The empty result is passed on, and
    // read_scope decides whether to keep the entry.
    auto folder = folders ? folders(*variable) : std::nullopt;
    if (!folder) return std::nullopt;
    out = components(folder->string());
  } else {
    out.push_back(parts.front());
  }
  // After the first component ".." is dropped, not applied: with the home folder "/home/u",
  // "$HOME/../x" becomes "/home/u/x" and stays below the folder.
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (parts[i] != "..") out.push_back(parts[i]);
  return join(out);
}

std::expected<std::optional<std::string>, std::string> canonical_twin(std::string_view resolved) {
  const auto parts = components(resolved);
  for (std::size_t n = parts.size(); n > 0; --n) {
    const std::vector<std::string> lead(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
    std::error_code ec;
    const fs::path leading(join(lead));
    if (!fs::exists(leading, ec)) continue;
    auto canonical = fs::canonical(leading, ec);
    // A leading part that exists but cannot be made canonical is an error, unlike the empty
    // optional below, which only says that no part of the path exists.
    if (ec) return std::unexpected(ec.message());
    auto out = components(canonical.string());
    out.insert(out.end(), parts.begin() + static_cast<std::ptrdiff_t>(n), parts.end());
    return join(out);
  }
  return std::optional<std::string>{};
}

std::optional<std::string> normalize_request(const fs::path& requested) {
  // Every link on the way is followed, however many there are: a dangling link to a dangling
  // link must be judged by where the system would put a file created through it.
  auto resolved = util::files::resolve_links(requested);
  if (!resolved) return std::nullopt;
  // Requests must have the shape that entries have, so "/a/./b/" becomes "/a/b"; the extra
  // separator or dot would otherwise keep it from matching. Callers treat an empty result as a
  // refusal.
  return rebuild(resolved->string());
}

// When no link lies on the way, the twin that add_entry passes in equals the entry; the search
// keeps it from being stored and matched twice.
void PathScope::allow(GlobPattern pattern) {
  if (std::find(allowed_.begin(), allowed_.end(), pattern) == allowed_.end()) allowed_.push_back(std::move(pattern));
}

void PathScope::forbid(GlobPattern pattern) {
  if (std::find(forbidden_.begin(), forbidden_.end(), pattern) == forbidden_.end())
    forbidden_.push_back(std::move(pattern));
}

std::expected<void, std::string> PathScope::add_entry(std::string_view resolved, bool forbidden) {
  auto pattern = GlobPattern::compile(resolved);
  if (!pattern) return std::unexpected(pattern.error());
  auto twin = canonical_twin(resolved);
  if (!twin) return std::unexpected(twin.error());
  // Requests are matched with their links followed, so an entry written through a link needs its
  // twin to match them. Both patterns are compiled before either is added, so a failure leaves the
  // scope unchanged.
  std::optional<GlobPattern> twin_pattern;
  if (*twin) {
    auto compiled = GlobPattern::compile(**twin);
    if (!compiled) return std::unexpected(compiled.error());
    twin_pattern = std::move(*compiled);
  }
  auto add = [&](GlobPattern p) { forbidden ? forbid(std::move(p)) : allow(std::move(p)); };
  add(std::move(*pattern));
  if (twin_pattern) add(std::move(*twin_pattern));
  return {};
}

bool PathScope::is_forbidden(std::string_view normalized) const {
  return std::any_of(forbidden_.begin(), forbidden_.end(),
                     [&](const GlobPattern& p) { return p.matches(normalized, path_options); });
}

// One matching deny entry is enough to refuse, however many allow entries match. The text has to
// come from normalize_request, since nothing is resolved here.
bool PathScope::is_allowed(std::string_view normalized) const {
  return !is_forbidden(normalized) && std::any_of(allowed_.begin(), allowed_.end(), [&](const GlobPattern& p) {
           return p.matches(normalized, path_options);
         });
}

std::expected<void, std::string> RuntimeScope::allow_file(const fs::path& file) {
  const std::string text = file.string();
  auto twin = canonical_twin(text);
  if (!twin) return std::unexpected(twin.error());
  // The file system is asked before the lock is taken, so a slow disk does not hold up other
  // threads that are testing paths.
  std::lock_guard guard(allowed_lock_);
  auto add = [&](GlobPattern p) {
    if (std::find(allowed_.begin(), allowed_.end(), p) == allowed_.end()) allowed_.push_back(std::move(p));
  };
  add(GlobPattern::literal(text));
  if (*twin) add(GlobPattern::literal(**twin));
  return {};
}

bool RuntimeScope::forbids(std::string_view normalized) const {
  std::lock_guard guard(forbidden_lock_);
  return std::any_of(forbidden_.begin(), forbidden_.end(),
                     [&](const GlobPattern& p) { return p.matches(normalized, path_options); });
}

bool RuntimeScope::allows(std::string_view normalized) const {
  // forbids releases its lock before the next one is taken; the two locks are never held together
  // here, so no lock order has to be kept.
  if (forbids(normalized)) return false;
  std::lock_guard guard(allowed_lock_);
  return std::any_of(allowed_.begin(), allowed_.end(),
                     [&](const GlobPattern& p) { return p.matches(normalized, path_options); });
}

// ---- The services' tests ----

ReadScope read_scope(const std::vector<ScopeEntry>& allow, const std::vector<ScopeEntry>& deny,
                     const FolderResolver& folders, bool keep_unresolved) {
  auto read_list = [&](const std::vector<ScopeEntry>& entries) {
    std::vector<ReadEntry> out;
    for (const auto& entry : entries) {
      ReadEntry read{entry.kind, {}, {}, entry.program};
      if (entry.kind == ScopeEntry::Kind::url) {
        auto pattern = GlobPattern::compile(entry.pattern);
        // A malformed URL entry throws instead of giving a refusal. Path entries are not compiled
        // until build_path_scope, which returns its error as text.
        if (!pattern) throw std::logic_error("URL scope entry " + entry.pattern + ": " + pattern.error());
        read.url = std::move(*pattern);
      } else {
        read.path = resolve_entry(entry.pattern, folders);
        // An entry kept without a path adds no pattern to a scope, but its program still counts in
        // the last check of opener_path_test.
        if (!read.path && !keep_unresolved) continue;
      }
      out.push_back(std::move(read));
    }
    return out;
  };
  return ReadScope{read_list(allow), read_list(deny)};
}

std::expected<fs::path, std::string> fs_path_test(std::string_view requested, const std::optional<fs::path>& base,
                                                  const ReadScope& global, const ReadScope& command,
                                                  const RuntimeScope& runtime) {
  std::string path_text;
  // A single letter before the colon is read as a drive, as in "C:/x", so that text is handled as
  // a path and not as a URL.
  if (auto url = parse_url(requested); url && url->scheme.size() >= 2) {
    if (!(url->host.empty() || url->host == "localhost") || !url->path.starts_with('/'))
      return std::unexpected(std::string(url_not_path_refusal));
    // Decoding comes before the two checks below, so "%2e%2e" is seen as ".." and "%00" as a NUL
    // byte. Text that is not a URL is not decoded: a "%" in it belongs to the name.
    path_text = util::percent::decode(url->path);
  } else {
    path_text = std::string(requested);
  }
  if (util::files::has_nul(path_text)) return std::unexpected(std::string(util::files::nul_refusal));
  // Any ".." is refused, even in "/a/b/../a", whose target would lie inside an allowed folder.
  if (has_parent_component(path_text)) return std::unexpected(std::string(traversal_refusal));

  fs::path path(path_text);
  // An absolute path ignores the base; a relative one without a base stays relative.
  if (base && path.is_relative()) path = *base / path;
  const std::string refusal = "forbidden path: " + path.string();

  auto scope = build_path_scope(global, command);
  if (!scope) return std::unexpected(scope.error());
  const auto normalized = normalize_request(path);
  if (!normalized) return std::unexpected(refusal);
  // Both deny lists are asked before either allow list. Each scope's own allow test knows only its
  // own denies, so without this line a file admitted at run time would pass although an entry
  // denies it.
  if (runtime.forbids(*normalized) || scope->is_forbidden(*normalized)) return std::unexpected(refusal);
  if (runtime.allows(*normalized) || scope->is_allowed(*normalized)) return path;
  return std::unexpected(refusal);
}

std::optional<std::string> opener_url_test(std::string_view url, const std::optional<std::string>& program,
                                           const ReadScope& command, const ReadScope& global) {
  auto matches = [&](const ReadEntry& entry) {
    // The programs must be equal, and two absent ones are: an entry without a program serves only
    // requests that name none.
    return entry.kind == ScopeEntry::Kind::url && entry.url && entry.program == program &&
           entry.url->matches(url, url_options);
  };
  auto any = [&](const std::vector<ReadEntry>& a, const std::vector<ReadEntry>& b) {
    return std::any_of(a.begin(), a.end(), matches) || std::any_of(b.begin(), b.end(), matches);
  };
  const bool allowed = !any(command.deny, global.deny) && any(command.allow, global.allow);
  // An empty result means allowed; a text is the refusal to report. opener_path_test answers in
  // the same way.
  if (allowed) return std::nullopt;
  return with_program("Not allowed to open url " + std::string(url), program);
}

std::optional<std::string> opener_path_test(std::string_view path, const std::optional<std::string>& program,
                                            const ReadScope& command, const ReadScope& global) {
  if (util::files::has_nul(path)) return std::string(util::files::nul_refusal);
  const std::string refusal = with_program("Not allowed to open path " + std::string(path), program);
  auto scope = build_path_scope(command, global);
  if (!scope) return scope.error();
  const auto normalized = normalize_request(fs::path(path));
  if (!normalized || !scope->is_allowed(*normalized)) return refusal;
  // Only allow entries are asked for their program. build_path_scope leaves it out, so a denied
  // path is refused whichever program is named.
  auto program_holds = [&](const ReadEntry& entry) {
    return entry.kind == ScopeEntry::Kind::path && entry.program == program;
  };
  if (std::none_of(command.allow.begin(), command.allow.end(), program_holds) &&
      std::none_of(global.allow.begin(), global.allow.end(), program_holds))
    return refusal;
  return std::nullopt;
}

}  // namespace config
