// The page's menus in the real program: a context menu pops up on the X server, and clicks
// on its items, made through the server, reach the page as "menu-event".
#include <gtest/gtest.h>

#include "pointer.hpp"
#include "program.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ProgramTest;
using util::Json;

TEST_F(ProgramTest, AContextMenuOfThePagePopsUpAndItsClicksReachThePage) {
  ASSERT_NO_FATAL_FAILURE(start("menu.html"));
  auto built = wait_report("built");
  ASSERT_TRUE(built.is_object()) << built;
  EXPECT_EQ(built["made"][0], "open");
  EXPECT_EQ(built["made"][3], Json(std::to_string(built["menuRid"].get<std::int64_t>())));  // no id given: the rid
  EXPECT_EQ(built["before"], Json::array({"open", "flag", "delete"}));
  EXPECT_EQ(built["removed"], Json::array({"open", "flag"}));
  EXPECT_EQ(built["removeAgain"]["ok"], false);
  EXPECT_EQ(built["inserted"], Json::array({"open", "delete", "flag"}));
  EXPECT_EQ(built["removedAt"], "delete");
  EXPECT_EQ(built["after"], Json::array({"open", "flag"}));
  EXPECT_EQ(built["get"]["kind"], "Check");
  EXPECT_EQ(built["checkedBefore"], false);
  EXPECT_EQ(built["text"], "Open the case");
  EXPECT_EQ(built["iconSet"], (Json{{"ok", true}, {"value", nullptr}}));
  const auto refused = [](const std::string& text) { return Json{{"ok", false}, {"error", text}}; };
  EXPECT_EQ(built["iconOnPlain"],
            refused("resource id " + std::to_string(built["openRid"].get<std::int64_t>()) + " is no icon item"));
  EXPECT_EQ(built["unknownKind"], refused("unknown kind of menu item Radio"));
  EXPECT_EQ(built["unknownPredefined"], refused("unknown predefined menu item Services"));
  EXPECT_EQ(built["badAccelerator"], refused("invalid accelerator Ctrl+Nope"));

  e2e::Pointer pointer(xvfb_.address);
  ASSERT_TRUE(pointer.connected());
  ASSERT_EQ(wait_report("popped at a point"), Json(true));
  auto window = pointer.main_window(10s);
  ASSERT_TRUE(window);
  auto menu = pointer.wait_for_popup(10s);
  ASSERT_TRUE(menu) << "no menu on the screen\n" << log();
  // Its corner is the point of the page; it holds two items of one height.
  EXPECT_NEAR(menu->x, window->x + 100, 2);
  EXPECT_NEAR(menu->y, window->y + 80, 2);
  const int x = menu->x + menu->width / 2;
  const int first_y = menu->y + menu->height / 4;
  pointer.click_at(x, first_y);

  // The page pops the menu up again once the click reached it (the menu went away before
  // the click was sent): this time where the pointer is, where the first click was.
  ASSERT_EQ(wait_report("popped at the pointer"), Json(true));
  menu = pointer.wait_for_popup(10s);
  ASSERT_TRUE(menu) << "no menu at the pointer\n" << log();
  EXPECT_NEAR(menu->x, x, 2);
  EXPECT_NEAR(menu->y, first_y, 2);
  pointer.click_at(menu->x + menu->width / 2, menu->y + menu->height * 3 / 4);

  EXPECT_EQ(wait_report("clicks"), (Json{{"first", "open"}, {"second", "flag"}, {"checkedAfter", true}}));

  auto bar = wait_report("window menu");
  ASSERT_TRUE(bar.is_object()) << bar;
  // The bar stands above the web view, which loses that much height.
  EXPECT_EQ(bar["heightBefore"], 900);
  ASSERT_TRUE(bar["heightAfter"].is_number_integer()) << bar;
  EXPECT_LT(bar["heightAfter"].get<int>(), 900);
  EXPECT_GT(bar["heightAfter"].get<int>(), 850);
  EXPECT_EQ(bar["barItems"], Json::array({"Submenu"}));
  EXPECT_EQ(bar["popupOfBar"]["ok"], false);
  for (const auto& [key, outcome] : bar["elsewhere"].items()) EXPECT_EQ(outcome, (Json{{"ok", true}, {"value", nullptr}})) << key;

  const auto& closed = bar["closed"];
  const auto invalid = [](const Json& rid) {
    return Json{{"ok", false}, {"error", "resource id " + std::to_string(rid.get<std::int64_t>()) + " is invalid"}};
  };
  EXPECT_EQ(closed["item"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(closed["itemText"], invalid(bar["flagRid"]));
  EXPECT_EQ(closed["stillInMenu"][1], (Json{{"rid", nullptr}, {"id", "flag"}, {"kind", "Check"}}));
  EXPECT_EQ(closed["menu"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(closed["menuItems"], invalid(bar["menuRid"]));
  EXPECT_EQ(closed["twice"], invalid(bar["menuRid"]));
}

}  // namespace
