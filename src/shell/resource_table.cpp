/*
 * Hands out numbered shared ownership of resources, with one mutex guarding both the counter and
 * the map.
 */
#include "shell/resource_table.hpp"

namespace shell {

std::string invalid_resource(std::int64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

std::int64_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard guard(lock_);
  const auto rid = next_rid_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(std::int64_t rid) const {
  std::lock_guard guard(lock_);
  auto it = resources_.find(rid);
  // The copy is made under the lock, so a caller keeps its resource alive even if another thread
  // closes the id right afterwards.
  return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::int64_t rid) {
  std::shared_ptr<Resource> closed;  // freed after the lock is let go: its destructor may take time
  {
    std::lock_guard guard(lock_);
    auto it = resources_.find(rid);
    if (it == resources_.end()) return false;
    // Moved out first, so that the erase destroys only an empty pointer while the lock is held.
    closed = std::move(it->second);
    resources_.erase(it);
  }
  return true;
}

}  // namespace shell
