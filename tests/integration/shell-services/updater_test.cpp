// The self-update service against a release manifest and a package served over TLS from the
// test process, with minisign keys and signatures made here with libsodium and by the minisign
// tool, Debian packages built by dpkg-deb, and a stand-in for the privilege prompt that
// records what it was asked to run and the bytes of the package it was handed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "install.hpp"
#include "platform/settings.hpp"
#include "loopback_server.hpp"
#include "runtime/app_handle.hpp"
#include "shell/services/updater.hpp"
#include "platform/limits.hpp"
#include "private_home.hpp"
#include "slowdown.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using shell::services::UpdaterService;
using util::Json;

using servicetest::slurp;

// A minisign key pair and the files minisign writes for it.
struct Signer {
  // Key id that goes into both the public key line and the signature line. It is random, so two
  // signers practically never share one; a test that wants a matching or a differing id passes it
  // through `claimed_id`.
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  // `sodium_init` returns 1 when the library is already initialised, which is normal from the
  // second signer on, so only a negative result is a failure. It has to come before the key pair
  // and the random id are drawn.
  Signer() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  // The explicit length keeps zero bytes, which keys, ids and signatures may well contain;
  // building the string from the pointer alone would stop at the first one.
  static std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

  // Signs exactly the bytes it is given and returns the raw 64-byte signature. Whether those bytes
  // are the data or its hash is decided in `signature`.
  std::string sign(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return bytes(sig.data(), sig.size());
  }

  // The configuration's form: the Base64 text of the public key file.
  std::string public_key() const {
    // The binary part is 2 + 8 + 32 = 42 bytes, which makes 56 Base64 characters without padding.
    // The "Ed" here stays the same whichever algorithm the signatures name.
    const std::string line = util::base64::encode("Ed" + bytes(id.data(), id.size()) + bytes(pk.data(), pk.size()));
    // The whole two-line file is encoded again, so the key itself ends up in Base64 twice.
    return util::base64::encode("untrusted comment: minisign public key\n" + line + "\n");
  }

  // The defaults give a signature that verifies. The other values make the file disagree with what
  // was really signed, one part at a time, so a test can break a single check and leave the rest
  // valid.
  struct Options {
    // "ED" signs the hash of the data; any other value signs the data itself. So "Ed" gives a
    // valid legacy signature, while "EX" gives one that is refused for its name.
    std::string algorithm = "ED";
    std::optional<std::array<unsigned char, 8>> claimed_id;  // the key id written in the file
    std::string signed_comment = "timestamp:1766300000\tfile:tavrinco.deb";
    std::optional<std::string> written_comment;  // the trusted comment written in the file
  };

  // The manifest's form: the Base64 text of the signature file.
  std::string signature(std::string_view data, const Options& o) const {
    // Starts as the data itself, the legacy form, and is replaced by its 64-byte BLAKE2b hash for
    // "ED".
    std::string message(data);
    if (o.algorithm == "ED") {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message = bytes(hash.data(), hash.size());
    }
    const std::string sig = sign(message);
    // Changes only the id written in the file; the signing below still uses this signer's secret
    // key. With another signer's id the file passes the comparison of key ids and fails at the
    // signature itself.
    const auto written_id = o.claimed_id.value_or(id);
    // The second signature covers the 64 bytes of the first followed by the trusted comment. A
    // `written_comment` that differs from `signed_comment` therefore breaks this one and leaves
    // the package signature valid.
    const std::string global = sign(sig + o.signed_comment);
    // Four lines: an untrusted comment, the algorithm with id and signature (2 + 8 + 64 = 74
    // bytes), the trusted comment, and the second signature. As with the public key, the file as a
    // whole is then encoded once more.
    return util::base64::encode("untrusted comment: signature from minisign secret key\n" +
                                util::base64::encode(o.algorithm + bytes(written_id.data(), written_id.size()) + sig) +
                                "\ntrusted comment: " + o.written_comment.value_or(o.signed_comment) + "\n" +
                                util::base64::encode(global) + "\n");
  }
};

// The version the program under test claims to run. It is separate from the version in dpkg's
// record, which `installed_version` sets, so a test can make the two differ.
const config::SemanticVersion current{0, 5, 1, "", ""};

// The package tool's limit, short enough for a quick test and far above what the stand-in
// takes on a loaded machine. The limits are read once, at their first use in the program.
constexpr auto install_limit = std::chrono::milliseconds(4000 * testsupport::kSlowdown);
// Evaluated while the globals are initialised, ahead of the test bodies, so the variable is in
// place before a test makes the service read its limits. The result is kept because a failure
// cannot be asserted here; the test of the unanswered prompt asserts it.
const bool install_limit_set = [] {
  // Limits already given in the environment are kept and this one is added after a comma: "a=1"
  // becomes "a=1,install=4000" when the slowdown factor is 1. An unset or empty variable gets no
  // leading comma.
  const char* before = getenv("TAVRINCO_TEST_LIMITS_MS");
  const std::string text = (before != nullptr && *before != '\0' ? std::string(before) + "," : std::string()) +
                           "install=" + std::to_string(install_limit.count());
  return setenv("TAVRINCO_TEST_LIMITS_MS", text.c_str(), 1) == 0;
}();

