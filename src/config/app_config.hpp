// The compiled-in application configuration, built once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/access.hpp"
#include "config/url.hpp"
#include "util/json.hpp"

namespace config {

// The URL scheme of the product's deep links.
inline constexpr std::string_view deep_link_scheme = "tavrinco";

// A compiled-in literal that does not parse: a build fault that stops the start-up.
class MalformedLiteral : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view product_name = "Tavrinco";
inline constexpr std::string_view main_window_label = "main";

// One window of the configuration. Unset optionals leave the shell's own behaviour in force.
struct WindowConfig {
  std::string label{main_window_label};
  std::string page = "index.html";  // the shell's default entry: it opens the front-end location
  std::string title;
  double width = 800.0;
  double height = 600.0;
  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool link_previews = true;
  bool autofill = true;
  bool scripts_enabled = true;
  bool file_drop_handling = true;
  std::optional<bool> devtools;

  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool https_custom_scheme = false;
  bool disable_input_accessory_view = false;

  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  std::optional<std::string> theme;
  std::optional<std::string> title_bar_style;  // absent: the shell's standard one
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> parent;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> scroll_bar_style;
  std::optional<std::string> window_class_name;
};

struct FrontendConfig {
  Url development;  // http://<loopback host>:3001/
  Url production;   // https://<front-end host>/
  bool development_build = false;
  // The location the window opens: the development one in a development build.
  const Url& window_location() const { return development_build ? development : production; }
};

struct SecurityConfig {
  std::optional<std::string> csp;      // production pages
  std::optional<std::string> dev_csp;  // development pages
  std::map<std::string, std::string> headers;
  std::vector<std::string> capabilities;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation_pattern = false;
  bool freeze_prototype = false;
};

struct AppSwitches {
  bool macos_private_api = false;
  bool global_script_interface = false;
  bool gtk_application_id = false;
  bool tray_icon = false;
};

struct BundleConfig {
  std::vector<std::string> icons;  // relative to the configuration folder (src/config)
  // The macOS, iOS and RPM sections keep the packager's defaults: nothing is set in them.
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  FrontendConfig frontend;
  SecurityConfig security;
  AppSwitches app;
  BundleConfig bundle;
  util::Json service_settings;  // a record by service name: "deep-link", then "updater"
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (semantic versioning 2.0.0).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the internal package name
};

// A window icon: RGBA, 8 bits per channel, rows top to bottom. The pixels are borrowed.
struct Icon {
  const std::uint8_t* rgba = nullptr;
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The compiled-in web assets: none.
struct AssetSet {
  bool empty() const { return true; }
};

struct AppContext {
  ApplicationConfig config;
  PackageInfo package;
  std::optional<Icon> app_icon;
  Icon default_window_icon;
  AccessAuthority authority;
  AssetSet assets;
};

// The 32 x 32 opaque default window icon in constant data.
Icon default_window_icon();

// The build settings the configuration is made from.
struct BuildLiterals {
  std::string_view version;
  std::string_view identifier;
  std::string_view development_location;
  std::string_view production_origin;
  std::string_view update_origin;
  std::string_view update_pubkey;
  bool development_build = false;
};

// The compiled-in build settings (tavrinco::build).
BuildLiterals compiled_literals();

// Builds the application context from the given literals, with the empty asset set; throws
// MalformedLiteral when a location or the version does not parse.
AppContext build_context_from(const BuildLiterals& literals);

// build_context_from(compiled_literals()): what start-up runs.
AppContext build_context();

}  // namespace config
