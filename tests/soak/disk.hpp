// A small file system under the program's data folder (where its mail cache lives), that the
// soak fills to the last byte for a moment and then empties again: a tmpfs mounted in the
// soak's own mount namespace, so that it is seen by the soak and the program it starts and by
// no other process of the host, and goes when the soak ends. Mounting it needs root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace soak {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `folder` (made when missing, empty when mounted). Call it
  // only in a mount namespace of the caller's own: the mount would be the host's otherwise.
  static std::expected<std::unique_ptr<SmallDisk>, std::string> mount(const std::filesystem::path& folder,
                                                                      std::uint64_t bytes);
  // Removes the filler and unmounts (lazily: the program may still hold its files open).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Writes a filler file until the file system refuses one more byte. Gives the bytes it
  // wrote, or why a write failed for another reason than want of space.
  std::expected<std::uint64_t, std::string> fill();
  // Removes the filler: the space it took is free again.
  void drain();

  // The bytes the file system has free now (for a program that is not root).
  std::uint64_t free_bytes() const;
  std::uint64_t size() const { return bytes_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Copies what the file system holds (the filler left out) to `to`, which outlives it.
  void copy_to(const std::filesystem::path& to) const;

 private:
  SmallDisk(std::filesystem::path folder, std::uint64_t bytes) : folder_(std::move(folder)), bytes_(bytes) {}
  std::filesystem::path filler() const { return folder_ / ".soak-filler"; }

  const std::filesystem::path folder_;
  const std::uint64_t bytes_;
  std::mutex mutex_;  // fill and drain, one at a time
};

}  // namespace soak
