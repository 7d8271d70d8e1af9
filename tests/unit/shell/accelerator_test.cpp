// Accelerator texts of menu items, read into GDK's keys and modifiers.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "shell/services/menu.hpp"

namespace {

using shell::services::parse_accelerator;

// The case of a letter does not matter: `S` and `s` both give the lower-case key, and Shift shows
// in the mask alone. In `Ctrl++` the first plus separates and the second is the key.
TEST(Accelerator, TextsGiveTheirKeyAndModifiers) {
  struct Case {
    const char* text;
    unsigned key;
    unsigned modifiers;
  } cases[] = {
      {"CmdOrCtrl+S", GDK_KEY_s, GDK_CONTROL_MASK},
      {"CommandOrControl+Shift+s", GDK_KEY_s, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"Super+Enter", GDK_KEY_Return, GDK_SUPER_MASK},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Ctrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Shift+PageDown", GDK_KEY_Page_Down, GDK_SHIFT_MASK},
      {"Esc", GDK_KEY_Escape, 0},
      {"Delete", GDK_KEY_Delete, 0},
  };
  for (const auto& c : cases) {
    auto accelerator = parse_accelerator(c.text);
    // Must stop the test on a refusal, since the next lines dereference the result.
    ASSERT_TRUE(accelerator) << c.text;
    EXPECT_EQ(accelerator->key, c.key) << c.text;
    EXPECT_EQ(accelerator->modifiers, c.modifiers) << c.text;
  }
}

// The texts fail in different ways: nothing at all, modifiers alone, a key before a modifier, an
// unknown key and two keys.
TEST(Accelerator, TextsWithoutOneKeyLastAreRefused) {
  for (const char* text : {"", "Ctrl", "Ctrl+Shift", "S+Ctrl", "Ctrl+NoSuchKey", "Ctrl+A+B"})
    EXPECT_FALSE(parse_accelerator(text)) << text;
}

}  // namespace
