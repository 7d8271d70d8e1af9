// The self-update service. The release manifest at the configured endpoint (for tests the
// environment variable TAVRINCO_UPDATE_ENDPOINT replaces it, and TAVRINCO_UPDATE_CA_FILE
// names a CA trusted beside the system's store) is a record
//   {version, notes, pub_date, platforms: {"linux-x86_64": {signature, url}, ...}}
// where `signature` is the Base64 text of the package's minisign signature file.
//
//   check {}                 -> null when the manifest's version is not newer than the
//                               program's, else {version, currentVersion, date, body}; the
//                               entry of this platform is kept for the calls below
//   download {}              -> null; the package of the checked release is fetched to a
//                               private temporary file, with the event "updater://progress"
//                               {id, progress, total} (bytes so far, whole size or null)
//   install {}               -> {name, version}: the downloaded package is installed. Before
//                               anything is asked for, it is copied into a sealed in-memory
//                               file, its signature is verified against the configured public
//                               key, and its control data must name this program, the checked
//                               version, this architecture and a version newer than the
//                               installed one, with every dependency already met. The system's
//                               package tool then installs it through the privilege prompt
//                               (pkexec /usr/bin/dpkg --install /proc/<pid>/fd/<n>: the sealed
//                               file, which nothing can change or swap). The downloaded file is
//                               removed whatever happens; a refused package leaves the system as
//                               it was. A program that does not run from the installed package
//                               (a build tree, cmake --install) is not updated this way.
//   download_and_install {}  -> both, one after the other
//
// The configured key is the Base64 text of a minisign public key file; an empty key refuses
// every update. The work runs on the task pool; the package tool is held to the install limit.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "runtime/app_handle.hpp"
#include "shell/registry.hpp"

namespace shell::services {

inline constexpr std::string_view updater_service = "updater";
inline constexpr std::string_view updater_progress_event = "updater://progress";
inline constexpr std::string_view updater_platform = "linux-x86_64";

// Semantic-version precedence: negative, zero or positive as a is older than, as old as or
// newer than b. Build metadata does not count.
int compare_versions(const config::SemanticVersion& a, const config::SemanticVersion& b);

namespace minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the Base64 text of a public key file (a comment line, then the key line).
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file);

// Verifies `data` against the Base64 text of a signature file: the key id, the signature
// (prehashed "ED" or legacy "Ed") and the signature of the trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view data, std::string_view base64_signature);

}  // namespace minisign

// Where the installed package lives and how the package tool is reached.
struct PackageSystem {
  // Run in front of the package tool's arguments: the privilege prompt.
  std::vector<std::string> elevate{"/usr/bin/pkexec"};
  // The file system the package's files are installed into, and dpkg's database (empty:
  // dpkg's own).
  std::filesystem::path root = "/";
  std::filesystem::path admindir;
  // The running program.
  std::filesystem::path program = "/proc/self/exe";
};

// The Debian architecture of this build ("amd64" for linux-x86_64).
std::string_view debian_architecture();

class UpdaterService {
 public:
  // `settings`: the "updater" entry of the service settings ({endpoints, pubkey}).
  UpdaterService(const util::Json& settings, config::SemanticVersion current, runtime::AppHandle app);
  ~UpdaterService();
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  // Runs the operation of that name on the task pool; the reply is sent from there.
  void run(std::string_view operation, const util::Json& args, runtime::ReplyChannel& reply);

  void check(const util::Json& args, runtime::ReplyChannel& reply);
  void download(const util::Json& args, runtime::ReplyChannel& reply);
  void download_and_install(const util::Json& args, runtime::ReplyChannel& reply);
  void install(const util::Json& args, runtime::ReplyChannel& reply);

  // Tests: the privilege prompt and package tool replaced by a stand-in, and the package
  // database and the program it checks the installation against.
  void set_package_system_for_tests(PackageSystem system) { system_ = std::move(system); }

  // Gives the registry's "updater" service (registered already) its four operations.
  void register_operations(ServiceRegistry& registry);

 private:
  struct Release {
    std::string version;
    std::string url;
    std::string signature;
  };
  runtime::Reply check();
  runtime::Reply download();
  runtime::Reply install();
  // Runs `step` on the task pool and answers `reply` with its result.
  void post(runtime::ReplyChannel& reply, runtime::Reply (UpdaterService::*step)());
  runtime::Reply download_then_install();

  std::string endpoint_;
  std::string pubkey_;
  config::SemanticVersion current_;
  runtime::AppHandle app_;
  std::mutex lock_;  // the release and the package
  // A downloaded package, in a file of a private folder, still open, and the release it was
  // fetched for. The folder goes with it.
  struct Package {
    Package(std::filesystem::path folder, int fd, Release release);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    std::filesystem::path folder;
    int fd = -1;
    Release release;
  };
  std::expected<void, std::string> installed_here() const;
  // The argument vector of dpkg-query with `arguments`, on the package database in use.
  std::vector<std::string> dpkg_query(std::vector<std::string> arguments) const;
  std::optional<Release> release_;
  std::unique_ptr<Package> package_;
  PackageSystem system_;
  std::int64_t next_id_ = 1;
};

}  // namespace shell::services
