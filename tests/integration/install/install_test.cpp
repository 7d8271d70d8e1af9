// `cmake --install` of this build into a temporary prefix: every file where the desktop looks
// for it, agreeing with the compiled-in configuration, and accepted by the desktop's validators.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "config/app_config.hpp"
#include "install.hpp"
#include "tavrinco/build_settings.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Installs the build once into a temporary prefix and inspects the resulting tree. Small readers
// turn the desktop entry, the icons and the caches into values, which are compared with the
// compiled-in configuration, so a renamed identifier or link scheme that reaches only one side
// fails. External validators then judge the desktop entry and the metainfo file.
const std::string identifier = tavrinco::build::identifier;

// A file that cannot be opened gives an empty string, so the searches below fail as ordinary
// expectations.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(slurp(file));
  std::string line, group;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) group = line;
    const auto equals = line.find('=');
    // The split is at the first equals sign, so a value may contain more of them. Keys of other
    // groups are skipped.
    if (group == "[Desktop Entry]" && equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

// Width and height from a PNG file's header.
std::pair<unsigned, unsigned> png_size(const fs::path& file) {
  const std::string bytes = slurp(file);
  // The signature takes 8 bytes and the first chunk's length and type another 8, so width starts
  // at byte 16, height at 20, and 24 bytes are needed. Anything else gives 0 x 0, which matches no
  // icon.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    // PNG stores numbers with the high byte first: 0, 0, 1, 0 gives 256. The cast keeps bytes
    // above 127 from turning negative.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(Install, PutsTheDesktopApplicationInPlace) {
  testsupport::TempDir prefix;
  const auto installed = testsupport::install_build(prefix.path());
  ASSERT_EQ(installed.status, 0) << installed.output;

  const fs::path program = prefix / "bin/tavrinco";
  EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/tavrinco/copyright"));

  const fs::path entry = prefix / ("share/applications/" + identifier + ".desktop");
  ASSERT_TRUE(fs::is_regular_file(entry));
  const auto keys = desktop_entry(entry);
  const std::map<std::string, std::string> expected{
      {"Type", "Application"},
      {"Name", std::string(config::product_name)},
      {"Exec", "tavrinco %u"},
      {"Icon", identifier},
      {"Categories", "Office;"},
      {"MimeType", "x-scheme-handler/" + std::string(config::deep_link_scheme) + ";"},
      {"StartupWMClass", identifier},  // the window's class
  };
  // The placeholder makes a missing key fail with a readable message instead of an exception from
  // at().
  for (const auto& [key, value] : expected) EXPECT_EQ(keys.contains(key) ? keys.at(key) : "(absent)", value) << key;
  EXPECT_FALSE(keys.contains("Comment") ? keys.at("Comment").empty() : true);
  const auto validated_entry = testsupport::run_tool({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validated_entry.status, 0) << validated_entry.output;
  // Warnings count as well: the validator may exit with 0 and still print something.
  EXPECT_EQ(validated_entry.output, "");

  // The folder name and the pixel size are checked against each other, so an icon installed in the
  // wrong size folder fails.
  for (const auto& [size, pixels] : {std::pair{"32x32", 32u}, {"128x128", 128u}, {"256x256", 256u}}) {
    const fs::path icon = prefix / "share/icons/hicolor" / size / "apps" / (identifier + ".png");
    EXPECT_EQ(png_size(icon), std::make_pair(pixels, pixels)) << icon;
  }

  const fs::path metainfo = prefix / ("share/metainfo/" + identifier + ".metainfo.xml");
  const auto validated_metainfo = testsupport::run_tool({"appstreamcli", "validate", "--no-net", metainfo.string()});
  EXPECT_EQ(validated_metainfo.status, 0) << validated_metainfo.output;
  EXPECT_NE(slurp(metainfo).find("<launchable type=\"desktop-id\">" + identifier + ".desktop</launchable>"),
            std::string::npos);

  // The post-install steps ran: the desktop's caches know the scheme's handler and the icons.
  EXPECT_NE(slurp(prefix / "share/applications/mimeinfo.cache")
                .find("x-scheme-handler/" + std::string(config::deep_link_scheme) + "=" + identifier + ".desktop"),
            std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/icon-theme.cache"));
}

}  // namespace
