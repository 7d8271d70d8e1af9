/*
 * Builds the table of which calls the window may make, then answers whether one call from a page
 * is covered. Control runs from the static operation lists through make_row, which turns a row's
 * shape into local and remote grants, to a table keyed by command. At call time the page address
 * becomes a local or remote origin, the row is filtered by origin and label, and the surviving
 * grants select the scope entries. The methods here only read the table once the authority holds
 * it, so grant pointers can be handed out and passed back to command_scope.
 */
#include "config/access.hpp"

#include <algorithm>
#include <initializer_list>

#include "config/app_config.hpp"

namespace config {

namespace {

// The service operations granted to the window, by service, in byte order.
struct ServiceOperations {
  std::string_view service;
  // The lists initialise a namespace-scope aggregate, so their backing arrays live as long as the
  // table. Filling this member from a temporary list later would leave it dangling.
  std::initializer_list<std::string_view> operations;
};

// The two file-system rows that name a folder-scope permission of the service, not an operation.
constexpr std::string_view fs_scope_rows[] = {"scope-appcache-recursive", "scope-appdata-recursive"};

// Each entry becomes one row under service_key. With the 33 application commands that have rows,
// these 146 entries make the 179 keys. An operation listed twice under one service stops the build
// of the table with a logic_error.
const ServiceOperations granted_operations[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "toolkit_version", "version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"copy_file", "create", "exists", "ftruncate", "mkdir", "read_dir", "read_file",
            "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove",
            "rename", "stat", "truncate", "watch", "write", "write_file", "write_text_file",
            fs_scope_rows[0], fs_scope_rows[1]}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
              "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
              "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
              "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
               "reload", "reset", "save", "set", "values"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
              "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
              "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"upload", {"download", "upload"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor",
                "scene_identifier", "theme", "title"}},
};

// How a row is made: the standard group or not, a scoped group or not, and the self-update
// operations' sixth grant (a repeat of the local grant).
struct RowShape {
  bool standard = true;
  // Number of the scope set that the scoped group carries. Empty means the row has no scoped
  // group.
  std::optional<std::uint64_t> scoped;
  bool extra_local = false;
};

// Exceptions to the default shape. A row named in granted_operations but not here gets just the
// standard group, and an entry here that names no granted operation has no effect.
struct ShapedRow {
  std::string_view service;
  std::string_view operation;
  RowShape shape;
};

// The grant total follows from these shapes: 179 rows of one group give 895, the four rows with
// both a standard and a scoped group add 20, and the four repeated local grants add 4, which makes
// 919. A {false, n} row still has five grants, all of them scoped.
const ShapedRow shaped_rows[] = {
    {"fs", "copy_file", {false, 3}},      {"fs", "create", {false, 3}},
    {"fs", "ftruncate", {false, 3}},      {"fs", "remove", {false, 3}},
    {"fs", "rename", {false, 3}},         {"fs", "truncate", {false, 3}},
    {"fs", "write", {false, 3}},          {"fs", "write_file", {false, 3}},
    {"fs", "write_text_file", {false, 3}}, {"fs", "mkdir", {true, 3}},
    {"fs", "read_file", {true, 4}},       {"fs", "exists", {true, 5}},
    {"fs", "watch", {false, 6}},          {"fs", "stat", {false, 7}},
    {"opener", "open_url", {true, 1}},    {"opener", "open_path", {false, 2}},
    {"updater", "check", {true, {}, true}}, {"updater", "download", {true, {}, true}},
    {"updater", "download_and_install", {true, {}, true}}, {"updater", "install", {true, {}, true}},
};

// Turns the error branch of a compile result into an exception, so the callers can build grants
// without handling failure at each step.
template <typename T>
T or_malformed(std::expected<T, std::string> value) {
  if (!value) throw MalformedLiteral(value.error());
  return std::move(*value);
}

