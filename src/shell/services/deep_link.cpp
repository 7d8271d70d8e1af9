#include "shell/services/deep_link.hpp"

#include "shell/router.hpp"
#include "shell/services/basic.hpp"

namespace shell::services {

std::vector<std::string> deep_links_in(const std::vector<std::string>& schemes,
                                       const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  // The program name is no link, whatever it is called.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    for (const auto& scheme : schemes) {
      if (arguments[i].starts_with(scheme + "://")) {
        links.push_back(arguments[i]);
        break;
      }
    }
  }
  return links;
}

DeepLinkService::DeepLinkService(const std::vector<std::string>& schemes, const std::vector<std::string>& arguments)
    : current_(deep_links_in(schemes, arguments)) {}

runtime::Reply DeepLinkService::run(std::string_view operation, const util::Json&) const {
  if (operation == "get_current") {
    if (current_.empty()) return util::Json(nullptr);
    return util::Json(current_);
  }
  return std::unexpected(not_found(operation_key(deep_link_service, operation)));
}

void DeepLinkService::register_operations(ServiceRegistry& registry) {
  add_immediate_operations(registry, deep_link_service, {"get_current"},
                           [this](std::string_view operation, const util::Json& args) { return run(operation, args); });
}

}  // namespace shell::services
