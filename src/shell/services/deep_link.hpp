// The deep-link service: the links of the application's URL schemes that the program was
// started with.
//
//   get_current {} -> [the arguments of the first launch that begin with "<scheme>://", in
//                     their order], or null when there are none
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell::services {

inline constexpr std::string_view deep_link_service = "deep-link";
// The event that brings the page the links of a launch.
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// The arguments after the program name that begin with "<scheme>://" for one of `schemes`,
// in their order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& schemes,
                                       const std::vector<std::string>& arguments);

class DeepLinkService {
 public:
  // `schemes`: the application's URL schemes ("tavrinco"); `arguments`: those of this
  // process's launch, program name first.
  DeepLinkService(const std::vector<std::string>& schemes, const std::vector<std::string>& arguments);

  // The operation of that name ("Command deep-link.<name> not found" for any other).
  runtime::Reply run(std::string_view operation, const util::Json& args) const;

  runtime::Reply get_current(const util::Json& args) const;

  // Gives the registry's "deep-link" service (registered already) its operation.
  void register_operations(ServiceRegistry& registry);

 private:
  std::vector<std::string> current_;
};

}  // namespace shell::services
