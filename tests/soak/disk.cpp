/*
 * Mounts a tmpfs of a fixed size and fills or empties it on demand through one filler file.
 * mount() is the way to get an object, and the destructor undoes it by removing the filler and
 * detaching the mount. fill() and drain() exclude each other by the mutex, while free_bytes() and
 * copy_to() take no lock.
 */
#include "disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace soak {

namespace fs = std::filesystem;

std::expected<std::unique_ptr<SmallDisk>, std::string> SmallDisk::mount(const fs::path& folder, std::uint64_t bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot make " + folder.string() + ": " + ec.message());
  // When the check itself fails, is_empty gives false and sets ec, so the folder is refused as
  // well. Mounting over a folder with content would hide that content.
  if (!fs::is_empty(folder, ec) || ec) return std::unexpected(folder.string() + " is not empty");
  // The program makes its data folder owner-only; so is this one.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tavrinco-soak", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::unexpected("mount tmpfs on " + folder.string() + ": " + std::strerror(errno));
  // The object is made after the mount has succeeded, so its destructor has a mount to undo. The
  // constructor is private, hence `new` here.
  return std::unique_ptr<SmallDisk>(new SmallDisk(folder, bytes));
}

SmallDisk::~SmallDisk() {
  drain();
  ::umount2(folder_.c_str(), MNT_DETACH);
}

std::expected<std::uint64_t, std::string> SmallDisk::fill() {
  std::lock_guard lock(mutex_);
  const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("open the filler: " + std::string(std::strerror(errno)));
  // Large writes first, then ever smaller ones, down to single bytes: the last page of the
  // file system is taken as well.
  const std::vector<char> block(1 << 20, 'f');
  std::uint64_t written = 0;
  std::string failed;
  // The sizes go 1048576, 65536, 4096, 256, 16, 1; then 1 / 16 is 0 and ends the loop.
  for (std::size_t chunk = block.size(); chunk > 0 && failed.empty(); chunk /= 16) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), chunk);
      if (n > 0) {
        // A write may take less than asked; the same size is tried again until one is refused.
        written += std::uint64_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ENOSPC) failed = std::string("write the filler: ") + std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  if (!failed.empty()) return std::unexpected(failed);
  return written;
}

void SmallDisk::drain() {
  std::lock_guard lock(mutex_);
  // The error is dropped: draining with no filler there is normal, as when the destructor runs
  // after an earlier drain.
  std::error_code ec;
  fs::remove(filler(), ec);
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs s{};
  // A failed call also reads as 0, the same as a full disk.
  if (::statvfs(folder_.c_str(), &s) != 0) return 0;
  return std::uint64_t(s.f_bavail) * s.f_frsize;
}

void SmallDisk::copy_to(const fs::path& to) const {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& entry : fs::directory_iterator(folder_, ec))
    if (entry.path() != filler()) fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive, ec);
}

}  // namespace soak
