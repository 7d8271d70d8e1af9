// Runs against the Secret Service of the session bus (gnome-keyring in scripts/test).
#include "platform/keychain.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using platform::keychain::Entry;
using platform::keychain::ErrorKind;

std::string unique_service() { return "rozi.kelmora.tavrinco.test." + std::to_string(::getpid()); }

TEST(Keychain, RefusesEmptyServiceOrAccount) {
  for (auto [service, account] : {std::pair{"", "a"}, std::pair{"s", ""}, std::pair{"", ""}}) {
    auto entry = Entry::create(service, account);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind, ErrorKind::Invalid);
  }
}

TEST(Keychain, SetReadReplaceAndDelete) {
  auto entry = Entry::create(unique_service(), "credentials");
  ASSERT_TRUE(entry.has_value());
  auto other = Entry::create(unique_service(), "preferences");
  ASSERT_TRUE(other.has_value());

  auto missing = entry->get_secret();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NoEntry) << missing.error().message;

  ASSERT_TRUE(entry->set_secret(R"({"username":" ana ","password":"p\u00e1ss"})").has_value());
  ASSERT_TRUE(other->set_secret("{}").has_value());
  EXPECT_EQ(entry->get_secret().value(), R"({"username":" ana ","password":"p\u00e1ss"})");

  ASSERT_TRUE(entry->set_secret("second").has_value());
  EXPECT_EQ(entry->get_secret().value(), "second");
  EXPECT_EQ(other->get_secret().value(), "{}");

  ASSERT_TRUE(entry->delete_secret().has_value());
  auto again = entry->delete_secret();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::NoEntry);
  EXPECT_EQ(entry->get_secret().error().kind, ErrorKind::NoEntry);
  EXPECT_EQ(other->get_secret().value(), "{}");
  ASSERT_TRUE(other->delete_secret().has_value());
}

}  // namespace