// No pattern means a local grant. The web view patterns stay empty, so a grant made here can be
// matched only through the window label.
CommandGrant make_grant(const std::optional<std::string>& remote_pattern, std::optional<std::uint64_t> scope) {
  CommandGrant grant;
  if (remote_pattern) {
    grant.context = RemoteContext{or_malformed(UrlPattern::compile(*remote_pattern))};
  } else {
    grant.context = LocalContext{};
  }
  grant.window_patterns.push_back(or_malformed(LabelPattern::compile(main_window_label)));
  grant.scope_set = scope;
  return grant;
}

// The five grants of one group: local, then the four remote patterns P1 to P4.
void add_group(std::vector<CommandGrant>& row, const std::vector<std::string>& remote_patterns,
               std::optional<std::uint64_t> scope) {
  // Local comes first in the group. Grant order decides the order in which command_scope joins the
  // scope entries.
  row.push_back(make_grant(std::nullopt, scope));
  for (const auto& pattern : remote_patterns) row.push_back(make_grant(pattern, scope));
}

// Unscoped grants precede scoped ones. A shape with neither group nor the extra grant would give
// an empty row, which refuses calls just as a missing row does.
std::vector<CommandGrant> make_row(const RowShape& shape, const std::vector<std::string>& remote_patterns) {
  std::vector<CommandGrant> row;
  if (shape.standard) add_group(row, remote_patterns, std::nullopt);
  if (shape.scoped) add_group(row, remote_patterns, shape.scoped);
  if (shape.extra_local) row.push_back(make_grant(std::nullopt, std::nullopt));
  return row;
}

// One match in either list is enough. An empty list matches nothing, so it neither blocks nor
// widens a grant.
bool label_fits(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label) {
  auto any_match = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.matches(label); });
  };
  return any_match(grant.webview_patterns, webview_label) || any_match(grant.window_patterns, window_label);
}

// The two kinds never cross: a remote grant does not admit a local caller, even when its pattern
// would match the page, and a local grant does not admit a remote one.
bool context_fits(const CommandGrant& grant, const CallerOrigin& origin) {
  if (const auto* remote = std::get_if<RemoteContext>(&grant.context)) {
    const auto* caller = std::get_if<CallerOrigin::Remote>(&origin.kind);
    return caller != nullptr && remote->pattern.matches(caller->url);
  }
  return origin.is_local();
}

}  // namespace

// For example "fs" and "read_file" give "fs.read_file". Application commands contain no dot, so
// they cannot collide with service keys in the shared table.
std::string service_key(std::string_view service, std::string_view operation) {
  return std::string(service) + "." + std::string(operation);
}

PermissionTable build_permission_table(const Url& production, const Url& development) {
  // P1 to P4: each origin as it stands, then followed by "/*".
  const std::vector<std::string> remote_patterns = {production.origin(), production.origin() + "/*",
                                                    development.origin(), development.origin() + "/*"};
  PermissionTable table;
  // The key is copied into the map, not moved, because the error message still needs it when the
  // insertion fails.
  auto insert_row = [&](std::string key, const RowShape& shape) {
    if (!table.granted.emplace(key, make_row(shape, remote_patterns)).second) {
      throw std::logic_error("access row defined twice: " + key);
    }
  };
  for (auto command : app_command_names()) {
    if (command == "email_connect_graph" || command == "email_connect_imap") continue;  // no handler
    insert_row(std::string(command), RowShape{});
  }
  for (const auto& service : granted_operations) {
    for (auto operation : service.operations) {
      RowShape shape;
      // Two string comparisons per shaped row, with no early exit, so a later entry for the same
      // operation would win.
      for (const auto& shaped : shaped_rows) {
        if (shaped.service == service.service && shaped.operation == operation) shape = shaped.shape;
      }
      insert_row(service_key(service.service, operation), shape);
    }
  }
  table.scope_sets = command_scope_sets();
  table.global_scopes = global_scopes();
  return table;
}

