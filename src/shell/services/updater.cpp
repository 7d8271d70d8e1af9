/*
 * Finds, fetches and installs a newer Debian package of the program. check reads a JSON manifest
 * and stores a Release when it is newer than current_; download fetches that release into a
 * Package; install takes the Package, seals a copy in memory, verifies its minisign signature and
 * control data, and runs dpkg on it. The steps build on each other, and one that finds nothing
 * from the step before fails with a text. Page calls go through post, which runs the step as a
 * task and sends its result, so release_, package_ and next_id_ are touched under lock_.
 */
#include "shell/services/updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "shell/router.hpp"
#include "shell/services/operations.hpp"
#include "shell/services/upload.hpp"
#include "platform/limits.hpp"
#include "util/json.hpp"
#include "util/os_error.hpp"

namespace shell::services {

namespace fs = std::filesystem;
using util::Json;

namespace {

// 1 MiB (1048576 bytes), the limit check sets when it fetches the manifest.
constexpr std::size_t manifest_limit = 1u << 20;

// Splits a pre-release at its dots: "rc.1" gives "rc" and "1". Empty text gives no identifier at
// all, while "a..b" gives an empty one in the middle. The views point into `text`, which has to
// outlive them.
std::vector<std::string_view> split_identifiers(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    // At the last identifier `dot` is npos, which as a length means the rest of the text.
    out.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders two pre-release identifiers as Semantic Versioning does; returns -1, 0 or 1.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // No leading zeros: the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Decodes standard Base64 with line breaks allowed inside it. `what` names the input in the error
// text.
std::expected<std::string, std::string> base64_decode(std::string_view text, std::string_view what) {
  // Decoded data is shorter than its Base64 text, so the text's own length is room enough; the
  // real length is set afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // The null end pointer makes libsodium fail on text left over after the Base64 data, so trailing
  // characters are not passed over.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected("invalid " + std::string(what) + ": not Base64");
  out.resize(length);
  return out;
}

// Splits at "\n", takes off a "\r" before it and drops empty lines, so a final line break does not
// change the count that the minisign readers test. The views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the key id as a little-endian 64-bit number.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // From the last byte to the first: the bytes 01 02 03 04 05 06 07 08 become "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 0xF]);
  }
  return out;
}

bool ensure_sodium() {
  // A static local runs sodium_init once, even with several threads here at the same time. Its
  // result 1 means that the library was ready before, so only a negative one is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}


extern "C" char** environ;

// The package's name for dpkg: install compares it with the name in the download, and the queries
// ask dpkg for it.
constexpr std::string_view package_name = "tavrinco";
constexpr std::size_t tool_output_limit = 8 * 1024;
// The limit for each tool that just answers a question; the installation itself has a limit of its
// own.
constexpr std::chrono::seconds query_limit{60};

// What a tool run left: its exit status (-1 when a signal ended it) and the end of its output.
struct ToolRun {
  int status = -1;
  std::string output;
};

// The last non-empty line of a tool's output, for an error text.
std::string last_line(std::string_view output) {
  // Trailing line breaks and blanks go first, or the last line would be an empty one.
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
    output.remove_suffix(1);
  const auto newline = output.find_last_of('\n');
  return std::string(newline == std::string_view::npos ? output : output.substr(newline + 1));
}

// Runs argv[0] (an absolute path) with argv, no shell in between, standard input from
// /dev/null, standard output and error collected (the last 8 KiB kept), no descriptor of this
// process but those three, and the C locale, whose texts the callers read. After `limit` a
// killable tool is killed; one that runs with other rights (the privilege prompt's) cannot be,
// and is left to end by itself, reaped by a thread of its own that keeps `held` (what the tool
// may still read) until then.
std::expected<ToolRun, std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                            bool killable, std::shared_ptr<const void> held = nullptr) {
  // Close-on-exec keeps the pipe out of other programs that this process may start at the same
  // moment.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("cannot run " + argv[0] + ": " + util::os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child. The pipe has to be copied to 1 and 2 before
  // everything from 3 up is closed, since the pipe's own descriptor is normally among those.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  // posix_spawn wants char pointers; they point into `argv`, which lives until the call is over.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Both variables are left out before LC_ALL=C is added: with two LC_ALL entries the tool might
    // find the old one first.
    if (!entry.starts_with("LC_ALL=") && !entry.starts_with("LANGUAGE=")) env_text.emplace_back(entry);
  }
  env_text.emplace_back("LC_ALL=C");
  std::vector<char*> env;
  // Pointers are taken once env_text is complete, because a string added later could move the ones
  // before it.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself, so the text below is made from `spawned` and not from errno.
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected("cannot run " + argv[0] + ": " + util::os_error_text(spawned));
  }
  // The child has not been waited for yet, so its pid cannot belong to another process here. The
  // descriptor becomes readable when the tool ends and wakes the poll below; it is -1 where the
  // kernel lacks the call.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A steady clock, so a change of the system time neither shortens nor extends the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ToolRun run;
  bool open_output = true, ended = false;
  auto read_some = [&] {
    char buffer[4096];
    // One read for each time poll reports data, so a silent tool cannot block this loop past its
    // limit.
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
      // Drops the oldest bytes: 8000 kept and 4096 new make 12096, so the first 3904 go and 8192
      // stay.
      if (run.output.size() > tool_output_limit) run.output.erase(0, run.output.size() - tool_output_limit);
    } else if (n == 0 || errno != EINTR) {
      open_output = false;
    }
  };
  while (!ended) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a poll of zero repeated in a
    // tight loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll passes over a descriptor of -1. A pipe that has ended would otherwise be reported in
    // each round and keep the loop spinning while the tool still runs.
    pollfd fds[2] = {{open_output ? pipe_fds[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd (kernels before 5.3) the end is seen by polling now and then.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), pidfd < 0 ? 100 : 60'000));
    // An interrupted poll goes on with the round: revents start at zero, so nothing is read and
    // only the tool's end is tested.
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    if (open_output && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) read_some();
    int status = 0;
    // Asked in each round without blocking, whatever woke the poll. This also reaps the tool,
    // after which its pid must not be used again.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  // What the tool wrote before it ended; a process it left behind may hold the pipe open, so
  // only what is there already.
  while (ended && open_output) {
    pollfd output{pipe_fds[0], POLLIN, 0};
    // With a timeout of zero, poll answers at once, so an empty pipe that somebody still holds
    // open ends the loop.
    if (::poll(&output, 1, 0) <= 0) break;
    read_some();
  }
  ::close(pipe_fds[0]);
  if (pidfd >= 0) ::close(pidfd);
  // Still running at the limit, so it has not been reaped and `pid` still names the tool.
  if (!ended) {
    const std::string text = platform::limits::duration_text(limit);
    // SIGKILL cannot be caught, so the waitpid after it ends soon and leaves no zombie.
    if (killable) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(argv[0] + " did not finish within " + text);
    }
    // The thread owns `held` through its capture and frees it after waitpid returns. Detached, it
    // lets the caller get its error now while the tool works on.
    std::thread([pid, held = std::move(held)] { ::waitpid(pid, nullptr, 0); }).detach();
    return std::unexpected(argv[0] + " did not finish within " + text + " (install limit); it goes on by itself");
  }
  return run;
}

