/*
 * Finds, downloads and verifies an update, then keeps the verified package in the application's
 * cache folder and replies with its path; it does not run the package. The steps build on each
 * other: check stores release_, download turns that into package_, and install takes package_ away
 * again. Calls from the page are posted as tasks that answer through their reply channel, so lock_
 * guards the state the steps share and is not held during a network transfer. The minisign
 * functions decide whether a package is accepted, and compare_versions whether a release counts as
 * newer.
 */
#include "shell/services/updater.hpp"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "shell/router.hpp"
#include "shell/services/operations.hpp"
#include "shell/services/upload.hpp"
#include "util/json.hpp"

namespace shell::services {

namespace fs = std::filesystem;
using util::Json;

namespace {

// One MiB, 1,048,576 bytes: the limit given to the manifest fetch.
constexpr std::size_t manifest_limit = 1u << 20;

// Splits at each dot: "beta.2" gives "beta" and "2", "a..b" gives an empty middle part, and empty
// text gives no parts. The views point into the text, which must outlive them.
std::vector<std::string_view> split_identifiers(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders two pre-release identifiers as -1, 0 or 1. Numbers are compared as text, so even a very
// long one cannot overflow: "9" is below "10" because it is shorter, and at equal length, as with
// "12" and "15", text order is number order.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // No leading zeros: the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  // Plain byte order, so capitals come before small letters: "Beta" sorts below "alpha".
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::expected<std::string, std::string> base64_decode(std::string_view text, std::string_view what) {
  // Decoded data is never longer than its Base64 text, so this buffer is large enough; length then
  // gives the true size.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Line breaks within the text are skipped. Any other foreign character fails the decoding, also
  // at the end, because no end pointer is passed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected("invalid " + std::string(what) + ": not Base64");
  out.resize(length);
  return out;
}

// Drops empty lines and a carriage return at a line's end, so the line counts tested below hold
// with either line ending and with or without a final newline. The views point into the text.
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
  // Runs from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201". Testing before the decrement keeps the unsigned index from wrapping.
  for (std::size_t i = id.size(); i-- > 0;) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 0xF]);
  }
  return out;
}

bool ensure_sodium() {
  // The static makes this run once, even with several threads. sodium_init returns 1 when the
  // library was started already, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The last segment of the package URL when it is a plain file name, else a fixed one.
std::string package_name(std::string_view url) {
  // Query and fragment are cut first, so a slash inside them does not count:
  // "dl/app_1.2.deb?from=a/b" gives "app_1.2.deb".
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  const auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The result becomes a file name in the updates folder, so it must not lead out of it: no slash
  // can remain, and refusing a leading dot rules out "." and "..". A URL that ends in a slash has
  // an empty name and gets the fixed one.
  const bool plain = !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
  return plain ? std::string(name) : std::string("update-package");
}

std::string version_text(const config::SemanticVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) out += "-" + v.pre_release;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace

// Returns -1, 0 or 1 for older, equal or newer. Build text is left out, so 1.2.0+5 and 1.2.0+6 are
// equal.
int compare_versions(const config::SemanticVersion& a, const config::SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // a release is newer than its pre-releases
  }
  const auto ia = split_identifiers(a.pre_release), ib = split_identifiers(b.pre_release);
  // The first identifier that differs decides: 1.0.0-beta.2 is below 1.0.0-beta.10, because 2 is
  // below 10.
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i)
    if (const int c = compare_identifier(ia[i], ib[i]); c != 0) return c;
  if (ia.size() == ib.size()) return 0;
  // All shared identifiers are equal, so the longer list is newer: 1.0.0-beta is below
  // 1.0.0-beta.1.
  return ia.size() < ib.size() ? -1 : 1;
}

namespace minisign {

// The configured text is Base64 around a whole key file, whose second line is Base64 again, hence
// two decoding steps.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file) {
  if (base64_file.empty()) return std::unexpected(std::string("no update public key is configured"));
  auto file = base64_decode(base64_file, "update public key");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("invalid update public key: not a minisign public key file"));
  auto key = base64_decode(lines[1], "update public key");
  if (!key) return std::unexpected(key.error());
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the copies below
  // rely on this size.
  if (key->size() != 42 || key->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("invalid update public key: not an Ed25519 minisign key"));
  PublicKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.key.begin());
  return out;
}