// Replaces the whole content, so tests can call it repeatedly on the same file, as they do with
// the recorded exit status. The parent folder must exist already.
void write_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A Debian package built by dpkg-deb with this control data and a payload large enough to
// report progress on the way.
std::string debian_package(const fs::path& work, const std::string& name, const std::string& version,
                           const std::string& architecture, const std::string& depends = "") {
  // Static, so each call in the process gets a folder of its own even when a test builds several
  // packages under the same `work`: "deb-1", then "deb-2", and so on.
  static int count = 0;
  const fs::path dir = work / ("deb-" + std::to_string(++count));
  fs::create_directories(dir / "DEBIAN");
  fs::create_directories(dir / "usr/share/tavrinco");
  // `create_directories` follows the umask, and dpkg-deb refuses a control folder whose mode is
  // not between 0755 and 0775. Setting the modes makes the build independent of the user's umask.
  for (const auto& d : {dir, dir / "DEBIAN", dir / "usr", dir / "usr/share", dir / "usr/share/tavrinco"})
    fs::permissions(d, fs::perms(0755));
  // The Depends field is left out altogether when `depends` is empty. Each line, the last
  // included, ends with a newline, which dpkg-deb requires of a control file.
  write_file(dir / "DEBIAN/control", "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + architecture +
                                         "\nMaintainer: Test <test@example.org>\nDescription: test package\n" +
                                         (depends.empty() ? "" : "Depends: " + depends + "\n"));
  write_file(dir / "usr/share/tavrinco/payload", std::string(300000, 'p'));
  // Lies beside the folder, not in it ("deb-1" gives "deb-1.deb"), so the package does not become
  // part of its own content.
  const fs::path out = dir.string() + ".deb";
  // `--root-owner-group` records root as the owner without the test running as root. `-Znone`
  // switches compression off; the payload of one repeated letter would otherwise shrink to almost
  // nothing and the download would be too small to report progress on the way.
  const auto built = testsupport::run_tool({"dpkg-deb", "--root-owner-group", "-Znone", "--build", dir.string(), out.string()});
  EXPECT_EQ(built.status, 0) << built.output;
  return slurp(out);
}

// A minisign key pair made by the minisign tool, and its signatures.
struct MinisignTool {
  // Holds the key pair and also the scratch files of `signature_file`, so two tools need two
  // folders.
  fs::path folder;
  // `-W` makes a secret key without a password, so neither this call nor the later signing stops
  // to ask for one.
  explicit MinisignTool(fs::path where) : folder(std::move(where)) {
    fs::create_directories(folder);
    const auto made = testsupport::run_tool({"minisign", "-G", "-W", "-p", (folder / "key.pub").string(), "-s",
                                             (folder / "key.sec").string()});
    EXPECT_EQ(made.status, 0) << made.output;
  }
  // Encoded once here, because the file minisign wrote already holds its key line in Base64. The
  // result has the same form as that of `Signer::public_key`.
  std::string public_key() const { return util::base64::encode(slurp(folder / "key.pub")); }
  // The signature file of `data`, as the text minisign wrote.
  std::string signature_file(std::string_view data, bool legacy = false) const {
    // Each call overwrites the same scratch files; the signature is read back and returned as text
    // before another call can replace it.
    write_file(folder / "signed", data);
    // `-t` fixes the trusted comment. The test that tampers with it searches for this exact text,
    // so the two must be changed together.
    std::vector<std::string> argv{"minisign", "-S", "-s", (folder / "key.sec").string(), "-m", (folder / "signed").string(),
                                  "-x", (folder / "signed.minisig").string(), "-t", "tavrinco 0.6.0"};
    // The legacy form signs the data itself instead of its hash.
    if (legacy) argv.push_back("-l");
    const auto signed_ = testsupport::run_tool(argv);
    EXPECT_EQ(signed_.status, 0) << signed_.output;
    return slurp(folder / "signed.minisig");
  }
  std::string signature(std::string_view data, bool legacy = false) const {
    return util::base64::encode(signature_file(data, legacy));
  }
};

