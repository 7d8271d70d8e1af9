// A network of this process's own: new network namespace with its loopback up, so that the
// servers a test starts on fixed loopback ports collide with no other program of the host.
#pragma once

#include <string>

namespace testsupport {

// Moves the calling thread (and the threads and processes it starts from then on) into a
// network namespace of its own with the loopback up; with `mounts`, into a mount namespace of
// its own too, whose mounts propagate nowhere. When not root, it first enters a user namespace
// in which it is root (which only a single-threaded process may do). Gives the failing call
// and its errno text, or "" on success.
std::string enter_private_network(bool mounts);

}  // namespace testsupport