// Checks in turn the layout, the key id, the signature over the package and the signature over the
// trusted comment. Success means that all of them passed; no earlier step may be taken as enough.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view data, std::string_view base64_signature) {
  if (!ensure_sodium()) return std::unexpected(std::string("cannot start the signature library"));
  auto file = base64_decode(base64_signature, "signature");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("invalid signature: not a minisign signature file"));
  auto signature = base64_decode(lines[1], "signature");
  if (!signature) return std::unexpected(signature.error());
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which
  // therefore starts at offset 10.
  if (signature->size() != 74) return std::unexpected(std::string("invalid signature: wrong length"));
  const std::string algorithm = signature->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed")
    return std::unexpected(std::string("invalid signature: unknown signature algorithm"));
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(signature->begin() + 2, 8, key_id.begin());
  // The id only tells which key was used, so that a wrong key gets a clear message; the proof is
  // the signature check below.
  if (key_id != key.key_id)
    return std::unexpected("the signature was made with key " + hex_id(key_id) + ", not the configured key " +
                           hex_id(key.key_id));
  // Points into the decoded string, which must stay unchanged until the check is done.
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  std::string message;
  // "ED" signs the 64-byte BLAKE2b hash of the package, "Ed" the package bytes themselves. The
  // message must be built to match, or a good signature would fail.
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
  // The second signature covers the 64 signature bytes followed by the comment without its prefix.
  // That ties the comment to this one signature, so it cannot be exchanged for another.
  std::string signed_comment(signature->substr(10, 64));
  signed_comment.append(lines[2].substr(trusted_prefix.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the signature of the trusted comment does not match"));
  return {};
}

}  // namespace minisign

// Only the first endpoint of the list is used. Settings of the wrong shape are passed over without
// an error here; check and install then refuse to work with an empty endpoint or key.
UpdaterService::UpdaterService(const Json& settings, config::SemanticVersion current, runtime::AppHandle app)
    : current_(std::move(current)), app_(std::move(app)) {
  if (settings.is_object()) {
    if (auto it = settings.find("endpoints"); it != settings.end() && it->is_array() && !it->empty() &&
                                              it->front().is_string())
      endpoint_ = it->front().get<std::string>();
    if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string()) pubkey_ = it->get<std::string>();
  }
  // Comes last so that the application's own setting wins over the configured endpoint.
  if (const auto& override_endpoint = app_.settings().update_endpoint) endpoint_ = *override_endpoint;
}

// Removes a package that was downloaded but never installed, which would otherwise stay in the
// temporary folder.
UpdaterService::~UpdaterService() {
  if (package_) {
    std::error_code ignored;
    fs::remove(package_->path, ignored);
  }
}

// Replies null when the release is not newer, else with its details. An error returns before
// release_ is touched, so an earlier result stays.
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
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto manifest_version = text_of("version");
  if (!manifest_version) return invalid("missing version");
  std::string_view bare = *manifest_version;
  // A manifest may say "v1.4.0"; the stored and reported version is "1.4.0".
  if (bare.starts_with('v')) bare.remove_prefix(1);
  const auto version = config::parse_semantic_version(bare);
  if (!version) return invalid("version " + *manifest_version + " is not a semantic version");
  if (compare_versions(*version, current_) <= 0) {
    std::lock_guard guard(lock_);
    // Forgets a release found earlier, so that download cannot fetch one the manifest no longer
    // offers as newer.
    release_.reset();
    return Json(nullptr);
  }
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(updater_platform))
    return invalid("no package for " + std::string(updater_platform));
  const Json& entry = (*platforms)[std::string(updater_platform)];
  // Each key is tested with contains before it is read, because reading an absent key of a const
  // record is not allowed.
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return invalid("the package of " + std::string(updater_platform) + " lacks its url or signature");
  {
    std::lock_guard guard(lock_);
    release_ = Release{std::string(bare), entry["url"].get<std::string>(), entry["signature"].get<std::string>()};
  }
  Json out = Json::object();
  out["version"] = std::string(bare);
  out["currentVersion"] = version_text(current_);
  // A missing date or note text is sent as null, so the page finds the same keys in each reply.
  out["date"] = text_of("pub_date") ? Json(*text_of("pub_date")) : Json(nullptr);
  out["body"] = text_of("notes") ? Json(*text_of("notes")) : Json(nullptr);
  return out;
}

runtime::Reply UpdaterService::download() {
  std::optional<Release> release;
  std::int64_t id = 0;
  {
    std::lock_guard guard(lock_);
    // Works on a copy, so a check that runs during the download can replace release_ without
    // disturbing it. The id marks the progress events of this call and is used up even when there
    // is no release.
    release = release_;
    id = next_id_++;
  }
  if (!release) return std::unexpected(std::string("no update is available: check for one first"));
  transfer::Progress progress = [this, id](std::uint64_t done, std::optional<std::uint64_t> total) {
    Json event = Json::object();
    event["id"] = id;
    event["progress"] = done;
    // The total is null when the transfer does not know the size.
    event["total"] = total ? Json(*total) : Json(nullptr);
    app_.emit(updater_progress_event, event);
  };
  auto got = transfer::download_to_temp({release->url, {}, app_.settings().update_ca_file.value_or("")}, fs::temp_directory_path(),
                                        "tavrinco-update-", progress);
  if (!got) return std::unexpected("failed to download the update: " + got.error());
  // Taken only after the transfer, so a slow download does not block the other steps.
  std::lock_guard guard(lock_);
  // The file of an earlier download is removed first, since nothing would refer to it after the
  // assignment.
  if (package_) {
    std::error_code ignored;
    fs::remove(package_->path, ignored);
  }
  // The package keeps the release it came from, so install uses the matching signature even if a
  // later check has found another release.
  package_ = Package{*got, *release};
  return Json(nullptr);
}