// What `call` returns for a successful install: its own "ok " prefix and the reply's JSON, naming
// the package and the version installed.
const std::string installed_reply = "ok {\"name\":\"tavrinco\",\"version\":\"0.6.0\"}";

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "work");
    package = debian_package(tmp / "work", "tavrinco", "0.6.0", "amd64");
    // The installed program and dpkg's record of it; the stand-in for the privilege prompt.
    fs::create_directories(tmp / "root/usr/bin");
    write_file(tmp / "root/usr/bin/tavrinco", "the installed program");
    fs::create_directories(tmp / "admin/info");
    fs::create_directories(tmp / "admin/updates");
    // The paths are as dpkg records them, relative to the system's root. With `system.root` at
    // "root" in the temporary folder, "/usr/bin/tavrinco" is the file that `system.program` names,
    // and this is what makes the program count as installed by the package.
    write_file(tmp / "admin/info/tavrinco.list", "/.\n/usr\n/usr/bin\n/usr/bin/tavrinco\n");
    // Matches `current`, so by default the running program and dpkg's record agree.
    installed_version("0.5.1");
    fs::create_directories(tmp / "record");
    write_file(tmp / "record/status", "0");
    // Goes into the script between single quotes, so the temporary folder's path must not contain
    // one.
    const std::string record = (tmp / "record").string();
    // The service appends dpkg's command to this one, so `$3` is the package path after
    // "/usr/bin/dpkg" and "--install". The bytes are copied before the attempt to append, so the
    // record shows what was handed over. The slow branch sleeps two seconds beyond the limit (4000
    // ms gives 6 s), reads the package again, and renames the finished copy so that "late" is
    // complete as soon as it exists.
    write_file(tmp / "standin", "#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" > '" + record + "/argv'\n"
                                "cat \"$3\" > '" + record + "/bytes'\n"
                                "if printf x >> \"$3\" 2>/dev/null; then echo writable; else echo sealed; fi > '" + record + "/write'\n"
                                "echo 'dpkg: error processing archive (--install)'\n"
                                "if [ \"$(cat '" + record + "/status')\" = slow ]; then sleep " +
                                std::to_string(install_limit.count() / 1000 + 2) + "; cat \"$3\" > '" + record + "/late.part'; mv '" +
                                record + "/late.part' '" + record + "/late'; fi\n"
                                "exit $(cat '" + record + "/status')\n");
    // The script is run directly as a program, so it needs the execute permission.
    fs::permissions(tmp / "standin", fs::perms::owner_all);
    // Takes the place of the privilege prompt: it is run with the package tool's command as its
    // arguments, with the rights of the test itself.
    system.elevate = {(tmp / "standin").string()};
    system.root = tmp / "root";
    system.admindir = tmp / "admin";
    system.program = tmp / "root/usr/bin/tavrinco";

    certs = testsupport::make_test_certificates(tmp.path());
    fs::create_directories(tmp / "tmp");
    fs::create_directories(tmp / "cache");
    // Sends the updater's temporary files to a folder that starts empty, which is what lets
    // `temp_files` find leftovers. The variable belongs to the whole process, so these tests
    // cannot run side by side in one process.
    setenv("TMPDIR", (tmp / "tmp").c_str(), 1);
    trusting.update_ca_file = certs.ca.string();
    server = std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str());
    // The handlers run on the server's threads while the test changes the manifest on its own,
    // hence the lock here and in `publish`.
    server->Get("/releases/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard guard(lock);
      res.set_content(manifest, "application/json");
    });
    // The one package path the server knows. Other paths answer 404, which the test of failed
    // downloads relies on.
    server->Get("/dl/tavrinco_0.6.0_amd64.deb", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard guard(lock);
      res.set_content(served, "application/octet-stream");
    });
    // Also starts `thread`, which `TearDown` has to join.
    port = testsupport::serve_on_loopback(*server, thread);
    ASSERT_GT(port, 0) << "cannot bind a loopback port";
    origin = "https://127.0.0.1:" + std::to_string(port);
  }
  // The server has to be stopped first; the join would otherwise wait for a loop that does not
  // end. The `joinable` test covers a set-up that failed before the thread was started.
  void TearDown() override {
    server->stop();
    if (thread.joinable()) thread.join();
    unsetenv("TMPDIR");
  }

  // The URL does not depend on `version`: it leads to whatever `serve` set last, so a test may
  // announce one version and deliver another.
  void publish(const std::string& version, const std::string& signature) {
    Json m = Json::object();
    m["version"] = version;
    // Text beyond ASCII, expected back unchanged as "body" in the reply to a check.
    m["notes"] = "Correcções";
    m["pub_date"] = "2026-12-20T10:00:00Z";
    // The entry for another platform carries a useless signature and URL, so an update succeeds
    // only if the entry for linux-x86_64 is the one picked.
    m["platforms"] = {{"darwin-aarch64", {{"signature", "x"}, {"url", origin + "/dl/other"}}},
                      {"linux-x86_64", {{"signature", signature}, {"url", origin + "/dl/tavrinco_0.6.0_amd64.deb"}}}};
    std::lock_guard guard(lock);
    manifest = m.dump();
  }

  // The updater with the manifest endpoint of the application's settings and the run-time
  // overrides `overrides` (by default: the test CA trusted).
  std::unique_ptr<UpdaterService> service(const std::string& pubkey,
                                          std::optional<platform::Settings> overrides = std::nullopt,
                                          std::string endpoint = "") {
    // An empty `endpoint` stands for the test server's manifest; a caller gives another one to
    // show that it is not used.
    const Json settings = {{"endpoints", {endpoint.empty() ? origin + "/releases/latest.json" : endpoint}},
                           {"pubkey", pubkey}};
    // Sink and pool belong to the fixture and are shared by the updaters a test creates, so their
    // progress events end up in one record.
    auto updater = std::make_unique<UpdaterService>(
        settings, current,
        runtime::AppHandle("rozi.kelmora.tavrinco", sink, pool,
                           runtime::AppHandle::Folders{tmp / "cache", tmp / "data"}, overrides.value_or(trusting)));
    // Done before the updater is handed out, so its operations work on the imitation system. A
    // test that changes `system` does so before it calls `service`.
    updater->set_package_system_for_tests(system);
    return updater;
  }

  // Rewrites the whole record with this package as its single entry; the blank line at the end
  // closes the entry.
  void installed_version(const std::string& version) {
    write_file(tmp / "admin/status", "Package: tavrinco\nStatus: install ok installed\nPriority: optional\n"
                                     "Architecture: amd64\nVersion: " + version +
                                         "\nMaintainer: Test <test@example.org>\nDescription: test package\n\n");
  }

  void serve(const std::string& bytes) {
    std::lock_guard guard(lock);
    served = bytes;
  }

  // What the stand-in was asked to run, one argument a line; empty when it did not run.
  std::string ran() const { return fs::exists(tmp / "record/argv") ? slurp(tmp / "record/argv") : ""; }
  // A package served with a signature, and the error its update ends with (empty: installed).
  struct SignatureCase {
    const char* name;
    std::string signature;
    std::string served;
    std::string error;
  };
  // Takes the array by reference so that its length is deduced. A failed assertion in the inner
  // function returns from that function alone, so the remaining cases still run, and the trace
  // names the case at fault.
  template <std::size_t N>
  void expect_each_installed_only_when_verified(const std::string& key, const SignatureCase (&cases)[N]) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      expect_installed_only_when_verified(key, c.signature, c.served, c.error);
    }
  }
  // Serves `bytes` signed by `signature`, updates, and expects the package installed (`error`
  // empty) or refused with that error before anything ran.
  void expect_installed_only_when_verified(const std::string& key, const std::string& signature,
                                           const std::string& bytes, const std::string& error) {
    // Without this, `ran` would report the previous case's run and a refused package would look as
    // if it had been handed over.
    forget_run();
    serve(bytes);
    publish("0.6.0", signature);
    auto updater = service(key);
    // A download works on the release found by a check, so the check must succeed first. It
    // accepts the manifest even when the signature is bad; the refusal is expected from the next
    // call.
    ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));
    const std::string got = call(*updater, "download_and_install");
    if (error.empty()) {
      EXPECT_EQ(got, installed_reply);
      // Compares with the fixture's `package`, not with `bytes`, so a case that expects success
      // has to serve that package.
      EXPECT_EQ(slurp(tmp / "record/bytes"), package);
    } else {
      // Only the beginning is compared, because some messages go on with details such as a random
      // key id.
      EXPECT_TRUE(got.starts_with("error the update package was refused: " + error)) << got;
      EXPECT_EQ(ran(), "");
    }
    EXPECT_EQ(temp_files(), 0u);
  }

  void forget_run() {
    // Removing a file that does not exist is not an error, so this also works before the first
    // run. The exit status in "status" is kept.
    for (const char* f : {"argv", "bytes", "write"}) fs::remove(tmp / "record" / f);
  }

  // Turns the asynchronous operation into a plain call: the reply may arrive on a pool thread, and
  // the future waits for it. Capturing `got` by reference holds because the function does not go
  // on before the reply is in. There is no time limit, so an operation that does not answer blocks
  // the test.
  static std::string call(UpdaterService& updater, std::string_view operation) {
    std::promise<runtime::Reply> got;
    runtime::ReplyChannel reply([&](runtime::Reply r) { got.set_value(std::move(r)); });
    updater.run(operation, Json::object(), reply);
    const auto r = got.get_future().get();
    return r ? "ok " + r->dump() : "error " + r.error();
  }

  // Counts direct entries only: a downloaded package in its own folder counts as one, whatever the
  // folder holds.
  std::size_t temp_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp / "tmp"), fs::directory_iterator()));
  }

  // Declared first and therefore destroyed last, after the server, the pool and the other members
  // that may still use files in it.
  testsupport::TempDir tmp;
  testsupport::TestCertificates certs;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::string origin;
  platform::Settings trusting;  // the test CA trusted beside the system's
  // Guards `manifest` and `served` against the server's threads. Tests that assign `served`
  // without it do so before their first request.
  std::mutex lock;
  std::string manifest, served;
  std::shared_ptr<runtime::RecordingSink> sink = std::make_shared<runtime::RecordingSink>();
  std::shared_ptr<runtime::TaskPool> pool = std::make_shared<runtime::TaskPool>(2);
  Signer signer;
  std::string package;
  shell::services::PackageSystem system;
};


