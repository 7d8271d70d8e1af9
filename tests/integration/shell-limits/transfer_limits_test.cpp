// The transfers of the upload and self-update services against servers that misbehave
// (short limits): a text reply is held to its size, a download only to the request time, and
// a stalled download leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/services/upload.hpp"
#include "short_limits.hpp"
#include "stalling_server.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"

namespace {

namespace fs = std::filesystem;
namespace transfer = shell::services::transfer;

// Drives the transfer functions against a local server whose paths each behave in their own way,
// and compares the exact text of the failures. The limits are shortened while the program's
// globals are initialised, ahead of the tests, and SetUp stops a test if that did not succeed. A
// test gets its own folder, certificates and server, so the count of files at its end covers its
// own downloads alone.
const bool limits_set = testsupport::use_short_limits();

class TransferLimits : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Declaration order matters here: the certificates are made from the path of `dir` and the
  // server from the certificates. Destruction runs the other way, so the server goes before the
  // folder.
  testsupport::TestCertificates certs = testsupport::make_test_certificates(dir.path());
  testsupport::StallingServer bad{certs.server_cert, certs.server_key};
  fs::path downloads = dir / "downloads";

  void SetUp() override {
    ASSERT_TRUE(limits_set);
    fs::create_directories(downloads);
  }
  transfer::Request request(const std::string& path) const { return {bad.origin() + path, {}, certs.ca.string()}; }
  std::size_t files() const { return std::distance(fs::directory_iterator(downloads), fs::directory_iterator()); }
};

TEST_F(TransferLimits, ATextReplyIsCappedAndAStallFails) {
  auto manifest = transfer::get_text(request("/huge-chunked"), 1u << 20);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), "request failed: response body larger than 1 MiB (body size limit)");
  auto silent = transfer::get_text(request("/silent"), 1u << 20);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "request failed: less than 1 KiB transferred in " + testsupport::stall_text() + " (stall limit)");
  auto ok = transfer::get_text(request("/fine"), 1u << 20);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "ok");
}

TEST_F(TransferLimits, ADownloadIsBoundedByTimeOnlyAndAStalledOneLeavesNothing) {
  auto whole = transfer::download_to_temp(request("/huge-chunked"), downloads, "package-", nullptr);
  ASSERT_TRUE(whole) << whole.error();
  // 65 MiB arrive whole from the path that get_text gives up on at 1 MiB. The file is then removed
  // so that files() counts only what the two failing downloads leave.
  EXPECT_EQ(fs::file_size(*whole), 65u << 20);
  fs::remove(*whole);

  auto half = transfer::download_to_temp(request("/half"), downloads, "package-", nullptr);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error(), "request failed: less than 1 KiB transferred in " + testsupport::stall_text() + " (stall limit)");
  auto endless = transfer::download_to_temp(request("/endless"), downloads, "package-", nullptr);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "request failed: request not completed within " + testsupport::request_text() + " (request limit)");
  EXPECT_EQ(files(), 0u);
}

}  // namespace