// A tool that only reads: its output when it exits with status 0.
std::expected<std::string, std::string> query(const std::vector<std::string>& argv) {
  auto run = run_tool(argv, query_limit, true);
  if (!run) return std::unexpected(run.error());
  if (run->status != 0)
    return std::unexpected(argv[0] + " failed (status " + std::to_string(run->status) + "): " + last_line(run->output));
  return std::move(run->output);
}

// The fields of a control paragraph ("Name: value", continuation lines joined by a blank).
std::vector<std::pair<std::string, std::string>> control_fields(std::string_view text) {
  // "Depends: a," followed by " b" gives one field Depends with the value "a, b". Fields stay in
  // their order, and a line without a colon is skipped.
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves on before the line is examined, so each `continue` below still makes progress.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    // A continuation line belongs to the field before it; one at the very start has none and is
    // read like an ordinary line.
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      out.back().second += " " + std::string(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

// The first field of that exact name. A missing field and an empty one both give empty text, which
// install's comparisons refuse for the name, version and architecture.
std::string field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return {};
}

// The downloaded bytes, copied into an in-memory file and sealed: from here on nobody, this
// process included, can change, grow or shrink them, and the path /proc/<pid>/fd/<n> names
// this file for as long as this process keeps it open.
class SealedCopy {
 public:
  // Copies the file behind `source` from its start. On any error the half-made copy goes out of
  // scope and its destructor closes the memory file.
  static std::expected<SealedCopy, std::string> of(int source) {
    SealedCopy copy;
    // Sealing has to be allowed at creation; without MFD_ALLOW_SEALING the fcntl below would fail.
    copy.fd_ = ::memfd_create("tavrinco-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy.fd_ < 0) return std::unexpected("cannot hold the package: " + util::os_error_text(errno));
    std::vector<char> buffer(1 << 16);
    for (off_t offset = 0;;) {
      // Reads at an explicit offset. The descriptor shares its file position with the duplicate
      // that download wrote through, so a plain read would start at the end and find nothing.
      const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("cannot read the downloaded package: " + util::os_error_text(errno));
      if (n == 0) break;
      // write may take fewer bytes than it is given, so the rest of the block is written in
      // further rounds.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(copy.fd_, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected("cannot hold the package: " + util::os_error_text(errno));
        done += w;
      }
      offset += n;
      copy.size_ += static_cast<std::size_t>(n);
    }
    // Set after the last write. F_SEAL_SEAL also forbids changes to the set of seals.
    if (::fcntl(copy.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
      return std::unexpected("cannot seal the package: " + util::os_error_text(errno));
    // mmap refuses a length of zero, so an empty package stays unmapped and bytes() gives empty
    // text.
    if (copy.size_ > 0) {
      void* mapped = ::mmap(nullptr, copy.size_, PROT_READ, MAP_PRIVATE, copy.fd_, 0);
      if (mapped == MAP_FAILED) return std::unexpected("cannot read the package: " + util::os_error_text(errno));
      copy.data_ = static_cast<const char*>(mapped);
    }
    return copy;
  }
  // The source is left with -1 and a null pointer, so its destructor neither closes nor unmaps
  // what has moved.
  SealedCopy(SealedCopy&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  SealedCopy& operator=(SealedCopy&&) = delete;
  ~SealedCopy() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A view of the mapping, good for as long as this object lives.
  std::string_view bytes() const { return {data_ == nullptr ? "" : data_, size_}; }
  // Spelled with this process's pid: in the tool "/proc/self" would mean the tool itself, whose
  // descriptors from 3 up were closed at its start.
  std::string path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

 private:
  SealedCopy() = default;
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Compares device and inode, not names, so two paths to one file match through links. stat follows
// links, and a path that cannot be read counts as different.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Puts the parts back together, as in "1.4.0-rc.1+5"; the marks for pre-release and build appear
// only when that part is there.
std::string version_text(const config::SemanticVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) out += "-" + v.pre_release;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace

// The architecture in dpkg's own names, to be compared with the package's Architecture field.
std::string_view debian_architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// Semantic Versioning order as -1, 0 or 1. The build part is not looked at, so 1.4.0+1 and 1.4.0+2
// are equal and check offers no update between them.
int compare_versions(const config::SemanticVersion& a, const config::SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Both empty means the same release. If one is empty it wins: 1.4.0 is newer than 1.4.0-rc.1.
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // a release is newer than its pre-releases
  }
  const auto ia = split_identifiers(a.pre_release), ib = split_identifiers(b.pre_release);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i)
    if (const int c = compare_identifier(ia[i], ib[i]); c != 0) return c;
  // All shared identifiers are equal, so the longer list is newer: rc.1 comes after rc.
  if (ia.size() == ib.size()) return 0;
  return ia.size() < ib.size() ? -1 : 1;
}

namespace minisign {

// The setting is the Base64 of a whole minisign key file, whose second line is Base64 again, so
// two decodings lead to the key.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file) {
  if (base64_file.empty()) return std::unexpected(std::string("no update public key is configured"));
  auto file = base64_decode(base64_file, "update public key");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("invalid update public key: not a minisign public key file"));
  auto key = base64_decode(lines[1], "update public key");
  if (!key) return std::unexpected(key.error());
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, copied below from
  // offsets 2 and 10.
  if (key->size() != 42 || key->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("invalid update public key: not an Ed25519 minisign key"));
  PublicKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.key.begin());
  return out;
}

// Succeeds when two signatures hold: the one over the data, and the one over the first signature
// together with its comment. `key` has to come from read_public_key.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view data, std::string_view base64_signature) {
  if (!ensure_sodium()) return std::unexpected(std::string("cannot start the signature library"));
  auto file = base64_decode(base64_signature, "signature");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  // Four lines: a comment that no signature covers, the signature, a comment that is signed, and
  // the second signature over that comment.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("invalid signature: not a minisign signature file"));
  auto signature = base64_decode(lines[1], "signature");
  if (!signature) return std::unexpected(signature.error());
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature, which starts at
  // offset 10. The copies below rely on this length.
  if (signature->size() != 74) return std::unexpected(std::string("invalid signature: wrong length"));
  const std::string algorithm = signature->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed")
    return std::unexpected(std::string("invalid signature: unknown signature algorithm"));
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(signature->begin() + 2, 8, key_id.begin());
  // Tested ahead of the signature, so that a package signed with another key gets a text naming
  // both ids and not a plain mismatch.
  if (key_id != key.key_id)
    return std::unexpected("the signature was made with key " + hex_id(key_id) + ", not the configured key " +
                           hex_id(key.key_id));
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  std::string message;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself; the check has to run
  // over the same bytes as the signing did.
  if (algorithm == "ED") {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  } else {
    message.assign(data);
  }
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the signature does not match the package"));

  auto global = base64_decode(lines[3], "signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != crypto_sign_BYTES) return std::unexpected(std::string("invalid signature: wrong length"));
  // The second signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this one signature.
  std::string signed_comment(signature->substr(10, 64));
  signed_comment.append(lines[2].substr(trusted_prefix.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the signature of the trusted comment does not match"));
  return {};
}

}  // namespace minisign

// Wrong or missing settings are not reported here. They leave endpoint_ or pubkey_ empty, and
// check or install refuses later with a text.
UpdaterService::UpdaterService(const Json& settings, config::SemanticVersion current, runtime::AppHandle app)
    : current_(std::move(current)), app_(std::move(app)) {
  if (settings.is_object()) {
    // The first endpoint counts; further entries of the list are not read.
    if (auto it = settings.find("endpoints"); it != settings.end() && it->is_array() && !it->empty() &&
                                              it->front().is_string())
      endpoint_ = it->front().get<std::string>();
    if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string()) pubkey_ = it->get<std::string>();
  }
  // Comes last, so the application's own setting wins over the configured endpoint.
  if (const auto& override_endpoint = app_.settings().update_endpoint) endpoint_ = *override_endpoint;
}

UpdaterService::~UpdaterService() = default;

// Takes over the folder and the open descriptor, and keeps the release this file was fetched for,
// so a later check cannot change what install compares it with.
UpdaterService::Package::Package(fs::path folder_, int fd_, Release release_)
    : folder(std::move(folder_)), fd(fd_), release(std::move(release_)) {}

UpdaterService::Package::~Package() {
  if (fd >= 0) ::close(fd);
  std::error_code ignored;
  // Removes the folder with the file in it. An error has nobody to go to in a destructor and is
  // dropped.
  fs::remove_all(folder, ignored);
}

// Asks the endpoint for the newest release and answers null when there is nothing newer. A failed
// fetch or an invalid manifest returns early and leaves an earlier release_ as it was.
runtime::Reply UpdaterService::check() {
  if (endpoint_.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  auto text = transfer::get_text({endpoint_, {{"Accept", "application/json"}}, app_.settings().update_ca_file.value_or("")},
                                 manifest_limit);
  if (!text) return std::unexpected("failed to fetch the release manifest: " + text.error());
  auto invalid = [](const std::string& why) -> runtime::Reply {
    return std::unexpected("invalid release manifest: " + why);
  };
  const auto read = util::json::read_strict(*text);
  if (!read || !read->is_object()) return invalid("not a JSON record");
  const Json& manifest = *read;
  // The text of a manifest field; a missing field and one of another type both give no value.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto manifest_version = text_of("version");
  if (!manifest_version) return invalid("missing version");
  std::string_view bare = *manifest_version;
  // "v1.4.0" is read as "1.4.0". The bare form is also what is stored and what the package's
  // Version must equal later.
  if (bare.starts_with('v')) bare.remove_prefix(1);
  const auto version = config::parse_semantic_version(bare);
  if (!version) return invalid("version " + *manifest_version + " is not a semantic version");
  // An equal or older release clears release_, so a download after this answer cannot fetch a
  // release found earlier.
  if (compare_versions(*version, current_) <= 0) {
    std::lock_guard guard(lock_);
    release_.reset();
    return Json(nullptr);
  }
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(updater_platform))
    return invalid("no package for " + std::string(updater_platform));
  const Json& entry = (*platforms)[std::string(updater_platform)];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return invalid("the package of " + std::string(updater_platform) + " lacks its url or signature");
  {
    // Stored once the whole entry has been tested. The lock covers the assignment and not the
    // network transfer above.
    std::lock_guard guard(lock_);
    release_ = Release{std::string(bare), entry["url"].get<std::string>(), entry["signature"].get<std::string>()};
  }
  Json out = Json::object();
  out["version"] = std::string(bare);
  out["currentVersion"] = version_text(current_);
  // Date and notes are optional and come out as null when the manifest has no text for them.
  out["date"] = text_of("pub_date") ? Json(*text_of("pub_date")) : Json(nullptr);
  out["body"] = text_of("notes") ? Json(*text_of("notes")) : Json(nullptr);
  return out;
}

// Fetches the release that check stored and keeps it for install. package_ is replaced after
// complete success, so a failed download leaves an earlier package in place.
runtime::Reply UpdaterService::download() {
  std::optional<Release> release;
  std::int64_t id = 0;
  {
    std::lock_guard guard(lock_);
    // Works on a copy, so a check that runs during the transfer cannot change the address or the
    // signature halfway. The id in the progress events tells one download from another.
    release = release_;
    id = next_id_++;
  }
  if (!release) return std::unexpected(std::string("no update is available: check for one first"));
  transfer::Progress progress = [this, id](std::uint64_t done, std::optional<std::uint64_t> total) {
    Json event = Json::object();
    event["id"] = id;
    event["progress"] = done;
    // Null when the size of the transfer is not known.
    event["total"] = total ? Json(*total) : Json(nullptr);
    app_.emit(updater_progress_event, event);
  };
  // A folder only the user can enter, and in it a new file only the user can read, created
  // here and kept open: what is verified and installed later is read through this descriptor,
  // never by the file's name again.
  std::string folder_name = (fs::temp_directory_path() / "tavrinco-update-XXXXXX").string();
  // mkdtemp replaces the X characters in folder_name itself, so the real name is read from there
  // afterwards.
  if (::mkdtemp(folder_name.data()) == nullptr)
    return std::unexpected("failed to download the update: cannot create a private folder: " + util::os_error_text(errno));
  const fs::path folder(folder_name);
  const fs::path file = folder / "package.deb";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return std::unexpected("failed to download the update: cannot create the package file: " + util::os_error_text(error));
  }
  // From here on Package owns the folder and the descriptor, and each error return below removes
  // both.
  auto package = std::make_unique<Package>(folder, fd, *release);
  // The stream gets a duplicate, because fclose closes the descriptor it was opened on, while `fd`
  // has to stay open for install.
  const int writer = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::FILE* out = writer < 0 ? nullptr : ::fdopen(writer, "wb");
  if (out == nullptr) {
    if (writer >= 0) ::close(writer);
    return std::unexpected("failed to download the update: " + util::os_error_text(errno));
  }
  auto got = transfer::get_to({release->url, {}, app_.settings().update_ca_file.value_or("")}, out, progress);
  // Closed in every case. The stream is buffered, so a full disk may show up only here, and a good
  // transfer with a failed close counts as a failure.
  const bool closed = std::fclose(out) == 0;
  if (got && !closed) got = std::unexpected("failed to write file: " + util::os_error_text(errno));
  if (!got) return std::unexpected("failed to download the update: " + got.error());
  std::lock_guard guard(lock_);
  package_ = std::move(package);
  return Json(nullptr);
}

