// The file and URL scopes of the file-system service and the opener: the command scope sets
// that grants carry by number, the global scope of each service, the path variables the path
// entries begin with, the wildcard pattern language of the entries, and the path and URL tests
// the two services make with them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// One entry of a scope: a path pattern (which may begin with a path variable) or a URL pattern.
// An opener entry may name the one program that may open what it matches; none here does.
struct ScopeEntry {
  enum class Kind { path, url };
  Kind kind = Kind::path;
  std::string pattern;
  std::optional<std::string> program;

  bool operator==(const ScopeEntry&) const = default;
};

struct ScopeSet {
  std::uint64_t number = 0;
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct GlobalScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// The allow and deny entries of one call: those of the sets its grants carry, in grant order.
struct CommandScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// Service identifiers of the two scoped services, as in the service operation keys.
inline constexpr std::string_view fs_service_id = "fs";
inline constexpr std::string_view opener_service_id = "opener";

// The public case-law database whose pages set 1 opens ("<origin>/*").
inline constexpr std::string_view case_law_site = "https://www.dgsi.pt";

// The seven command scope sets, by number.
std::map<std::uint64_t, ScopeSet> command_scope_sets();
// The global scopes by service identifier: "fs" and "opener".
std::map<std::string, GlobalScope, std::less<>> global_scopes();

// ---- Path variables ----

enum class PathVariable { app_cache, app_config, app_data, app_local_data, app_log, home, download, document, desktop };

// The variable whose name is exactly `text` ("$APPCACHE", ...), if any.
std::optional<PathVariable> path_variable(std::string_view text);
std::string_view variable_name(PathVariable variable);

// Resolves a variable to its folder at this moment; nothing when it cannot be determined.
using FolderResolver = std::function<std::optional<std::filesystem::path>(PathVariable)>;

// ---- Pattern language ----

struct MatchOptions {
  bool case_insensitive = false;          // ASCII letters only
  bool literal_separator = false;         // no wildcard matches "/"
  bool literal_leading_dot = false;       // no wildcard matches "." at the start of a component
};

// What a PathScope uses: all three options on.
inline constexpr MatchOptions path_options{true, true, true};
// What the opener's URL test uses: all off.
inline constexpr MatchOptions url_options{};

// "?" one character, "*" any run, "[...]" / "[!...]" a set with "a-z" ranges, "**" as a whole
// component any number of whole components. The whole text must match.
class GlobPattern {
 public:
  // The error says what is malformed ("[" without "]", "**" not a whole component, "***").
  static std::expected<GlobPattern, std::string> compile(std::string_view text);
  // A pattern whose every character matches only itself.
  static GlobPattern literal(std::string_view text);

  bool matches(std::string_view text, const MatchOptions& options) const;
  const std::string& text() const { return text_; }
  bool operator==(const GlobPattern& other) const { return text_ == other.text_ && literal_ == other.literal_; }

 private:
  struct Token {
    enum class Kind { ch, any_one, any_run, any_components, set } kind;
    char c = 0;
    bool negated = false;
    bool trailing = false;  // "**" at the end of the pattern: every remaining component
    std::vector<std::pair<char, char>> ranges;
  };
  // Whether the tokens from `token` on match the text from `pos` on. `failed` marks the
  // (token, position) pairs already known not to match, so that each is tried once and a
  // match costs at most tokens x positions x positions steps, whatever the wildcards.
  bool match_from(std::size_t token, std::size_t pos, std::string_view text, const MatchOptions& options,
                  std::vector<bool>& failed) const;
  bool match_tokens(std::size_t token, std::size_t pos, std::string_view text, const MatchOptions& options,
                    std::vector<bool>& failed) const;
  std::string text_;
  bool literal_ = false;
  std::vector<Token> tokens_;
};

// ---- Paths ----

// A path entry with its variable replaced by the folder and its later ".." components dropped
// (reading steps 1 to 3). Nothing when the entry's variable cannot be resolved.
std::optional<std::string> resolve_entry(std::string_view entry, const FolderResolver& folders);

// The canonical twin of a resolved entry: the longest leading part that exists, in canonical
// form, followed by the remaining components. Nothing when no leading part exists; an error
// when the existing part cannot be put in canonical form.
std::expected<std::optional<std::string>, std::string> canonical_twin(std::string_view resolved);

// A requested path made ready for the test: every symbolic link in it followed, repeatedly
// and dangling ones included (util::files::resolve_links), then the components rebuilt.
// Nothing when a link cannot be read or too many links are met.
std::optional<std::string> normalize_request(const std::filesystem::path& path);

// Allowed and forbidden path patterns, matched with path_options.
class PathScope {
 public:
  void allow(GlobPattern pattern);
  void forbid(GlobPattern pattern);
  // Compiles a resolved entry and its canonical twin into the allowed or forbidden set.
  std::expected<void, std::string> add_entry(std::string_view resolved, bool forbidden);