TEST(UpdaterVersions, SemanticVersionPrecedence) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.5.1", "0.5.1", 0},           {"0.5.1", "0.5.2", -1},        {"0.5.1", "0.6.0", -1},
      {"0.10.0", "0.9.9", 1},          {"1.0.0", "0.99.99", 1},       {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0+build.5", "1.0.0+build.9", 0},
      {"0.5.1-rc.1", "0.5.0", 1},
  };
  for (const auto& c : cases) {
    const auto a = config::parse_semantic_version(c.a), b = config::parse_semantic_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int got = shell::services::compare_versions(*a, *b);
    // Reduces the result to its sign, since only the sign is compared: 7 becomes 1 and -3 becomes
    // -1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // Swapping the operands must turn the sign round, so each row also checks the opposite
    // direction.
    EXPECT_EQ(-((got > 0) - (got < 0)), [&] { const int r = shell::services::compare_versions(*b, *a); return (r > 0) - (r < 0); }())
        << c.b << " vs " << c.a;
  }
}

// 0.5.1-rc.2 is older than the running 0.5.1 because it is a pre-release of it. "v0.4.9" must give
// null and not an error, so a leading "v" is accepted in a manifest's version.
TEST_F(Updater, AReleaseThatIsNotNewerIsNotOffered) {
  auto updater = service(signer.public_key());
  for (const char* version : {"0.5.1", "0.5.0", "0.5.1-rc.2", "v0.4.9"}) {
    publish(version, signer.signature(package, {}));
    EXPECT_EQ(call(*updater, "check"), "ok null") << version;
  }
  // A check that offered nothing leaves no release to download, and so nothing to install either.
  EXPECT_EQ(call(*updater, "download"), "error no update is available: check for one first");
  EXPECT_EQ(call(*updater, "install"), "error no update has been downloaded");
  EXPECT_TRUE(sink->payloads(shell::services::updater_progress_event).empty());
}

