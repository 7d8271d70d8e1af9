#include "shell/resource_table.hpp"

#include <malloc.h>

namespace shell {

namespace {

// After this many closes the allocator gives its free memory back to the system: the many
// small allocations of menus and their widgets stay in its free lists otherwise.
constexpr std::size_t closes_per_trim = 1000;

}  // namespace

std::string invalid_resource(std::int64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

std::expected<std::int64_t, std::string> ResourceTable::try_add(std::shared_ptr<Resource> resource) {
  std::lock_guard guard(lock_);
  if (resources_.size() >= capacity_)
    return std::unexpected("too many resources: the page holds " + std::to_string(resources_.size()) +
                           ", at most " + std::to_string(capacity_) + "; close some first");
  const auto rid = next_rid_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

std::size_t ResourceTable::size() const {
  std::lock_guard guard(lock_);
  return resources_.size();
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
  bool trim = false;
  {
    std::lock_guard guard(lock_);
    auto it = resources_.find(rid);
    if (it == resources_.end()) return false;
    closed = std::move(it->second);
    resources_.erase(it);
    trim = ++closed_since_trim_ >= closes_per_trim;
    if (trim) closed_since_trim_ = 0;
  }
  closed.reset();
  if (trim) malloc_trim(0);
  return true;
}

}  // namespace shell
