// The window's pure parts: the theme from the desktop's settings, and the offline page.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "shell/application.hpp"
#include "shell/services/window.hpp"
#include "shell/window.hpp"

namespace {

using shell::services::theme_of_gtk_name;
using shell::services::theme_of_scheme;

TEST(WindowTheme, FollowsTheDesktopsColourScheme) {
  // The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
  EXPECT_EQ(theme_of_scheme(1), "dark");
  EXPECT_EQ(theme_of_scheme(2), "light");
  EXPECT_EQ(theme_of_scheme(0), "light");
  struct Case {
    // A name is dark when its last part, after ":" or "-", is "dark" in either case, so "Arc-Dark"
    // counts while "darkness" does not. With prefer_dark set, even plain "Adwaita" gives the dark
    // theme.
    const char* name;
    bool prefer_dark;
    const char* theme;
  } cases[] = {
      {"Adwaita", false, "light"},     {"Adwaita:dark", false, "dark"}, {"Adwaita-dark", false, "dark"},
      {"Arc-Dark", false, "dark"},     {"Adwaita", true, "dark"},       {"", false, "light"},
      {"darkness", false, "light"},    {"Mint-Y", false, "light"},
  };
  for (const auto& c : cases) EXPECT_EQ(theme_of_gtk_name(c.name, c.prefer_dark), c.theme) << c.name;
}

TEST(OfflinePage, NamesTheProductAndRetriesTheFrontEnd) {
  const auto page = shell::offline_page("Tavrinco", "http://localhost:3001/");
  EXPECT_NE(page.find("<h1>Tavrinco</h1>"), std::string::npos);
  EXPECT_NE(page.find("Não foi possível ligar ao servidor"), std::string::npos);
  EXPECT_NE(page.find("The server cannot be reached"), std::string::npos);
  EXPECT_NE(page.find(R"(location.href = "http://localhost:3001/";)"), std::string::npos);
  // A placeholder left in the page would mean that a substitution was missed.
  EXPECT_EQ(page.find("@PRODUCT@"), std::string::npos);
  EXPECT_EQ(page.find("@LOCATION@"), std::string::npos);

  // Texts are escaped for where they go.
  const auto odd = shell::offline_page("A<b>&\"", "https://x/</script>\"");
  EXPECT_NE(odd.find("<h1>A&lt;b&gt;&amp;&quot;</h1>"), std::string::npos);
  EXPECT_NE(odd.find(R"("https://x/\u003c/script>\"")"), std::string::npos) << odd;
}

}  // namespace

namespace {

// The configuration asks for the inspector (devtools); only a development build gets it.
TEST(MainWindowSettings, TheInspectorOnlyInADevelopmentBuild) {
  const auto context = config::build_context();
  ASSERT_FALSE(context.config.windows.empty());
  config::WindowConfig configured = context.config.windows.front();
  configured.devtools = true;
  EXPECT_EQ(shell::main_window_settings(configured, false).devtools, std::optional<bool>(false));
  EXPECT_EQ(shell::main_window_settings(configured, true).devtools, std::optional<bool>(true));
  // Nothing else of the window's settings changes.
  EXPECT_EQ(shell::main_window_settings(configured, false).label, configured.label);
  EXPECT_EQ(shell::main_window_settings(configured, false).width, configured.width);
}

}  // namespace
