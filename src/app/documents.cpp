#include "app/documents.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/args.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"

namespace app::documents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "Path is outside the document versions folder";

// Component-wise prefix test on canonical paths: "/a/document_versions2" is not inside
// "/a/document_versions", the folder itself is.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // The path ran out first or a component differs; either way it is not inside.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}


}  // namespace

std::expected<void, std::string> set_file_readonly(const runtime::AppHandle& app, std::string_view path,
                                                   bool readonly) {
  if (util::files::has_nul(path)) return std::unexpected(std::string(util::files::nul_refusal));
  auto cache = app.app_cache_dir();
  if (!cache) return std::unexpected(cache.error());

  std::error_code ec;
  const fs::path root = fs::canonical(*cache / "document_versions", ec);
  if (ec) return std::unexpected(util::os_error_text(ec.value()));
  const fs::path target = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(util::os_error_text(ec.value()));
  if (!is_within(target, root)) return std::unexpected(std::string(kOutside));

  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return std::unexpected(util::os_error_text(errno));
  mode_t mode = info.st_mode & 07777;
  // Unlocking gives back the owner's write bit only: a version is never left writable for
  // the group or for others.
  mode = readonly ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  if (::chmod(target.c_str(), mode) != 0) return std::unexpected(util::os_error_text(errno));
  return {};
}

void set_file_readonly_command(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "set_file_readonly");
  auto path = r.required<std::string>("path");
  auto readonly = r.required<bool>("readonly");
  if (!r.ok()) return reply.fail(r.error());
  auto done = set_file_readonly(app, path, readonly);
  if (!done) return reply.fail(done.error());
  reply.ok(nullptr);
}

}  // namespace app::documents