  bool is_forbidden(std::string_view normalized) const;
  // Not forbidden, and some allowed pattern matches.
  bool is_allowed(std::string_view normalized) const;
  bool empty() const { return allowed_.empty() && forbidden_.empty(); }

 private:
  std::vector<GlobPattern> allowed_;
  std::vector<GlobPattern> forbidden_;
};

// The file-system service's run-time scope: the files picked in the save dialog, for the rest
// of the run. Its allowed and forbidden sets each have a lock; one is held at a time.
class RuntimeScope {
 public:
  // Adds the file literally, and its canonical twin.
  std::expected<void, std::string> allow_file(const std::filesystem::path& file);
  bool forbids(std::string_view normalized) const;
  bool allows(std::string_view normalized) const;

 private:
  mutable std::mutex allowed_lock_;
  std::vector<GlobPattern> allowed_;
  mutable std::mutex forbidden_lock_;
  std::vector<GlobPattern> forbidden_;
};

// ---- The two services' tests ----

// Entries of a scope as a service keeps them once read: path entries resolved (left out by the
// file-system service when their variable is unknown, kept as matching nothing by the opener),
// URL entries compiled.
struct ReadEntry {
  ScopeEntry::Kind kind = ScopeEntry::Kind::path;
  std::optional<std::string> path;   // resolved path entry; nothing: matches no path
  std::optional<GlobPattern> url;    // compiled URL entry
  std::optional<std::string> program;
};

struct ReadScope {
  std::vector<ReadEntry> allow;
  std::vector<ReadEntry> deny;
};

// Reads entries into a service's form. `keep_unresolved`: the opener keeps path entries whose
// variable cannot be resolved (they match nothing); the file-system service drops them. Throws
// std::logic_error for a URL entry that does not compile (a broken compiled-in table).
ReadScope read_scope(const std::vector<ScopeEntry>& allow, const std::vector<ScopeEntry>& deny,
                     const FolderResolver& folders, bool keep_unresolved);

inline constexpr std::string_view traversal_refusal =
    "cannot traverse directory, rewrite the path without the use of `../`";
inline constexpr std::string_view url_not_path_refusal = "URL is not a valid path";

// File-system path test. `requested` is a path text or a file URL; `base` the folder a relative
// path is taken against. Returns the path to work on (not its canonical form) or the refusal;
// a path with a NUL byte is refused with util::files::nul_refusal. The operation opens it
// with util::files::open_resolved, so that no link met after the test is followed.
std::expected<std::filesystem::path, std::string> fs_path_test(std::string_view requested,
                                                               const std::optional<std::filesystem::path>& base,
                                                               const ReadScope& global, const ReadScope& command,
                                                               const RuntimeScope& runtime);

// Opener URL test: nothing when the URL may be opened, else "Not allowed to open url ...".
std::optional<std::string> opener_url_test(std::string_view url, const std::optional<std::string>& program,
                                           const ReadScope& command, const ReadScope& global);

// Opener path test: nothing when the path may be opened, else "Not allowed to open path ...".
std::optional<std::string> opener_path_test(std::string_view path, const std::optional<std::string>& program,
                                            const ReadScope& command, const ReadScope& global);

}  // namespace config
