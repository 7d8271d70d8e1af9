// A whole update with real packages: two versions of the program built by scripts/package, the
// older one installed by dpkg into a throw-away root, the newer one published over HTTPS with
// a minisign signature and installed over it by the self-update service, with the real dpkg
// in place of the privilege prompt's; the installed program then tells its version.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "install.hpp"
#include "loopback_server.hpp"
#include "runtime/app_handle.hpp"
#include "shell/services/updater.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* older = "0.90.0";
constexpr const char* newer = "0.90.1";

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The package of `version`, built by the packaging script in a folder of this build that the
// next run reuses (so that only what the version changes is compiled again).
fs::path build_package(const std::string& version, const fs::path& out) {
  const fs::path build = fs::path(TAVRINCO_BINARY).parent_path() / "slow-package";
  const auto made = testsupport::run_tool({std::string(TAVRINCO_SOURCE_DIR) + "/scripts/package"},
                                          {"TAVRINCO_PACKAGE_DIR=" + build.string(), "TAVRINCO_VERSION=" + version},
                                          1800);
  EXPECT_EQ(made.status, 0) << made.output;
  const fs::path deb = build / ("tavrinco_" + version + "_amd64.deb");
  fs::copy_file(deb, out, fs::copy_options::overwrite_existing);
  return out;
}

// dpkg as root of its own user namespace when this process is not root, so that it can own
// what it unpacks; installing into `root`, its dependencies left to the machine's own.
std::vector<std::string> dpkg_into(const fs::path& root) {
  std::vector<std::string> argv;
  if (::geteuid() != 0) argv = {"unshare", "--map-root-user", "--"};
  argv.insert(argv.end(), {"dpkg", "--root=" + root.string(), "--force-depends", "--log=/dev/null"});
  return argv;
}

TEST(UpdateWithPackages, TheNewerPackageIsInstalledOverTheOlderAndRuns) {
  testsupport::TempDir tmp;
  const fs::path older_deb = build_package(older, tmp / "older.deb");
  const fs::path newer_deb = build_package(newer, tmp / "newer.deb");

  // The older version, installed as a machine would have it.
  const fs::path root = tmp / "root";
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  write_file(root / "var/lib/dpkg/status", "");
  write_file(root / "var/lib/dpkg/available", "");
  auto argv = dpkg_into(root);
  argv.insert(argv.end(), {"--install", older_deb.string()});
  const auto first = testsupport::run_tool(argv, {}, 300);
  ASSERT_EQ(first.status, 0) << first.output;
  const fs::path program = root / "usr/bin/tavrinco";
  EXPECT_EQ(testsupport::run_tool({program.string(), "--version"}).output, std::string("tavrinco ") + older + "\n");

  // The newer one, signed by the minisign tool and published over HTTPS.
  const auto key = testsupport::run_tool({"minisign", "-G", "-W", "-p", (tmp / "key.pub").string(), "-s",
                                          (tmp / "key.sec").string()});
  ASSERT_EQ(key.status, 0) << key.output;
  const auto signed_ = testsupport::run_tool({"minisign", "-S", "-s", (tmp / "key.sec").string(), "-m",
                                              newer_deb.string(), "-x", (tmp / "newer.minisig").string()});
  ASSERT_EQ(signed_.status, 0) << signed_.output;
  const auto certs = testsupport::make_test_certificates(tmp.path());
  httplib::SSLServer server(certs.server_cert.c_str(), certs.server_key.c_str());
  std::string manifest;
  const std::string package = slurp(newer_deb);
  server.Get("/releases/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  server.Get("/dl/tavrinco.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/vnd.debian.binary-package");
  });
  std::thread serving;
  const int port = testsupport::serve_on_loopback(server, serving);
  ASSERT_GT(port, 0);
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  manifest = Json{{"version", newer},
                  {"notes", "next"},
                  {"pub_date", "2027-01-02T00:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"signature", util::base64::encode(slurp(tmp / "newer.minisig"))}, {"url", origin + "/dl/tavrinco.deb"}}}}}}
                 .dump();

  // The service as the installed older program runs it, with dpkg into the throw-away root in
  // place of the privilege prompt and the system's dpkg.
  // It is called as the prompt would be: /usr/bin/dpkg --install /proc/<pid>/fd/<n>. Root
  // opens that path itself, as the prompt's dpkg does; a process in a user namespace of its own
  // may not open another process's descriptors, so it is handed the file as its input instead.
  const fs::path elevate = tmp / "as-root";
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : dpkg_into(root)) script += " '" + word + "'";
  script += ::geteuid() == 0 ? " \"$2\" \"$3\"\n" : " \"$2\" /dev/stdin < \"$3\"\n";
  write_file(elevate, script);
  fs::permissions(elevate, fs::perms::owner_all);
  platform::Settings settings;
  settings.update_ca_file = certs.ca.string();
  fs::create_directories(tmp / "tmp");
  setenv("TMPDIR", (tmp / "tmp").c_str(), 1);
  auto pool = std::make_shared<runtime::TaskPool>(2);
  {
    shell::services::UpdaterService updater(
        Json{{"endpoints", {origin + "/releases/latest.json"}}, {"pubkey", util::base64::encode(slurp(tmp / "key.pub"))}},
        *config::parse_semantic_version(older),
        runtime::AppHandle("rozi.kelmora.tavrinco", std::make_shared<runtime::RecordingSink>(), pool,
                           runtime::AppHandle::Folders{tmp / "cache", tmp / "data"}, settings));
    updater.set_package_system_for_tests({{elevate.string()}, root, root / "var/lib/dpkg", program});
    auto call = [&](std::string_view operation) {
      std::promise<runtime::Reply> got;
      runtime::ReplyChannel reply([&](runtime::Reply r) { got.set_value(std::move(r)); });
      updater.run(operation, Json::object(), reply);
      const auto r = got.get_future().get();
      return r ? "ok " + r->dump() : "error " + r.error();
    };
    EXPECT_TRUE(call("check").starts_with(std::string("ok {\"version\":\"") + newer + "\"")) << manifest;
    EXPECT_EQ(call("download_and_install"), std::string("ok {\"name\":\"tavrinco\",\"version\":\"") + newer + "\"}");
  }
  unsetenv("TMPDIR");
  server.stop();
  serving.join();

  EXPECT_EQ(testsupport::run_tool({program.string(), "--version"}).output, std::string("tavrinco ") + newer + "\n");
  EXPECT_EQ(testsupport::run_tool({"dpkg-query", "--admindir=" + (root / "var/lib/dpkg").string(), "--show",
                                   "--showformat=${Version} ${Status}", "tavrinco"})
                .output,
            std::string(newer) + " install ok installed");
  EXPECT_TRUE(fs::is_empty(tmp / "tmp"));
}

}  // namespace
