// The resources service: what the file-system service handed out by id (open files, line
// readers, watches) closed by the page.
//
//   close {rid} -> null; fails when no resource has that id
#pragma once

#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell::services {

inline constexpr std::string_view resources_service = "resources";

class FsService;

class ResourcesService {
 public:
  explicit ResourcesService(FsService& files) : files_(files) {}

  // The operation of that name ("Command resources.<name> not found" for any other).
  runtime::Reply run(std::string_view operation, const util::Json& args);

  runtime::Reply close(const util::Json& args);

  // Gives the registry's "resources" service (registered already) its operation.
  void register_operations(ServiceRegistry& registry);

 private:
  FsService& files_;
};

}  // namespace shell::services
