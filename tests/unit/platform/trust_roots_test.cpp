/*
 * Checks the set of root certificates: the one compiled into the program, and the one extended by
 * a file named in an environment variable. The fixture's tests set the variable, have the settings
 * read again and then ask for the roots. The first test compares with the system bundle, so it
 * needs that file on the machine and must see the same certificates as the build did.
 */
#include "platform/trust_roots.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/settings.hpp"
#include "temp_dir.hpp"

namespace {

namespace roots = platform::trust_roots;

// Settings are read once: each change of the variable is read again before the roots are.
class ExtraRootsVariable : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so no later test sees this one's file.
  void TearDown() override { set_variable(nullptr); }
  static void set_variable(const char* value) {
    if (value == nullptr)
      unsetenv("TAVRINCO_EXTRA_ROOTS_FILE");
    else
      setenv("TAVRINCO_EXTRA_ROOTS_FILE", value, 1);
    platform::reread_settings_for_tests();
  }
  testsupport::TempDir dir;
};

TEST(TrustRoots, CompiledSetIsTheWholeBundle) {
  // Every certificate of the system bundle at build time, and nothing cut off.
  std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt");
  ASSERT_TRUE(bundle);
  std::string line;
  std::size_t in_bundle = 0;
  while (std::getline(bundle, line))
    if (line == "-----BEGIN CERTIFICATE-----") ++in_bundle;
  // Keeps the next comparison from passing on two counts of zero.
  EXPECT_GT(in_bundle, 100u);
  EXPECT_EQ(roots::compiled_count(), in_bundle);
  EXPECT_TRUE(roots::compiled_pem().starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(roots::compiled_pem().rfind("-----END CERTIFICATE-----"), std::string_view::npos);
}

TEST_F(ExtraRootsVariable, UnsetOrEmptyGivesTheCompiledSet) {
  set_variable(nullptr);
  ASSERT_TRUE(roots::pem());
  EXPECT_EQ(*roots::pem(), roots::compiled_pem());
  set_variable("");
  EXPECT_EQ(*roots::pem(), roots::compiled_pem());
}

TEST_F(ExtraRootsVariable, FileIsAppended) {
  const auto file = dir / "ca.pem";
  std::ofstream(file) << "-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n";
  set_variable(file.c_str());
  auto pem = roots::pem();
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_TRUE(pem->starts_with(roots::compiled_pem()));
  // The expected ending starts with a newline, so the added certificate begins on a line of its
  // own.
  EXPECT_TRUE(pem->ends_with("\n-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n"));
}

TEST_F(ExtraRootsVariable, UnreadableFileIsAnError) {
  const auto file = dir / "missing.pem";
  // The file is never created, so opening it must fail; the roots then give an error and not the
  // compiled set alone.
  set_variable(file.c_str());
  auto pem = roots::pem();
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error(), "cannot read extra trust roots: " + file.string());
}

}  // namespace