// Runs download and install as separate operations, so that the state between them can be
// examined.
TEST_F(Updater, ANewerReleaseIsDownloadedVerifiedAndInstalled) {
  served = package;
  publish("0.6.0", signer.signature(package, {}));
  auto updater = service(signer.public_key());
  EXPECT_EQ(call(*updater, "check"),
            "ok {\"version\":\"0.6.0\",\"currentVersion\":\"0.5.1\",\"date\":\"2026-12-20T10:00:00Z\","
            "\"body\":\"Correcções\"}");
  EXPECT_EQ(call(*updater, "download"), "ok null");
  // The package waits in its temporary folder until the install; the count returns to zero
  // afterwards.
  EXPECT_EQ(temp_files(), 1u);
  const auto progress = sink->payloads(shell::services::updater_progress_event);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["progress"], package.size());
  EXPECT_EQ(progress.back()["total"], package.size());
  // Progress is a running total, not the size of each piece, so it may repeat but not fall.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1]["progress"], progress[i]["progress"]);
  // The downloaded file lies alone in a folder only the user can enter, readable by the user alone.
  const fs::path folder = fs::directory_iterator(tmp / "tmp")->path();
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "package.deb").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A later check does not change which signature the downloaded package is held to.
  publish("0.6.0", signer.signature("another package", {}));
  // This check must succeed, otherwise the updater would not have seen the new signature and the
  // install below would prove nothing about which one it uses.
  ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));

  EXPECT_EQ(call(*updater, "install"), installed_reply);
  // dpkg is handed the sealed copy by a path of this process's own: the verified bytes, which
  // the package tool cannot change either.
  const std::string argv = ran();
  // The descriptor's number is not predictable, so only the path up to it is compared. The process
  // id shows that the descriptor belongs to this process and not to the tool.
  EXPECT_TRUE(argv.starts_with("/usr/bin/dpkg\n--install\n/proc/" + std::to_string(::getpid()) + "/fd/")) << argv;
  // Three lines mean exactly three arguments, so no further option was passed to dpkg.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), '\n'), 3) << argv;
  EXPECT_EQ(slurp(tmp / "record/bytes"), package);
  EXPECT_EQ(slurp(tmp / "record/write"), "sealed\n");
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_FALSE(fs::exists(tmp / "cache/updates"));
  // The package is installed once.
  EXPECT_EQ(call(*updater, "install"), "error no update has been downloaded");
}