// Takes the package out of the shared state at once, so two calls cannot work on the same file.
// Whatever the result, another install needs another download.
runtime::Reply UpdaterService::install() {
  std::optional<Package> package;
  {
    std::lock_guard guard(lock_);
    package = std::exchange(package_, std::nullopt);
  }
  if (!package) return std::unexpected(std::string("no update has been downloaded"));
  // Whatever happens below, the downloaded file does not stay in the temporary folder.
  struct Drop {
    fs::path path;
    ~Drop() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } drop{package->path};

  auto refused = [](const std::string& why) -> runtime::Reply {
    return std::unexpected("the update package was refused: " + why);
  };
  // Without a usable public key every package is refused, before its file is even opened.
  auto key = minisign::read_public_key(pubkey_);
  if (!key) return refused(key.error());
  std::ifstream in(package->path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return refused("cannot read the downloaded package");
  const std::string data = std::move(bytes).str();
  const Release& release = package->release;
  // Nothing is written to the updates folder until this has passed.
  if (auto verified = minisign::verify(*key, data, release.signature); !verified) return refused(verified.error());

  // The bytes that were verified are the ones kept, not whatever the file holds by now.
  auto cache = app_.app_cache_dir();
  if (!cache) return std::unexpected("failed to resolve app cache dir: " + cache.error());
  const fs::path folder = *cache / "updates";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("failed to create the updates folder: " + ec.message());
  const fs::path kept = folder / package_name(release.url);
  // For "app.deb" this is ".app.deb.part". Kept names never start with a dot, so the two cannot
  // clash. Both lie in one folder, which lets the rename put the finished file in place in one
  // step, over an older one of that name.
  const fs::path partial = folder / ("." + kept.filename().string() + ".part");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so the test below also sees an error in the last bytes written.
    out.close();
    if (!out) {
      fs::remove(partial, ec);
      return std::unexpected(std::string("failed to keep the update package: cannot write ") + partial.string());
    }
  }
  fs::rename(partial, kept, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected("failed to keep the update package: " + ec.message());
  }
  Json out = Json::object();
  out["path"] = kept.string();
  return out;
}

// Moves the channel out of the caller's reference, which must not be used for an answer
// afterwards. The task keeps a plain pointer to this service, so the service must outlive the
// tasks it has posted.
void UpdaterService::post(runtime::ReplyChannel& reply, runtime::Reply (UpdaterService::*step)()) {
  auto channel = std::make_shared<runtime::ReplyChannel>(std::move(reply));
  app_.tasks().post([this, step, channel] { channel->send((this->*step)()); });
}

// Both steps take lock_ themselves, so it must not be held here. A failed download is the reply,
// and install is not tried.
runtime::Reply UpdaterService::download_then_install() {
  auto got = download();
  if (!got) return got;
  return install();
}

// These overloads serve the page: they ignore the arguments and post the step of the same name,
// which does the work and returns the reply.
void UpdaterService::check(const Json&, runtime::ReplyChannel& reply) { post(reply, &UpdaterService::check); }
void UpdaterService::download(const Json&, runtime::ReplyChannel& reply) { post(reply, &UpdaterService::download); }
void UpdaterService::install(const Json&, runtime::ReplyChannel& reply) { post(reply, &UpdaterService::install); }
void UpdaterService::download_and_install(const Json&, runtime::ReplyChannel& reply) {
  post(reply, &UpdaterService::download_then_install);
}

namespace {

using Operation = void (UpdaterService::*)(const Json&, runtime::ReplyChannel&);
// The casts choose the overload with a reply channel where a name has two; download_and_install
// has only one. Rows stay in alphabetical order.
constexpr OperationTable<Operation, 4> operations{{
    {"check", static_cast<Operation>(&UpdaterService::check)},
    {"download", static_cast<Operation>(&UpdaterService::download)},
    {"download_and_install", &UpdaterService::download_and_install},
    {"install", static_cast<Operation>(&UpdaterService::install)},
}};
static_assert(sorted_table(operations));

}  // namespace

void UpdaterService::run(std::string_view operation, const Json& args, runtime::ReplyChannel& reply) {
  // A known operation answers through the channel later, from its task; an unknown name fails at
  // once below.
  if (const auto* entry = find_operation(operations, operation)) return (this->*entry->run)(args, reply);
  reply.fail(not_found(operation_key(updater_service, operation)));
}

void UpdaterService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, updater_service, *this, operations);
}

}  // namespace shell::services
