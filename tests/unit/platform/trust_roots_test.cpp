#include "platform/trust_roots.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_dir.hpp"

namespace {

namespace roots = platform::trust_roots;

class ExtraRootsVariable : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("TAVRINCO_EXTRA_ROOTS_FILE"); }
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
  EXPECT_GT(in_bundle, 100u);
  EXPECT_EQ(roots::compiled_count(), in_bundle);
  EXPECT_TRUE(roots::compiled_pem().starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(roots::compiled_pem().rfind("-----END CERTIFICATE-----"), std::string_view::npos);
}

TEST_F(ExtraRootsVariable, UnsetOrEmptyGivesTheCompiledSet) {
  unsetenv("TAVRINCO_EXTRA_ROOTS_FILE");
  ASSERT_TRUE(roots::pem());
  EXPECT_EQ(*roots::pem(), roots::compiled_pem());
  setenv("TAVRINCO_EXTRA_ROOTS_FILE", "", 1);
  EXPECT_EQ(*roots::pem(), roots::compiled_pem());
}

TEST_F(ExtraRootsVariable, FileIsAppended) {
  const auto file = dir / "ca.pem";
  std::ofstream(file) << "-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n";
  setenv("TAVRINCO_EXTRA_ROOTS_FILE", file.c_str(), 1);
  auto pem = roots::pem();
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_TRUE(pem->starts_with(roots::compiled_pem()));
  EXPECT_TRUE(pem->ends_with("\n-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n"));
}

TEST_F(ExtraRootsVariable, UnreadableFileIsAnError) {
  const auto file = dir / "missing.pem";
  setenv("TAVRINCO_EXTRA_ROOTS_FILE", file.c_str(), 1);
  auto pem = roots::pem();
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error(), "cannot read extra trust roots: " + file.string());
}

}  // namespace
