// Runs against the Secret Service of the session bus (gnome-keyring in scripts/test).
#include "platform/keychain.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "private_keyring.hpp"
#include "slowdown.hpp"
#include "temp_dir.hpp"

namespace {

using platform::keychain::Entry;
using platform::keychain::ErrorKind;

// Exercises keychain entries against a running Secret Service: refused names, the life of a secret
// from absent to deleted, and a locked keyring. Service names carry the process id, so parallel
// runs do not meet each other's secrets. The locked case uses a keyring of its own, which it can
// lock and unlock, and expects its error to differ from that of an absent entry.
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
  // A second account under the same service shows that replacing and deleting touch only the entry
  // they are called on.
  auto other = Entry::create(unique_service(), "preferences");
  ASSERT_TRUE(other.has_value());

  auto missing = entry->get_secret();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NoEntry) << missing.error().message;

  ASSERT_TRUE(entry->set_secret(R"({"username":" ana ","password":"p\u00e1ss"})").has_value());
  ASSERT_TRUE(other->set_secret("{}").has_value());
  // The literal is raw, so its backslash sequence is plain text; it and the blanks around the name
  // must come back unchanged.
  EXPECT_EQ(entry->get_secret().value(), R"({"username":" ana ","password":"p\u00e1ss"})");

  ASSERT_TRUE(entry->set_secret("second").has_value());
  EXPECT_EQ(entry->get_secret().value(), "second");
  EXPECT_EQ(other->get_secret().value(), "{}");

  ASSERT_TRUE(entry->delete_secret().has_value());
  // Deleting twice is reported as an absent entry, not as success.
  auto again = entry->delete_secret();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::NoEntry);
  EXPECT_EQ(entry->get_secret().error().kind, ErrorKind::NoEntry);
  EXPECT_EQ(other->get_secret().value(), "{}");
  ASSERT_TRUE(other->delete_secret().has_value());
}

// A program left running reads its secrets at every run, for months: a read keeps nothing of
// the reply (which holds the secret) once it has returned.
TEST(Keychain, ReadsKeepNoMemory) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's allocator keeps no malloc figures";
  auto entry = Entry::create(unique_service() + ".reads", "credentials");
  ASSERT_TRUE(entry.has_value());
  constexpr std::size_t kSecret = 4096;
  ASSERT_TRUE(entry->set_secret(std::string(kSecret, 's')).has_value());
  const auto read = [&](int times) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(entry->get_secret().value().size(), kSecret);
  };
  read(50);  // the bus connection, the session and GLib's caches are made once
  const std::size_t before = ::mallinfo2().uordblks;
  read(1000);
  const std::size_t after = ::mallinfo2().uordblks;
  ASSERT_TRUE(entry->delete_secret().has_value());
  // A reply kept per read would hold 4 MB here. GLib's own buffers and caches vary by some
  // hundreds of KB with the machine's load.
  EXPECT_LT(after, before + (1 << 20)) << "bytes in use before " << before << ", after " << after;
}

TEST(Keychain, ALockedKeyringIsAnErrorNeverNoEntry) {
  testsupport::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ok());
  const std::string service = unique_service() + ".locked";
  ASSERT_TRUE(keyring.store(service, "credentials", "kept"));
  auto entry = Entry::create(service, "credentials");
  ASSERT_TRUE(entry.has_value());
  // The entry is read once while unlocked, so the failure below can only come from the lock.
  EXPECT_EQ(entry->get_secret().value(), "kept");

  ASSERT_TRUE(keyring.lock());
  // A caller that took "locked" for "absent" might treat a saved secret as lost, so reading and
  // deleting must both report the lock.
  auto read = entry->get_secret();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::Locked);
  EXPECT_EQ(read.error().message, "the keyring is locked");
  auto deleted = entry->delete_secret();
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind, ErrorKind::Locked);
  EXPECT_EQ(deleted.error().message, "the keyring is locked");
  // Another account of the same service is still simply absent.
  EXPECT_EQ(Entry::create(service, "preferences")->get_secret().error().kind, ErrorKind::NoEntry);

  ASSERT_TRUE(keyring.unlock());
  EXPECT_EQ(entry->get_secret().value(), "kept") << "a refused delete removes nothing";
  ASSERT_TRUE(entry->delete_secret().has_value());
  EXPECT_EQ(entry->get_secret().error().kind, ErrorKind::NoEntry);
}

// ---- a keyring that was locked when the session started -------------------------------------

constexpr const char* kStepVariable = "TAVRINCO_KEYCHAIN_TEST_STEP";
constexpr const char* kStepService = "rozi.kelmora.tavrinco.test.session-start";

// The steps run by this program itself inside the session bus of the test below, chosen by
// the variable: "store" keeps an item, "read" prints what reading and deleting it answer.
int run_step(const char* step) {
  auto entry = Entry::create(kStepService, "credentials");
  if (!entry) return 2;
  if (std::string(step) == "store") return entry->set_secret("kept") ? 0 : 3;
  auto read = entry->get_secret();
  auto deleted = entry->delete_secret();
  const auto kind = [](ErrorKind k) {
    return k == ErrorKind::Locked ? "locked" : k == ErrorKind::NoEntry ? "no entry" : "other";
  };
  std::printf("read: %s: %s\n", read ? "ok" : kind(read.error().kind), read ? read->c_str() : read.error().message.c_str());
  std::printf("delete: %s: %s\n", deleted ? "ok" : kind(deleted.error().kind),
              deleted ? "" : deleted.error().message.c_str());
  return 0;
}

// Before the tests: a step, when one is asked for, is all this process does.
const bool step_ran = [] {
  if (const char* step = std::getenv(kStepVariable)) std::exit(run_step(step));
  return false;
}();

// Runs the command, its output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Keychain, AKeyringLockedWhenTheSessionStartsIsAnErrorNeverNoEntry) {
  // A session bus of its own: its daemon is stopped and started again over the keyring file,
  // which it then holds locked, as after a login whose keyring was not unlocked. Every wait is
  // for a state (the daemon gone, the name owned), bounded, never a fixed pause.
  testsupport::TempDir home;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string script = R"sh(
set -u
export XDG_DATA_HOME="$HOME_DIR" XDG_RUNTIME_DIR="$HOME_DIR"
owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}'
}
wait_owner() {
  for try in $(seq 300); do [ -n "$(owner)" ] && return 0; sleep 0.1; done
  echo "no daemon"; exit 1
}
gnome-keyring-daemon --unlock --components=secrets <<<"session-password" >/dev/null
wait_owner
TAVRINCO_KEYCHAIN_TEST_STEP=store "$SELF" || { echo "store failed"; exit 1; }
[ -s "$HOME_DIR/keyrings/login.keyring" ] || { echo "no keyring file"; exit 1; }
pid=$(owner)
kill "$pid"
for try in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { echo "the daemon did not stop"; exit 1; }
gnome-keyring-daemon --components=secrets </dev/null >/dev/null
wait_owner
TAVRINCO_KEYCHAIN_TEST_STEP=read "$SELF"
kill "$(owner)" 2>/dev/null
exit 0
)sh";
  ::setenv("HOME_DIR", home.path().c_str(), 1);
  ::setenv("SELF", self.c_str(), 1);
  const std::string file = (home / "session.sh").string();
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(script.c_str(), out);
    std::fclose(out);
  }
  const auto [output, status] = run("timeout 120 dbus-run-session -- bash " + file + " 2>/dev/null");
  ::unsetenv("HOME_DIR");
  ::unsetenv("SELF");
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output, "read: locked: the keyring is locked\ndelete: locked: the keyring is locked\n");
}

}  // namespace
