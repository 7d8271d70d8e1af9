#include "shell/services/opener.hpp"

#include "config/app_config.hpp"
#include "platform/opener.hpp"
#include "util/args.hpp"
#include "util/files.hpp"

namespace shell::services {

OpenerService::OpenerService(const config::AccessAuthority& authority, config::FolderResolver folders)
    : authority_(authority), scopes_(authority, config::opener_service_id, std::move(folders), true) {}

namespace {

// A launch that worked carries no value, so the reply is null; a failed one passes its error text
// on.
runtime::Reply done(std::expected<void, std::string> launched) {
  if (!launched) return std::unexpected(launched.error());
  return util::Json(nullptr);
}

constexpr OperationTable<runtime::Reply (OpenerService::*)(const Grants&, const util::Json&), 3> operations{{
    {"open_path", &OpenerService::open_path},
    {"open_url", &OpenerService::open_url},
    {"reveal_item_in_dir", &OpenerService::reveal_item_in_dir},
}};
// find_operation does a binary search, which could miss an entry out of byte order, so a wrong
// order stops the build.
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply OpenerService::open_url(const Grants& grants, const util::Json& args) {
  util::args::Reader r(args, "opener.open_url");
  const auto url = r.required<std::string>("url");
  const auto program = r.optional<std::string>("with");
  if (!r.ok()) return std::unexpected(r.error());
  // The test answers a refusal text or nothing, and must come before the launch, which cannot be
  // taken back. The program from "with" is tested together with the URL.
  if (auto refusal = config::opener_url_test(url, program, scopes_.command(grants), scopes_.global()))
    return std::unexpected(*refusal);
  return done(platform::opener::open_url(url, program));
}

runtime::Reply OpenerService::open_path(const Grants& grants, const util::Json& args) {
  util::args::Reader r(args, "opener.open_path");
  const auto path = r.required<std::string>("path");
  const auto program = r.optional<std::string>("with");
  if (!r.ok()) return std::unexpected(r.error());
  if (auto refusal = config::opener_path_test(path, program, scopes_.command(grants), scopes_.global()))
    return std::unexpected(*refusal);
  return done(platform::opener::open_path(path, program));
}

runtime::Reply OpenerService::reveal_item_in_dir(const Grants&, const util::Json& args) {
  util::args::Reader r(args, "opener.reveal_item_in_dir");
  const auto path = r.required<std::string>("path");
  if (!r.ok()) return std::unexpected(r.error());
  // A POSIX path cannot hold a NUL byte; C functions would stop reading there and act on a shorter
  // path.
  if (util::files::has_nul(path)) return std::unexpected(std::string(util::files::nul_refusal));
  return done(platform::opener::reveal(path));
}

void OpenerService::open_external(std::string_view url,
                                  std::function<void(std::expected<void, std::string>)> done) {
  auto parsed = config::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return done(std::unexpected("Not allowed to open url " + std::string(url)));
  // The grants of a call of open_url from the front-end's own pages.
  auto grants = authority_.grants_for_call(operation_key(opener_service, "open_url"), config::main_window_label,
                                           config::main_window_label, config::CallerOrigin{config::CallerOrigin::Local{}});
  if (!grants) return done(std::unexpected(config::AccessAuthority::refusal(operation_key(opener_service, "open_url"))));
  if (auto refusal = config::opener_url_test(url, std::nullopt, scopes_.command(*grants), scopes_.global()))
    return done(std::unexpected(*refusal));
  offload_.work([url = std::string(url), done = std::move(done)] { done(platform::opener::open_url(url)); });
}

runtime::Reply OpenerService::run(std::string_view operation, const Grants& grants, const util::Json& args) {
  return run_operation(*this, operations, opener_service, operation, grants, args);
}

void OpenerService::register_operations(ServiceRegistry& registry) {
  // The grants are found here, on the main thread, while the caller's texts live; the test of
  // the call and the launch go to the pool.
  for (const auto& entry : operations) {
    const auto run = entry.run;
    registry.add_caller_operation(
        opener_service, entry.name, [this, run](const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply) {
          auto grants = grants_of(authority_, caller);
          if (!grants) return reply.fail(config::AccessAuthority::refusal(caller.key));
          offload_.work([this, run, grants = std::move(*grants), args, reply = std::move(reply)]() mutable {
            reply.send((this->*run)(grants, args));
          });
        });
  }
}

}  // namespace shell::services
