/*
 * Puts the calling thread into fresh namespaces in a fixed order: a user namespace first when it
 * is not root, which gives it the rights that the network and mount steps need, and the loopback
 * interface last. A failed unshare, mount or ioctl ends it with its text.
 */
#include "private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {

std::string enter_private_network(bool mounts) {
  if (::geteuid() != 0) {
    // Read before unshare: inside the new namespace the ids are unmapped until the maps are
    // written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) return std::string("unshare(user): ") + std::strerror(errno);
    const auto write = [](const char* path, const std::string& text) { std::ofstream(path) << text; };
    // The kernel refuses an unprivileged gid_map until setgroups is denied.
    write("/proc/self/setgroups", "deny");
    write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (::unshare(CLONE_NEWNET | (mounts ? CLONE_NEWNS : 0)) != 0)
    return std::string(mounts ? "unshare(net, mount): " : "unshare(net): ") + std::strerror(errno);
  if (mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // Kept because close may change errno.
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!up) return std::string("loopback up: ") + std::strerror(saved);
  return "";
}

}  // namespace testsupport
