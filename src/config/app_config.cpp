/*
 * Turns the build settings into the complete application context, or throws before any context
 * exists. The literals are parsed and checked first, because the permission table and the access
 * authority are made from the resulting locations. The finished parts are then moved into the
 * context as the last step. The default icon is drawn at compile time, and the context only points
 * at its pixels.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "config/manifest.hpp"
#include "tavrinco/build_settings.hpp"

namespace config {

namespace {

constexpr std::uint32_t icon_side = 32;
// Four bytes per pixel: 32 * 32 * 4 = 4096.
constexpr std::size_t icon_bytes = icon_side * icon_side * 4;

// A white "T" on the product's dark blue, with a lighter rim; every pixel opaque.
constexpr std::array<std::uint8_t, icon_bytes> make_window_icon() {
  std::array<std::uint8_t, icon_bytes> pixels{};
  for (std::uint32_t y = 0; y < icon_side; ++y) {
    for (std::uint32_t x = 0; x < icon_side; ++x) {
      // Two pixels wide on each side: indices 0, 1, 30 and 31.
      const bool rim = x < 2 || y < 2 || x >= icon_side - 2 || y >= icon_side - 2;
      // Columns 6 to 25 and rows 7 to 11, which leaves six columns free on each side.
      const bool bar = y >= 7 && y < 12 && x >= 6 && x < 26;
      // Starts on the row where the bar ends and spans columns 13 to 18, centred under it. Neither
      // part reaches the rim, so the order of the two colour tests below does not matter.
      const bool stem = y >= 12 && y < 26 && x >= 13 && x < 19;
      std::uint8_t r = 0x1b, g = 0x3a, b = 0x6b;
      if (rim) r = 0x3d, g = 0x6d, b = 0xb0;
      if (bar || stem) r = 0xf4, g = 0xf6, b = 0xfa;
      // Row-major offset of the pixel's first byte. For x = 13, y = 12 it is (12 * 32 + 13) * 4 =
      // 1588.
      const std::size_t at = (y * icon_side + x) * 4;
      pixels[at] = r;
      pixels[at + 1] = g;
      pixels[at + 2] = b;
      pixels[at + 3] = 0xff;
    }
  }
  return pixels;
}

// Needs static storage: default_window_icon hands out a bare pointer into it.
constexpr std::array<std::uint8_t, icon_bytes> window_icon_pixels = make_window_icon();

// For a version of 1.2 the text is: malformed version "1.2": not a semantic version.
std::string fmt_error(std::string_view what, std::string_view text, std::string_view why) {
  return "malformed " + std::string(what) + " \"" + std::string(text) + "\": " + std::string(why);
}

Url parse_location(std::string_view what, std::string_view text) {
  auto url = parse_url(text);
  if (!url) throw MalformedLiteral(fmt_error(what, text, url.error()));
  return std::move(*url);
}

}  // namespace

// Cuts the optional parts off from the right, build first and then pre-release, and splits the
// remaining core at its dots. Any fault gives nothing, never a half-filled version. For
// "1.2.3-rc.1+5" the build is "5", the pre-release "rc.1" and the core "1.2.3".
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_ident = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  };
  auto number = [&](std::string_view part) -> std::optional<std::uint64_t> {
    // "0" passes, but "01" and an empty part do not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
    return value;
  };
  // Dot-separated identifiers; numeric ones of a pre-release take no leading zero.
  auto identifiers = [&](std::string_view part, bool pre_release) {
    if (part.empty()) return false;
    std::size_t start = 0;
    while (true) {
      const auto dot = part.find('.', start);
      // Without a further dot the count is npos, which takes the rest of the text.
      const std::string_view id = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
      // Catches a leading, doubled or trailing dot.
      if (id.empty()) return false;
      for (char c : id) {
        if (!is_ident(c)) return false;
      }
      const bool numeric = std::all_of(id.begin(), id.end(), is_digit);
      // So "rc.01" is refused as a pre-release while "rc.0" and "rc.01a" pass. Build identifiers
      // may keep leading zeros, as in "+001".
      if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  };

  SemanticVersion version;
  std::string_view core = text;
  // The plus must be looked for before the dash, because build text may contain dashes. In
  // "1.0.0+a-b" the dash belongs to the build, and cutting there first would leave "1.0.0+a" as
  // the core.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    // An empty build after the plus is refused, so an empty build field in a result means there
    // was no plus. The same holds for the pre-release and its dash.
    if (!identifiers(version.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!identifiers(version.pre_release, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const auto first = core.find('.');
  // Stays npos when there is no first dot, so the one test below covers both zero and one dot.
  const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = number(core.substr(0, first));
  const auto minor = number(core.substr(first + 1, second - first - 1));
  const auto patch = number(core.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

Icon default_window_icon() {
  return Icon{window_icon_pixels.data(), window_icon_pixels.size(), icon_side, icon_side};
}

// Filled by position, and six of the seven members are string views: two swapped entries would
// still compile. Keep the order of the struct.
BuildLiterals compiled_literals() {
  return BuildLiterals{tavrinco::build::version,          tavrinco::build::identifier,
                       tavrinco::build::dev_frontend_url, tavrinco::build::frontend_origin,
                       tavrinco::build::update_origin,    tavrinco::build::update_pubkey,
                       tavrinco::build::dev_frontend};
}

AppContext build_context() { return build_context_from(compiled_literals()); }

// The order matters: locations are parsed before the table is built from them, and the
// configuration is moved away only after its last reader.
AppContext build_context_from(const BuildLiterals& literals) {
  AssetSet assets;  // nothing is compiled in

  ApplicationConfig config;
  config.product_name = std::string(product_name);
  config.version = std::string(literals.version);
  config.identifier = std::string(literals.identifier);

  // The label keeps its default, main_window_label, the same constant the grants are compiled
  // from. Giving the window another label would leave its calls without a matching grant.
  WindowConfig window;
  window.title = config.product_name;
  window.width = 1440.0;
  window.height = 900.0;
  window.file_drop_handling = false;
  window.devtools = true;
  config.windows.push_back(std::move(window));

  config.frontend.development = parse_location("development location", literals.development_location);
  config.frontend.production = parse_location("production location", literals.production_origin);
  const Url& production = config.frontend.production;
  // The production location is held to a bare origin, with no query, fragment or deeper path. The
  // development location only has to parse.
  if (production.scheme != "https" || production.path != "/" || production.query || production.fragment) {
    throw MalformedLiteral(fmt_error("production location", literals.production_origin,
                                     "must be an https origin with the root path"));
  }
  config.frontend.development_build = literals.development_build;

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};

  // The manifest path is appended to the origin as text: the origin carries no trailing "/".
  std::string_view update_origin = literals.update_origin;
  while (update_origin.ends_with('/')) update_origin.remove_suffix(1);
  config.service_settings = util::Json::object();
  config.service_settings["deep-link"] = {{"desktop", {{"schemes", {deep_link_scheme}}}}};
  config.service_settings["updater"] = {
      {"endpoints", util::Json::array({std::string(update_origin) + "/releases/latest.json"})},
      {"pubkey", std::string(literals.update_pubkey)}};

  PackageInfo package;
  package.name = config.product_name;
  // The configuration keeps the version as text and the package holds the parsed form, both from
  // the same literal.
  const auto version = parse_semantic_version(config.version);
  if (!version) throw MalformedLiteral(fmt_error("version", config.version, "not a semantic version"));
  package.version = *version;
  package.authors = "you";
  package.description = "Tavrinco desktop companion";
  package.crate_name = "app";

  ManifestSet manifests;
  manifests.emplace(std::string(app_manifest_key), app_manifest());
  // Can still throw MalformedLiteral, when an origin does not compile as a pattern.
  PermissionTable table = build_permission_table(config.frontend.production, config.frontend.development);
  // The production location is copied here, because the configuration keeps its own for choosing
  // the window's location.
  AccessAuthority authority(std::move(manifests), std::move(table), config.frontend.production);

  // The empty optional is the application icon; only the default window icon is set.
  return AppContext{std::move(config), std::move(package), std::nullopt, default_window_icon(),
                    std::move(authority), assets};
}

}  // namespace config