TEST_F(Updater, APackageChangedAfterItsDownloadIsRefused) {
  served = package;
  publish("0.6.0", signer.signature(package, {}));
  auto updater = service(signer.public_key());
  ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));
  ASSERT_EQ(call(*updater, "download"), "ok null");
  const fs::path file = fs::directory_iterator(tmp / "tmp")->path() / "package.deb";
  // A well-formed package with the right name, version and architecture, differing by a
  // dependency. The error expected below is about the signature and not about the missing
  // dependency, so the signature is checked first and on the bytes as they are at install time.
  write_file(file, debian_package(tmp / "work", "tavrinco", "0.6.0", "amd64", "evil"));
  EXPECT_EQ(call(*updater, "install"), "error the update package was refused: the signature does not match the package");
  EXPECT_EQ(ran(), "");
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(Updater, APackageIsInstalledOnlyWhenItsSignatureVerifies) {
  Signer other;
  auto claimed = signer.id;
  // Inverts all bits of the first byte, so the id is certain to differ from the signer's.
  claimed[0] ^= 0xFF;
  // Each refused row breaks one thing. "another key" claims the signer's id to get past the
  // comparison of ids, and the tampered legacy package keeps its length, since its first byte "!"
  // is merely replaced by "x".
  const SignatureCase cases[] = {
      {"prehashed", signer.signature(package, {}), package, ""},
      {"legacy", signer.signature(package, {.algorithm = "Ed"}), package, ""},
      {"tampered package", signer.signature(package, {}), package + "!", "the signature does not match the package"},
      {"tampered legacy package", signer.signature(package, {.algorithm = "Ed"}), "x" + package.substr(1),
       "the signature does not match the package"},
      {"another key", other.signature(package, {.claimed_id = signer.id}), package,
       "the signature does not match the package"},
      {"wrong key id", signer.signature(package, {.claimed_id = claimed}), package, "the signature was made with key "},
      {"bad trusted comment", signer.signature(package, {.written_comment = "timestamp:1766300000\tfile:other.deb"}),
       package, "the signature of the trusted comment does not match"},
      {"unknown algorithm", signer.signature(package, {.algorithm = "EX"}), package,
       "invalid signature: unknown signature algorithm"},
      {"not a signature", "bm90IGEgc2lnbmF0dXJl", package, "invalid signature: not a minisign signature file"},
  };
  expect_each_installed_only_when_verified(signer.public_key(), cases);
}

// Signatures made by the minisign tool itself, in both of its forms.
TEST_F(Updater, SignaturesOfTheMinisignToolAreChecked) {
  // Two key pairs with ids of their own. Unlike the same case made with `Signer`, the signature of
  // the other tool is therefore refused by its key id already.
  const MinisignTool tool(tmp / "minisign"), other(tmp / "minisign-other");
  std::string comment_changed = tool.signature_file(package);
  // Both texts are 14 characters long, so only the comment changes and the rest of the file stays
  // as minisign wrote it.
  comment_changed.replace(comment_changed.find("tavrinco 0.6.0"), 14, "tavrinco 9.9.9");
  const SignatureCase cases[] = {
      {"prehashed", tool.signature(package), package, ""},
      {"legacy", tool.signature(package, true), package, ""},
      {"another key", other.signature(package), package, "the signature was made with key "},
      {"tampered package", tool.signature(package), package.substr(0, package.size() - 1) + "q",
       "the signature does not match the package"},
      {"tampered legacy package", tool.signature(package, true), "?" + package.substr(1),
       "the signature does not match the package"},
      {"tampered trusted comment", util::base64::encode(comment_changed), package,
       "the signature of the trusted comment does not match"},
  };
  expect_each_installed_only_when_verified(tool.public_key(), cases);
  // The tool agrees with the prehashed signature of the package that was served.
  write_file(tmp / "minisign/check", package);
  // With `-m` alone, minisign looks for the signature in the file's name plus ".minisig", so this
  // name is required.
  write_file(tmp / "minisign/check.minisig", tool.signature_file(package));
  EXPECT_EQ(testsupport::run_tool({"minisign", "-V", "-q", "-p", (tmp / "minisign/key.pub").string(), "-m",
                                   (tmp / "minisign/check").string()})
                .status,
            0);
}

// What scripts/release publishes is what the service installs.
TEST_F(Updater, TheManifestOfTheReleaseScriptIsInstalled) {
  const MinisignTool tool(tmp / "minisign");
  fs::create_directories(tmp / "release");
  const fs::path deb = tmp / "release/tavrinco_0.6.0_amd64.deb";
  write_file(deb, package);
  // The script gets the package, the URL prefix for the download and the notes as arguments, and
  // the secret key's path through the environment. The quotes in the notes show whether it escapes
  // them properly in the JSON.
  const auto released = testsupport::run_tool({std::string(TAVRINCO_SOURCE_DIR) + "/scripts/release", deb.string(),
                                               origin + "/dl/", "Correcções \"urgentes\""},
                                              {"TAVRINCO_SIGNING_KEY=" + (tmp / "minisign/key.sec").string()});
  ASSERT_EQ(released.status, 0) << released.output;
  {
    std::lock_guard guard(lock);
    // Used just as the script wrote it, without `publish`, so a mismatch between script and
    // service shows up here.
    manifest = slurp(tmp / "release/latest.json");
  }
  serve(package);
  auto updater = service(tool.public_key());
  const std::string checked = call(*updater, "check");
  // The script supplies the date, so the reply is compared up to its beginning and again from the
  // body on.
  EXPECT_TRUE(checked.starts_with("ok {\"version\":\"0.6.0\",\"currentVersion\":\"0.5.1\",\"date\":\""));
  EXPECT_TRUE(checked.ends_with("\"body\":\"Correcções \\\"urgentes\\\"\"}")) << checked;
  EXPECT_EQ(call(*updater, "download_and_install"), installed_reply);
  EXPECT_EQ(slurp(tmp / "record/bytes"), package);
}

