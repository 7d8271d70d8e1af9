/*
 * Picks the deep links out of a later launch's arguments and emits them together as one event
 * whose payload is a JSON array.
 */
#include "app/deep_links.hpp"

namespace app::deep_links {

std::vector<std::string> filter(const std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  for (const auto& argument : arguments)
    if (argument.starts_with(kPrefix)) kept.push_back(argument);
  return kept;
}

void on_second_instance(const runtime::AppHandle& app, const std::vector<std::string>& arguments,
                        std::string_view /*working_directory*/) {
  auto links = filter(arguments);
  // Without this, a plain second launch would emit an empty array.
  if (links.empty()) return;
  app.emit(kEvent, util::Json(links));  // a failed send is ignored
}

}  // namespace app::deep_links
