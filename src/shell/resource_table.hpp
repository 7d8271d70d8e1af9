// The shell's one table of resources: everything that a service hands to the page by id (open
// files, line readers and watches of the file system, key-value stores, images, menus and
// their items, tray icons) is kept here, and resources.close frees any of them. The table
// holds at most max_resources of them; what closed resources freed goes back to the system.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace shell {

// One resource; what it holds is freed by its destructor.
class Resource {
 public:
  virtual ~Resource() = default;
};

// "resource id <rid> is invalid".
std::string invalid_resource(std::int64_t rid);

// How many resources a page may hold open at once.
inline constexpr std::size_t max_resources = 10'000;

class ResourceTable {
 public:
  explicit ResourceTable(std::size_t capacity = max_resources) : capacity_(capacity) {}
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  // Keeps `resource` under a new id; ids start at 1 and are never given twice. Fails, and
  // drops the resource, when the table holds its capacity already.
  std::expected<std::int64_t, std::string> try_add(std::shared_ptr<Resource> resource);
  std::size_t size() const;

  // The resource of that id when it is a T; null when there is none or it is of another kind.
  template <class T>
  std::shared_ptr<T> get(std::int64_t rid) const {
    return std::dynamic_pointer_cast<T>(find(rid));
  }

  // Every resource that is a T, by id.
  template <class T>
  std::vector<std::pair<std::int64_t, std::shared_ptr<T>>> all() const {
    std::vector<std::pair<std::int64_t, std::shared_ptr<T>>> found;
    std::lock_guard guard(lock_);
    for (const auto& [rid, resource] : resources_)
      if (auto typed = std::dynamic_pointer_cast<T>(resource)) found.emplace_back(rid, std::move(typed));
    return found;
  }

  // Drops the resource from the table; it is freed once nothing else holds it (a menu still
  // holds the items in it). False when no resource has that id.
  bool close(std::int64_t rid);

 private:
  std::shared_ptr<Resource> find(std::int64_t rid) const;

  mutable std::mutex lock_;
  std::size_t capacity_;
  std::size_t closed_since_trim_ = 0;
  std::int64_t next_rid_ = 1;
  std::map<std::int64_t, std::shared_ptr<Resource>> resources_;
};

}  // namespace shell