// A signed package that is not this program's next version is refused before anything runs.
TEST_F(Updater, APackageThatIsNotOursOrNotNewerIsRefused) {
  // A valid signature is not enough. In "another version" the package is newer than the installed
  // one and is still refused, because the manifest promised 0.6.0. The messages that end in an
  // open bracket continue with details that are not compared.
  const struct {
    const char* name;
    std::string package;
    std::string installed;
    std::string error;
  } cases[] = {
      {"another program", debian_package(tmp / "work", "tavrinco-evil", "0.6.0", "amd64"), "0.5.1",
       "the update package was refused: it is the package tavrinco-evil, not tavrinco"},
      {"another version", debian_package(tmp / "work", "tavrinco", "0.6.1", "amd64"), "0.5.1",
       "the update package was refused: it holds version 0.6.1, not the release's 0.6.0"},
      {"another architecture", debian_package(tmp / "work", "tavrinco", "0.6.0", "i386"), "0.5.1",
       "the update package was refused: it is built for i386, not amd64"},
      {"not newer than the installed one", package, "0.6.0",
       "the update package was refused: version 0.6.0 is not newer than the installed 0.6.0"},
      {"not a Debian package", std::string(1000, 'x'), "0.5.1", "the update package was refused: not a Debian package ("},
      {"a dependency the system lacks", debian_package(tmp / "work", "tavrinco", "0.6.0", "amd64", "tavrinco-no-such-package (>= 1)"),
       "0.5.1", "the update needs packages that are not installed ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_run();
    // Changes dpkg's record alone; the running version stays 0.5.1. That is why the check still
    // offers 0.6.0 in the row where 0.6.0 is already installed, and the refusal comes later.
    installed_version(c.installed);
    serve(c.package);
    // Signed with the configured key over the very bytes served, so the signature cannot be the
    // reason for a refusal.
    publish("0.6.0", signer.signature(c.package, {}));
    auto updater = service(signer.public_key());
    ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));
    const std::string got = call(*updater, "download_and_install");
    EXPECT_TRUE(got.starts_with("error " + c.error)) << got;
    EXPECT_EQ(ran(), "");
    EXPECT_EQ(temp_files(), 0u);
  }
}

TEST_F(Updater, ARefusedPromptOrAFailingPackageToolIsReported) {
  // 126 and 127 are the statuses with which pkexec reports a dismissed prompt and a missing
  // authorisation. Any other failure is taken as the package tool's, shown here by status 1, and
  // its output is quoted.
  const struct {
    const char* status;
    std::string error;
  } cases[] = {
      {"126", "error the update was not installed: the administrator's password prompt was dismissed"},
      {"127", "error the update was not installed: the administrator's authorisation was refused or could not be obtained"},
      {"1", "error the update was not installed: the package tool failed (status 1): dpkg: error processing archive (--install)"},
  };
  serve(package);
  publish("0.6.0", signer.signature(package, {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    forget_run();
    write_file(tmp / "record/status", c.status);
    auto updater = service(signer.public_key());
    ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));
    EXPECT_EQ(call(*updater, "download_and_install"), c.error);
    // The prompt was reached and got the right package, so the error comes from its exit status
    // and not from an earlier refusal.
    EXPECT_EQ(slurp(tmp / "record/bytes"), package);
    EXPECT_EQ(temp_files(), 0u);
  }
  // A prompt left unanswered: the wait ends at the limit; the tool, running with other
  // rights, cannot be stopped and is left to end by itself.
  {
    ASSERT_TRUE(install_limit_set);
    write_file(tmp / "record/status", "slow");
    auto updater = service(signer.public_key());
    ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(*updater, "download_and_install"),
              "error the update was not installed: " + (tmp / "standin").string() + " did not finish within " +
                  platform::limits::duration_text(install_limit) + " (install limit); it goes on by itself");
    // The time includes the download and the verification, so the bound allows ten seconds beyond
    // the limit, scaled for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, install_limit + std::chrono::seconds(10 * testsupport::kSlowdown));
    // The temporary folder is gone while the tool still runs, so what the tool reads next cannot
    // come from there.
    EXPECT_EQ(temp_files(), 0u);
    // What the tool reads after the wait ended is still the verified package.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30 * testsupport::kSlowdown);
         !fs::exists(tmp / "record/late") && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(slurp(tmp / "record/late"), package);
  }
  // No privilege prompt at all.
  system.elevate = {(tmp / "no-such-prompt").string()};
  // Created after the prompt was replaced, so that it works with the missing program.
  auto updater = service(signer.public_key());
  ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));
  EXPECT_EQ(call(*updater, "download_and_install"),
            "error the update was not installed: cannot run " + (tmp / "no-such-prompt").string() +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(temp_files(), 0u);
}