std::vector<std::string> UpdaterService::dpkg_query(std::vector<std::string> arguments) const {
  std::vector<std::string> argv{"/usr/bin/dpkg-query"};
  // The option is added only for a set database folder; otherwise dpkg-query uses its default.
  if (!system_.admindir.empty()) argv.push_back("--admindir=" + system_.admindir.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Succeeds when the running program is one of the files of the installed package. A failed query,
// such as for a package that is not installed, ends in the same error as no match.
std::expected<void, std::string> UpdaterService::installed_here() const {
  std::error_code ec;
  // Resolved for the error text only; when it is not a link, its own path is shown.
  const fs::path shown = fs::read_symlink(system_.program, ec);
  const std::string program = ec ? system_.program.string() : shown.string();
  // The files dpkg says the package installed; none when it is not installed at all.
  auto files = query(dpkg_query({"--listfiles", std::string(package_name)}));
  if (files)
    for (const auto& line : lines_of(*files))
      if (line.starts_with('/') && same_file(system_.program, system_.root / line.substr(1))) return {};
  return std::unexpected("this copy of the program (" + program + ") was not installed by the " +
                         std::string(package_name) +
                         " package: update it the way it was installed (a new build, or cmake --install); nothing was "
                         "installed");
}

// Each test has to pass before the next one runs, and dpkg changes the system only at the end. The
// signature is verified before any package tool parses the file.
runtime::Reply UpdaterService::install() {
  // Taken out under the lock, so two installs cannot use one package. After a failure too, a new
  // download is needed.
  std::unique_ptr<Package> package;
  {
    std::lock_guard guard(lock_);
    package = std::move(package_);
  }
  if (!package) return std::unexpected(std::string("no update has been downloaded"));
  // Whatever happens below, the downloaded file and its folder go when `package` does.
  if (auto here = installed_here(); !here) return std::unexpected(here.error());

  auto refused = [](const std::string& why) -> runtime::Reply {
    return std::unexpected("the update package was refused: " + why);
  };
  auto key = minisign::read_public_key(pubkey_);
  if (!key) return refused(key.error());
  // The bytes are sealed first and verified after: the ones checked are the ones installed.
  auto copied = SealedCopy::of(package->fd);
  if (!copied) return refused(copied.error());
  // Held by the package tool's run as long as the tool may read it: its path names it by
  // descriptor number, which must not name another file while the tool lives.
  const auto sealed = std::make_shared<const SealedCopy>(std::move(*copied));
  const Release& release = package->release;
  if (auto verified = minisign::verify(*key, sealed->bytes(), release.signature); !verified)
    return refused(verified.error());

  // Its control data, read from the sealed bytes.
  const std::string path = sealed->path();
  // Asked for several fields, dpkg-deb prints them as "Name: value", the form control_fields
  // reads.
  auto control = query({"/usr/bin/dpkg-deb", "--field", path, "Package", "Version", "Architecture", "Depends"});
  if (!control) return refused("not a Debian package (" + control.error() + ")");
  const auto fields = control_fields(*control);
  const std::string name = field(fields, "Package"), version = field(fields, "Version"),
                    architecture = field(fields, "Architecture"), depends = field(fields, "Depends");
  if (name != package_name) return refused("it is the package " + (name.empty() ? "(unnamed)" : name) + ", not " + std::string(package_name));
  // The manifest's version is not covered by the signature, but the package's control data is;
  // requiring both to be equal rules out a signed package of another version under this release.
  if (version != release.version)
    return refused("it holds version " + version + ", not the release's " + release.version);
  if (architecture != debian_architecture())
    return refused("it is built for " + architecture + ", not " + std::string(debian_architecture()));
  // The format has no line break, so the output can go as it is into the comparison below.
  auto installed = query(dpkg_query({"--show", "--showformat=${Version}", std::string(package_name)}));
  if (!installed) return std::unexpected("cannot read the installed version: " + installed.error());
  // dpkg answers by exit status, 0 for yes, so run_tool is used and a non-zero status is read as
  // "not newer". The order here is dpkg's own, against the version installed now, not against
  // current_.
  auto newer = run_tool({"/usr/bin/dpkg", "--compare-versions", version, "gt", *installed}, query_limit, true);
  if (!newer) return std::unexpected(newer.error());
  if (newer->status != 0) return refused("version " + version + " is not newer than the installed " + *installed);
  // dpkg installs no dependency: one that is missing would leave the package unconfigured, so
  // the update waits until the system has them.
  if (!depends.empty()) {
    // A simulation changes nothing. "Inst" and "Remv" lines name what apt would install or remove
    // to satisfy the dependencies; a single one means they are not met now.
    auto plan = run_tool({"/usr/bin/apt-get", "--simulate", "--quiet", "satisfy", depends}, query_limit, true);
    if (!plan) return std::unexpected("cannot check the update's dependencies: " + plan.error());
    std::string missing;
    for (const auto& line : lines_of(plan->output))
      if (line.starts_with("Inst ") || line.starts_with("Remv ")) {
        // "Inst libfoo (1.2)" has its next blank at 11, so 6 characters from offset 5 give
        // "libfoo". Both prefixes are five characters long.
        const auto word = line.substr(5, line.find(' ', 5) - 5);
        missing += (missing.empty() ? "" : " ") + std::string(word);
      }
    if (plan->status != 0 || !missing.empty())
      return std::unexpected("the update needs packages that are not installed (" +
                             (missing.empty() ? depends : missing) +
                             "): install them with the system's package manager, then update again; nothing was installed");
  }

  // The elevating command comes first and gets the dpkg call as its arguments.
  std::vector<std::string> argv = system_.elevate;
  argv.insert(argv.end(), {"/usr/bin/dpkg", "--install", path});
  // Not killable, so passing the limit returns an error while dpkg may still finish. `sealed` goes
  // along so that the path stays valid until then.
  auto ran = run_tool(argv, platform::limits::current().install, false, sealed);
  if (!ran) return std::unexpected("the update was not installed: " + ran.error());
  // 126 and 127 are read as the elevating command's own answers; other non-zero codes are reported
  // as the package tool's.
  if (ran->status == 126)
    return std::unexpected(std::string("the update was not installed: the administrator's password prompt was dismissed"));
  if (ran->status == 127)
    return std::unexpected(
        std::string("the update was not installed: the administrator's authorisation was refused or could not be obtained"));
  if (ran->status != 0)
    return std::unexpected("the update was not installed: the package tool failed (status " +
                           std::to_string(ran->status) + "): " + last_line(ran->output));
  Json out = Json::object();
  out["name"] = std::string(package_name);
  out["version"] = version;
  return out;
}

// The channel is moved out of the caller's hands and the answer is sent from the task. The task
// uses `this`, so the service has to live until it has run.
void UpdaterService::post(runtime::ReplyChannel& reply, runtime::Reply (UpdaterService::*step)()) {
  auto channel = std::make_shared<runtime::ReplyChannel>(std::move(reply));
  app_.tasks().post([this, step, channel] { channel->send((this->*step)()); });
}

// Runs both steps in one task, one after the other. A failed download ends it; otherwise install's
// reply is the answer.
runtime::Reply UpdaterService::download_then_install() {
  auto got = download();
  if (!got) return got;
  return install();
}

// These overloads take the call's form and pass on the step of the same name; their arguments are
// not read.
void UpdaterService::check(const Json&, runtime::ReplyChannel& reply) { post(reply, &UpdaterService::check); }
void UpdaterService::download(const Json&, runtime::ReplyChannel& reply) { post(reply, &UpdaterService::download); }
void UpdaterService::install(const Json&, runtime::ReplyChannel& reply) { post(reply, &UpdaterService::install); }
void UpdaterService::download_and_install(const Json&, runtime::ReplyChannel& reply) {
  post(reply, &UpdaterService::download_then_install);
}

namespace {

using Operation = void (UpdaterService::*)(const Json&, runtime::ReplyChannel&);
// check, download and install are overloaded names, so each cast picks the form that takes a reply
// channel.
constexpr OperationTable<Operation, 4> operations{{
    {"check", static_cast<Operation>(&UpdaterService::check)},
    {"download", static_cast<Operation>(&UpdaterService::download)},
    {"download_and_install", &UpdaterService::download_and_install},
    {"install", static_cast<Operation>(&UpdaterService::install)},
}};
// Stops the build when the rows are out of order.
static_assert(sorted_table(operations));

}  // namespace

void UpdaterService::run(std::string_view operation, const Json& args, runtime::ReplyChannel& reply) {
  // An unknown name fails the reply with a not-found error, so the page gets an answer in that
  // case too.
  if (const auto* entry = find_operation(operations, operation)) return (this->*entry->run)(args, reply);
  reply.fail(not_found(operation_key(updater_service, operation)));
}

void UpdaterService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, updater_service, *this, operations);
}

}  // namespace shell::services