// The mutex sits behind a pointer because a std::mutex cannot be moved, while the authority is
// moved into the application context. A moved-from authority has no mutex left and must not be
// asked anything.
AccessAuthority::AccessAuthority(ManifestSet manifests, PermissionTable table, Url frontend_base,
                                 std::vector<std::string> custom_schemes)
    : manifests_(std::move(manifests)),
      table_(std::move(table)),
      frontend_base_(std::move(frontend_base)),
      custom_schemes_(std::move(custom_schemes)),
      lock_(std::make_unique<std::mutex>()) {}

// The tests run from the shell's page to the front-end base to the custom schemes, and whatever
// fits none is remote. With the production location as base, a page of the development origin
// normally counts as remote and depends on the remote grants.
CallerOrigin AccessAuthority::origin_of(const Url& page) const {
  // The port is not compared here, unlike in the next test.
  if (page.scheme == shell_page_scheme && page.host == shell_page_host) return {CallerOrigin::Local{}};
  if (page.scheme == frontend_base_.scheme && page.host == frontend_base_.host &&
      page.port == frontend_base_.port) {
    return {CallerOrigin::Local{}};
  }
  if (std::find(custom_schemes_.begin(), custom_schemes_.end(), page.scheme) != custom_schemes_.end()) {
    return {CallerOrigin::Local{}};
  }
  return {CallerOrigin::Remote{page}};
}

// Returns either a non-empty list or nothing, so callers need not test for an empty one. A local
// call to "fs.read_file" from "main" keeps two of its ten grants: the unscoped local one at index
// 0 and the local one with scope set 4 at index 5.
std::optional<std::vector<const CommandGrant*>> AccessAuthority::grants_for_call(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    const CallerOrigin& origin) const {
  std::lock_guard guard(*lock_);
  // The map's transparent comparison lets the lookup use the string_view directly, without
  // building a string.
  const auto row = table_.granted.find(key);
  if (row == table_.granted.end()) return std::nullopt;
  std::vector<const CommandGrant*> kept;
  for (const auto& grant : row->second) {
    // The address is that of the element inside the table, not of a copy, so it outlives this call
    // and the lock.
    if (context_fits(grant, origin) && label_fits(grant, window_label, webview_label)) kept.push_back(&grant);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// An unparsable page, an unknown key and an uncovered call all give the same text.
std::optional<std::string> AccessAuthority::check(std::string_view key, std::string_view window_label,
                                                  std::string_view page_url) const {
  const auto page = parse_url(page_url);
  if (!page) return refusal(key);
  if (!grants_for_call(key, window_label, window_label, origin_of(*page))) return refusal(key);
  return std::nullopt;
}

std::string AccessAuthority::refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

// Each pointer must be non-null and should come from this authority, since the set numbers are
// looked up in its own table. For a local "fs.read_file" call the unscoped grant adds nothing and
// the other adds the entries of set 4 once.
CommandScope AccessAuthority::command_scope(const std::vector<const CommandGrant*>& grants) const {
  CommandScope scope;
  for (const CommandGrant* grant : grants) {
    if (!grant->scope_set) continue;
    // Taken inside the loop and released after each set. The mutex is not recursive, so this must
    // not run while the same thread holds it.
    std::lock_guard guard(*lock_);
    const auto set = table_.scope_sets.find(*grant->scope_set);
    if (set == table_.scope_sets.end()) continue;
    scope.allow.insert(scope.allow.end(), set->second.allow.begin(), set->second.allow.end());
    scope.deny.insert(scope.deny.end(), set->second.deny.begin(), set->second.deny.end());
  }
  return scope;
}

// Returns a copy, so the caller's lists are independent of the table.
GlobalScope AccessAuthority::global_scope(std::string_view service) const {
  const auto found = table_.global_scopes.find(service);
  return found == table_.global_scopes.end() ? GlobalScope{} : found->second;
}

}  // namespace config
