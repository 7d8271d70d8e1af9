#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tavrinco/build_settings.hpp"

namespace {

using util::Json;

const config::BuildLiterals literals{"0.5.1", "rozi.kelmora.tavrinco", "http://localhost:3001/",
                                     "https://app.example.pt", "https://assets.example.pt", "", false};

const config::AppContext& context() {
  static const config::AppContext built = config::build_context_from(literals);
  return built;
}

TEST(ApplicationConfig, IdentityAndTheOneWindow) {
  const auto& c = context().config;
  EXPECT_EQ(c.product_name, "Tavrinco");
  EXPECT_EQ(c.version, "0.5.1");
  EXPECT_EQ(c.identifier, "rozi.kelmora.tavrinco");
  EXPECT_FALSE(c.main_binary_name.has_value());
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tavrinco");
  EXPECT_EQ(context().package.name, w.title);
  EXPECT_EQ(w.width, 1440.0);
  EXPECT_EQ(w.height, 900.0);
  EXPECT_FALSE(w.file_drop_handling);
  EXPECT_EQ(w.devtools, std::optional<bool>(true));
  EXPECT_EQ(w.page, "index.html");
  EXPECT_TRUE(w.create && w.resizable && w.visible && w.scripts_enabled && w.focus && w.decorations);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.incognito ||
               w.https_custom_scheme);
  EXPECT_FALSE(w.x || w.min_width || w.user_agent || w.background_color || w.parent);
}

TEST(ApplicationConfig, FrontendLocations) {
  const auto& f = context().config.frontend;
  EXPECT_EQ(f.development.text(), "http://localhost:3001/");
  EXPECT_EQ(f.development.port, std::optional<std::uint16_t>(3001));
  EXPECT_EQ(f.production.text(), "https://app.example.pt/");
  EXPECT_EQ(f.production.path, "/");
  EXPECT_EQ(&f.window_location(), &f.production);

  auto dev = literals;
  dev.development_build = true;
  const auto dev_context = config::build_context_from(dev);
  EXPECT_EQ(dev_context.config.frontend.window_location().text(), "http://localhost:3001/");

  // The build's own setting decides what start-up opens.
  const auto compiled = config::build_context();
  EXPECT_EQ(compiled.config.frontend.development_build, tavrinco::build::dev_frontend);
  EXPECT_EQ(compiled.config.frontend.window_location().text(),
            tavrinco::build::dev_frontend ? std::string(tavrinco::build::dev_frontend_url)
                                          : compiled.config.frontend.production.text());
}

TEST(ApplicationConfig, SecurityAndSwitchesAreOff) {
  const auto& c = context().config;
  EXPECT_FALSE(c.security.csp.has_value());
  EXPECT_FALSE(c.security.dev_csp.has_value());
  EXPECT_TRUE(c.security.headers.empty());
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.asset_protocol_enabled || c.security.freeze_prototype || c.security.isolation_pattern);
  EXPECT_FALSE(c.app.macos_private_api || c.app.global_script_interface || c.app.gtk_application_id ||
               c.app.tray_icon);
  EXPECT_TRUE(context().assets.empty());
  EXPECT_FALSE(context().app_icon.has_value());
}

