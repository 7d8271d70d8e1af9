#include "util/files.hpp"

#include "util/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace util::files {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    std::string text = part.string();
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::string absolute_text(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

// resolve_links with the cause as an errno value (0: done).
int resolve(const fs::path& path, std::vector<std::string>& done) {
  if (has_nul(path.native())) return EINVAL;
  fs::path start = path;
  if (start.is_relative()) {
    std::error_code ec;
    start = fs::current_path(ec) / path;
    if (ec) return ec.value();
  }
  auto parts = components(start);
  // Kept in reverse so that the next component is at the back and a link's target can be put in
  // front of the rest. For /a/b/c with b a link to x/y, pending goes from {c} to {c, y, x}, giving
  // /a/x/y/c.
  std::vector<std::string> pending(parts.rbegin(), parts.rend());
  int links = 0;
  bool missing = false;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // `done` holds no link, so its last component's folder is its parent.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    // Names after a missing component are added without a lookup, so the path of a file still to
    // be created resolves too.
    if (missing) continue;
    const std::string current = absolute_text(done);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return errno;
      missing = true;
      continue;
    }
    if (!S_ISLNK(info.st_mode)) continue;
    // Counted over the whole path, so links that point at each other end in ELOOP instead of
    // looping forever.
    if (++links > link_limit) return ELOOP;
    // readlink cuts a long target without an error, so a result counts as complete only when it
    // leaves room in the buffer; the extra byte provides that room.
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return errno;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed since lstat
    }
    // The target replaces the link's own name: a relative one continues from the link's folder, an
    // absolute one from the root.
    done.pop_back();
    const fs::path next(target);
    if (next.is_absolute()) done.clear();
    auto more = components(next);
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return 0;
}

void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// `fd`, opened non-blocking, when it is a regular file or a folder, made blocking again (as
// `flags` asked); otherwise closed, and -1 with errno not_regular.
int checked(int fd, int flags) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    ::close(fd);
    errno = not_regular;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<fs::path, std::string> resolve_links(const fs::path& path) {
  if (has_nul(path.native())) return std::unexpected(std::string(nul_refusal));
  std::vector<std::string> done;
  if (const int error = resolve(path, done); error != 0)
    return std::unexpected("cannot resolve " + path.string() + ": " + os_error_text(error));
  return fs::path(absolute_text(done));
}

int open_resolved(const fs::path& path, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (const int error = resolve(path, parts); error != 0) {
    errno = error;
    return -1;
  }
  int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  if (parts.empty()) {
    close_keeping_errno(folder);
    return ::open("/", flags | O_CLOEXEC, mode);  // a folder
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_DIRECTORY with O_NOFOLLOW fails on a link (ENOTDIR) instead of opening it.
    const int next = ::openat(folder, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close_keeping_errno(folder);
    if (next < 0) return -1;
    folder = next;
  }
  const int fd = ::openat(folder, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  close_keeping_errno(folder);
  // A FIFO opened for writing without a reader, or a socket, fails here instead of waiting.
  if (fd < 0 && errno == ENXIO) errno = not_regular;
  return fd < 0 ? -1 : checked(fd, flags);
}

namespace {

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "files"; }
  std::string message(int) const override { return std::string(not_regular_text); }
};

}  // namespace

std::error_code error_code_of(int error) {
  static const NotRegularCategory category;
  if (error == not_regular) return {error, category};
  return {error, std::generic_category()};
}

std::FILE* open_stream(const fs::path& path, int flags, const char* mode) {
  const int fd = open_resolved(path, flags, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, mode);
  // fdopen takes over the descriptor only when it succeeds; after that, closing the stream closes
  // it.
  if (file == nullptr) close_keeping_errno(fd);
  return file;
}

std::expected<std::string, int> read_fully(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  // Reading stops at the limit without an error, so a result of exactly `limit` bytes may be only
  // the start of the data.
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // write may accept only part of the bytes, so the loop goes on with what remains.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::error_code copy_resolved(const fs::path& from, const fs::path& to) {
  auto failed = [] { return error_code_of(errno); };
  const int in = open_resolved(from, O_RDONLY);
  if (in < 0) return failed();
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close_keeping_errno(fd);
    }
  } in_closer{in};
  struct stat source {};
  if (::fstat(in, &source) != 0) return failed();
  if (!S_ISREG(source.st_mode)) return error_code_of(not_regular);
  const int out = open_resolved(to, O_WRONLY | O_CREAT, source.st_mode & 07777);
  if (out < 0) return failed();
  Closer out_closer{out};
  struct stat target {};
  if (::fstat(out, &target) != 0) return failed();
  if (!S_ISREG(target.st_mode)) return error_code_of(not_regular);
  if (target.st_dev == source.st_dev && target.st_ino == source.st_ino)
    return std::make_error_code(std::errc::file_exists);
  if (::ftruncate(out, 0) != 0 || ::fchmod(out, source.st_mode & 07777) != 0) return failed();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    if (const int error = write_fully(out, std::string_view(buffer, static_cast<std::size_t>(n))); error != 0)
      return error_code_of(error);
  }
  out_closer.fd = -1;
  if (::close(out) != 0) return failed();
  return {};
}

}  // namespace util::files
