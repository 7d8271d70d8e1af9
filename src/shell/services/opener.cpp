#include "shell/services/opener.hpp"

#include "platform/opener.hpp"
#include "shell/router.hpp"
#include "util/args.hpp"
#include "util/files.hpp"

namespace shell::services {

OpenerService::OpenerService(const config::AccessAuthority& authority, config::FolderResolver folders)
    : authority_(authority), scopes_(authority, config::opener_service_id, std::move(folders), true) {}

runtime::Reply OpenerService::run(std::string_view operation, const Grants& grants, const util::Json& args) {
  const std::string key = operation_key(opener_service, operation);
  util::args::Reader r(args, key);
  auto done = [](std::expected<void, std::string> launched) -> runtime::Reply {
    if (!launched) return std::unexpected(launched.error());
    return util::Json(nullptr);
  };
  if (operation == "open_url") {
    const auto url = r.required<std::string>("url");
    const auto program = r.optional<std::string>("with");
    if (!r.ok()) return std::unexpected(r.error());
    if (auto refusal = config::opener_url_test(url, program, scopes_.command(grants), scopes_.global()))
      return std::unexpected(*refusal);
    return done(platform::opener::open_url(url, program));
  }
  if (operation == "open_path") {
    const auto path = r.required<std::string>("path");
    const auto program = r.optional<std::string>("with");
    if (!r.ok()) return std::unexpected(r.error());
    if (auto refusal = config::opener_path_test(path, program, scopes_.command(grants), scopes_.global()))
      return std::unexpected(*refusal);
    return done(platform::opener::open_path(path, program));
  }
  if (operation == "reveal_item_in_dir") {
    const auto path = r.required<std::string>("path");
    if (!r.ok()) return std::unexpected(r.error());
    if (util::files::has_nul(path)) return std::unexpected(std::string(util::files::nul_refusal));
    return done(platform::opener::reveal(path));
  }
  return std::unexpected(not_found(key));
}

void OpenerService::register_operations(ServiceRegistry& registry) {
  for (const char* operation : {"open_path", "open_url", "reveal_item_in_dir"}) {
    auto serve = [this, operation](const Grants& grants, const util::Json& args) {
      return run(operation, grants, args);
    };
    registry.add_caller_operation(opener_service, operation, with_grants(authority_, serve));
  }
}

}  // namespace shell::services