TEST(ApplicationConfig, ServiceSettings) {
  const auto& s = context().config.service_settings;
  ASSERT_TRUE(s.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"deep-link", "updater"}));
  EXPECT_EQ(s["deep-link"], Json::parse(R"({"desktop":{"schemes":["tavrinco"]}})"));
  EXPECT_EQ(s["updater"]["endpoints"], Json::parse(R"(["https://assets.example.pt/releases/latest.json"])"));
  ASSERT_TRUE(s["updater"]["pubkey"].is_string());
  EXPECT_EQ(s["updater"].size(), 2u);

  // An origin setting written with a trailing "/" still gives the one manifest path.
  auto slashed = literals;
  slashed.update_origin = "https://assets.example.pt/";
  EXPECT_EQ(config::build_context_from(slashed).config.service_settings["updater"]["endpoints"],
            Json::parse(R"(["https://assets.example.pt/releases/latest.json"])"));
}

TEST(PackageInfo, VersionIsParsedFromTheVersionText) {
  const auto& p = context().package;
  EXPECT_EQ(p.version, (config::SemanticVersion{0, 5, 1, "", ""}));
  EXPECT_EQ(config::parse_semantic_version(context().config.version), p.version);
  EXPECT_EQ(p.crate_name, "app");
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(std::string(tavrinco::build::version), "0.5.1");
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  EXPECT_EQ(config::parse_semantic_version("1.20.3-alpha.1+build.05"),
            (config::SemanticVersion{1, 20, 3, "alpha.1", "build.05"}));
  EXPECT_EQ(config::parse_semantic_version("0.0.0"), (config::SemanticVersion{0, 0, 0, "", ""}));
  for (const char* text : {"", "0.5", "0.5.1.2", "00.5.1", "0.05.1", "0.5.x", "0.5.1-", "0.5.1+", "0.5.1-01",
                           "0.5.1-a..b", "v0.5.1", "0.5.1 ", "-1.0.0", "0.5.1-a_b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(config::parse_semantic_version(text).has_value()) << text;
  }
}

TEST(DefaultWindowIcon, IsA32By32OpaqueBufferInConstantData) {
  const auto icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.size, 4096u);
  ASSERT_NE(icon.rgba, nullptr);
  EXPECT_EQ(icon.rgba, config::default_window_icon().rgba) << "the pixels are borrowed, not copied";
  for (std::size_t i = 3; i < icon.size; i += 4) ASSERT_EQ(icon.rgba[i], 0xff) << "pixel " << i / 4;
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool is_png(const std::vector<unsigned char>& b, std::size_t at, std::uint32_t side) {
  static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= at + 24 && std::equal(std::begin(signature), std::end(signature), b.begin() + at) &&
         std::equal(b.begin() + at + 12, b.begin() + at + 16, "IHDR") && be32(b, at + 16) == side &&
         be32(b, at + 20) == side;
}

TEST(Packaging, TheFiveIconFilesAreImages) {
  const auto& icons = context().config.bundle.icons;
  ASSERT_EQ(icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"}));
  const std::filesystem::path folder = std::filesystem::path(TAVRINCO_SOURCE_DIR) / "src/config";
  EXPECT_TRUE(is_png(read_file(folder / icons[0]), 0, 32));
  EXPECT_TRUE(is_png(read_file(folder / icons[1]), 0, 128));
  EXPECT_TRUE(is_png(read_file(folder / icons[2]), 0, 256));

  const auto icns = read_file(folder / icons[3]);
  ASSERT_GE(icns.size(), 16u);
  EXPECT_TRUE(std::equal(icns.begin(), icns.begin() + 4, "icns"));
  EXPECT_EQ(be32(icns, 4), icns.size());
  EXPECT_TRUE(is_png(icns, 16, 128)) << "first entry holds a 128 x 128 PNG";

  const auto ico = read_file(folder / icons[4]);
  ASSERT_GE(ico.size(), 22u);
  EXPECT_EQ(ico[0] | ico[1] << 8, 0);  // reserved
  EXPECT_EQ(ico[2] | ico[3] << 8, 1);  // icon resource
  ASSERT_GE(ico[4] | ico[5] << 8, 1);
  const std::uint32_t offset = ico[18] | ico[19] << 8 | ico[20] << 16 | std::uint32_t{ico[21]} << 24;
  EXPECT_TRUE(is_png(ico, offset, ico[6] == 0 ? 256 : ico[6]));
}

TEST(BuildContext, AMalformedLiteralThrows) {
  struct Case {
    const char* what;
    config::BuildLiterals literals;
  };
  auto with = [](auto change) {
    auto l = literals;
    change(l);
    return l;
  };
  const Case cases[] = {
      {"version", with([](auto& l) { l.version = "0.5"; })},
      {"version", with([](auto& l) { l.version = "0.5.1."; })},
      {"development location", with([](auto& l) { l.development_location = "http//localhost:3001/"; })},
      {"development location", with([](auto& l) { l.development_location = "http://:3001/"; })},
      {"production location", with([](auto& l) { l.production_origin = "https://"; })},
      {"production location", with([](auto& l) { l.production_origin = "https://app.example.pt/app"; })},
      {"production location", with([](auto& l) { l.production_origin = "http://app.example.pt"; })},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(config::build_context_from(c.literals), config::MalformedLiteral) << c.what;
  }
  EXPECT_NO_THROW(config::build_context_from(literals));
}

}  // namespace
