// Paths as the system follows them: every symbolic link resolved before a place is judged,
// and files opened so that no link is followed after that judgement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace util::files {

// The system's limit on links followed in one lookup (Linux's MAXSYMLINKS).
inline constexpr int link_limit = 40;

// A path text with a NUL byte would be cut short by the system call, so that what was tested
// is not what is acted on: such a path is refused with this text.
inline constexpr std::string_view nul_refusal = "invalid path: it contains a NUL byte";
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The absolute path that `path` leads to, with every symbolic link in it followed, again and
// again, as the system would (relative targets against the link's folder, dangling links
// included). Components from the first one that does not exist on are kept as written, with
// "." dropped and ".." taking one component off. Fails when more than link_limit links are
// met, or a link cannot be read.
std::expected<std::filesystem::path, std::string> resolve_links(const std::filesystem::path& path);

// The errno value of an open that met something neither a regular file nor a folder (a FIFO,
// a socket, a device); util::os_error_text gives it the text not_regular_text.
inline constexpr int not_regular = 0x4E52;
inline constexpr std::string_view not_regular_text = "not a regular file";

// Like open(2), but the path's links are resolved first and the result is then opened one
// component at a time with O_NOFOLLOW: the file opened (or created) is the one the resolved
// path names, and a link put in its way meanwhile fails the call (ELOOP) instead of being
// followed. The open never waits: the file is opened non-blocking, and what is neither a
// regular file nor a folder is closed again and refused (errno not_regular), so a FIFO or a
// device at the path cannot hold the caller; the descriptor returned blocks as usual.
// Returns the descriptor, or -1 with errno set.
int open_resolved(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The error code of errno `error`, not_regular included.
std::error_code error_code_of(int error);

// A stdio stream (fdopen's `mode`) on the file that open_resolved opens with `flags`; a file it
// creates gets 0666 less the umask. Returns nullptr with errno set.
std::FILE* open_stream(const std::filesystem::path& path, int flags, const char* mode);

// Reads `fd` to its end, or until `limit` bytes are read, again where a read is interrupted.
// Returns the bytes, or the errno value of the read that failed.
std::expected<std::string, int> read_fully(int fd, std::size_t limit = std::string::npos);

// Writes all of `bytes` to `fd`, again where a write is cut short or interrupted. Returns 0, or
// the errno value of the write that failed.
int write_fully(int fd, std::string_view bytes);

// Copies the regular file `from` over `to` (created, or emptied first), both opened through
// open_resolved; `to` takes the permission bits of `from`. Copying a file onto itself fails, and
// so does copying a folder (not_regular).
std::error_code copy_resolved(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace util::files
