/*
 * Decides whether an offered mail folder starts ticked, writes that choice as JSON, and opens the
 * cache database for EmailState.
 */
#include "email/state.hpp"

#include <algorithm>

namespace email {

MailboxFolderChoice folder_choice(std::string id, std::string name, bool default_checked,
                                  const std::optional<std::vector<std::string>>& selection) {
  // The id is compared here, before the return moves it away. An empty saved selection unticks
  // every folder; only an absent one uses the default.
  const bool checked =
      selection ? std::find(selection->begin(), selection->end(), id) != selection->end() : default_checked;
  return MailboxFolderChoice{std::move(id), std::move(name), checked};
}

void to_json(util::Json& j, const MailboxFolderChoice& choice) {
  j = util::Json::object();
  j["id"] = choice.id;
  j["name"] = choice.name;
  j["checked"] = choice.checked;
}

cache::Result<cache::Connection> EmailState::open_cache(const runtime::AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  return cache::open(*folder / "email.sqlite");
}

}  // namespace email