// A build tree or a cmake --install prefix is not what the package installed: it is not
// updated from a package.
TEST_F(Updater, AProgramNotRunFromThePackageIsNotUpdated) {
  serve(package);
  publish("0.6.0", signer.signature(package, {}));
  write_file(tmp / "build-tavrinco", "a program of a build tree");
  // First a program outside the package's files while the list exists, then the right path without
  // a list. The order matters: the second case removes the list, and nothing puts it back.
  for (const auto& [program, list] : {std::pair{tmp / "build-tavrinco", true}, std::pair{tmp / "root/usr/bin/tavrinco", false}}) {
    forget_run();
    system.program = program;
    if (!list) fs::remove(tmp / "admin/info/tavrinco.list");
    auto updater = service(signer.public_key());
    // The release is still offered to such a copy; only the installation is refused.
    ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));
    const std::string got = call(*updater, "download_and_install");
    EXPECT_TRUE(got.starts_with("error this copy of the program (" + program.string() + ") was not installed by the tavrinco package"))
        << got;
    EXPECT_EQ(ran(), "");
    EXPECT_EQ(temp_files(), 0u);
  }
}

TEST_F(Updater, AnEmptyOrMalformedKeyRefusesEveryUpdate) {
  served = package;
  publish("0.6.0", signer.signature(package, {}));
  const struct {
    std::string key;
    std::string error;
  } cases[] = {
      {"", "no update public key is configured"},
      {"!!", "invalid update public key: not Base64"},
      {util::base64::encode("just one line\n"), "invalid update public key: not a minisign public key file"},
  };
  for (const auto& c : cases) {
    auto updater = service(c.key);
    // Checking does not depend on the key. A bad one shows only when the package has to be
    // verified.
    ASSERT_TRUE(call(*updater, "check").starts_with("ok {"));
    EXPECT_EQ(call(*updater, "download_and_install"), "error the update package was refused: " + c.error);
    EXPECT_EQ(ran(), "");
    EXPECT_EQ(temp_files(), 0u);
  }
}

TEST_F(Updater, ManifestAndDownloadFailuresAreReported) {
  // One updater goes through all the failures up to the last, so the cases also show that a failed
  // check does not spoil the next one.
  auto updater = service(signer.public_key());
  {
    std::lock_guard guard(lock);
    manifest = "{\"version\": \"soon\"}";
  }
  EXPECT_EQ(call(*updater, "check"), "error invalid release manifest: version soon is not a semantic version");
  {
    std::lock_guard guard(lock);
    // The version is newer and valid, so the missing platform is the only reason for the error.
    manifest = "{\"version\": \"0.7.0\", \"platforms\": {\"darwin-aarch64\": {\"signature\": \"x\", \"url\": \"y\"}}}";
  }
  EXPECT_EQ(call(*updater, "check"), "error invalid release manifest: no package for linux-x86_64");

  // The package URL answers 404.
  Json m = {{"version", "0.6.0"}, {"platforms", {{"linux-x86_64", {{"signature", "x"}, {"url", origin + "/dl/none"}}}}}};
  {
    std::lock_guard guard(lock);
    manifest = m.dump();
  }
  // The signature "x" is not examined by a check, so the release is offered and the failure below
  // comes from the download alone.
  EXPECT_TRUE(call(*updater, "check").starts_with("ok {"));
  EXPECT_EQ(call(*updater, "download"), "error failed to download the update: request failed with status 404");
  // A failed download removes what it had created in the temporary folder.
  EXPECT_EQ(temp_files(), 0u);

  // A manifest that is not one JSON record, or repeats a key, is refused without quoting it.
  for (const char* text : {"{\"version\": ", "[1]", "{\"version\": \"0.6.0\", \"version\": \"9.0.0\"}"}) {
    {
      std::lock_guard guard(lock);
      manifest = text;
    }
    const std::string got = call(*updater, "check");
    EXPECT_TRUE(got.starts_with("error invalid release manifest: ")) << text << " -> " << got;
    // Matters for the last text, where the repeated key carries this version: the message must not
    // repeat the manifest's content.
    EXPECT_EQ(got.find("9.0.0"), std::string::npos) << got;
  }

  // Without the test CA the server's certificate is not trusted: only the system's store is.
  EXPECT_TRUE(call(*service(signer.public_key(), platform::Settings{}), "check")
                  .starts_with("error failed to fetch the release manifest: request failed: "));
}

TEST_F(Updater, TheEndpointCanBeReplacedForTests) {
  publish("0.6.0", signer.signature(package, {}));
  platform::Settings overrides = trusting;
  overrides.update_endpoint = origin + "/releases/latest.json";
  // The configured endpoint is on port 1, where nothing of the test listens, so the check can
  // succeed only through the override. `overrides` starts as a copy of `trusting`, because the
  // replacement endpoint still needs the test CA.
  auto updater = service(signer.public_key(), overrides, "https://127.0.0.1:1/releases/latest.json");
  EXPECT_TRUE(call(*updater, "check").starts_with("ok {\"version\":\"0.6.0\""));
}

}  // namespace
