/*
 * Picks the links out of the launch arguments once, when the service is built, and answers later
 * calls from that fixed list. The same operation table serves both run and the registry.
 */
#include "shell/services/deep_link.hpp"

#include "shell/services/operations.hpp"

namespace shell::services {

std::vector<std::string> deep_links_in(const std::vector<std::string>& schemes,
                                       const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  // The program name is no link, whatever it is called.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    for (const auto& scheme : schemes) {
      if (arguments[i].starts_with(scheme + "://")) {
        links.push_back(arguments[i]);
        // One matching scheme is enough; going on would add the argument again if a scheme were
        // listed twice.
        break;
      }
    }
  }
  return links;
}

DeepLinkService::DeepLinkService(const std::vector<std::string>& schemes, const std::vector<std::string>& arguments)
    : current_(deep_links_in(schemes, arguments)) {}

runtime::Reply DeepLinkService::get_current(const util::Json&) const {
  // No links answer null, not an empty array, so the page can tell the cases apart by a null test.
  if (current_.empty()) return util::Json(nullptr);
  return util::Json(current_);
}

namespace {

constexpr OperationTable<runtime::Reply (DeepLinkService::*)(const util::Json&) const, 1> operations{{
    {"get_current", &DeepLinkService::get_current},
}};
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply DeepLinkService::run(std::string_view operation, const util::Json& args) const {
  return run_operation(*this, operations, deep_link_service, operation, args);
}

void DeepLinkService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, deep_link_service, *this, operations);
}

}  // namespace shell::services
