// The key-value store service: JSON records kept in files inside the application's data
// folder. A page loads a store by its path and then works on it by the id it gets back;
// changes stay in memory until save writes the file (atomically, readable by the owner only).
//
// A store path is relative to the data folder, or absolute inside it; a path with a ".."
// component or a NUL byte, or one that leads outside the data folder once every symbolic link
// in it (and in the data folder's own path) is followed, is refused. Every "rid" below is
// an id that load gave; any other fails with "store <rid> is not loaded". The ids come from the
// shell's resource table: resources.close drops a store with its unsaved changes.
//
//   load {path, defaults (optional record)} -> rid; the file's record, or `defaults` (else
//                                              the empty record) when there is no file yet.
//                                              A store loaded already keeps its id and content.
//   get_store {path}        -> the rid of the store loaded from that path, or null
//   get {rid, key}          -> the value, or null when the key is absent
//   set {rid, key, value}   -> null
//   has {rid, key}          -> boolean
//   delete {rid, key}       -> boolean: whether the key was there
//   clear {rid}             -> null; the store is empty
//   reset {rid}             -> null; the store holds its defaults again
//   keys {rid}              -> [key], in the order they were first set
//   values {rid}            -> [value]
//   entries {rid}           -> [[key, value]]
//   length {rid}            -> the number of keys
//   save {rid}              -> null; the file is written
//   reload {rid}            -> null; the store holds the file's record again (its defaults
//                              when there is no file), unsaved changes are dropped
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"
#include "shell/services/offload.hpp"

namespace shell::services {

inline constexpr std::string_view store_service = "store";

class StoreService {
 public:
  // Finds the application's data folder (looked up at each load, so it may appear later).
  using DataFolder = std::function<std::expected<std::filesystem::path, std::string>()>;
  StoreService(DataFolder data_folder, ResourceTable& resources)
      : data_folder_(std::move(data_folder)), resources_(resources) {}

  // The operation of that name ("Command store.<name> not found" for any other).
  runtime::Reply run(std::string_view operation, const util::Json& args);

  runtime::Reply clear(const util::Json& args);
  runtime::Reply delete_key(const util::Json& args);  // "delete"
  runtime::Reply entries(const util::Json& args);
  runtime::Reply get(const util::Json& args);
  runtime::Reply get_store(const util::Json& args);
  runtime::Reply has(const util::Json& args);
  runtime::Reply keys(const util::Json& args);
  runtime::Reply length(const util::Json& args);
  runtime::Reply load(const util::Json& args);
  runtime::Reply reload(const util::Json& args);
  runtime::Reply reset(const util::Json& args);
  runtime::Reply save(const util::Json& args);
  runtime::Reply set(const util::Json& args);
  runtime::Reply values(const util::Json& args);

  // The file a store path names, or why it is refused.
  std::expected<std::filesystem::path, std::string> store_file(const std::string& path) const;

  // Where the registered operations run (in place until this is called).
  void set_offload(Offload offload) { offload_ = std::move(offload); }

  // Gives the registry's "store" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);

 private:
  struct Store;
  // The id of the store loaded from `file`, or nothing.
  std::optional<std::int64_t> loaded_from(const std::filesystem::path& file) const;
  // The store that the call's "rid" names.
  std::expected<std::shared_ptr<Store>, std::string> loaded(const util::Json& args, const char* key);
  // The store's entry of the call's "key" (end() when absent), with its store.
  struct Found {
    std::shared_ptr<Store> store;
    util::Json::iterator entry;
    std::string key;
  };
  std::expected<Found, std::string> entry(const util::Json& args, const char* key);
  // Each of the store's entries, as `item` makes it from its key and value.
  std::expected<util::Json, std::string> listed(const util::Json& args, const char* key,
                                                util::Json (*item)(const std::string&, const util::Json&));

  DataFolder data_folder_;
  ResourceTable& resources_;
  Offload offload_;
};

}  // namespace shell::services
