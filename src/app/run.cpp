#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/deep_links.hpp"
#include "app/dispatcher.hpp"
#include "citius/state.hpp"
#include "email/state.hpp"
#include "platform/memory.hpp"
#include "platform/settings.hpp"
#include "runtime/app_handle.hpp"
#include "shell/application.hpp"
#include "shell/services/catalogue.hpp"
#include "tavrinco/build_settings.hpp"
#include "util/os_error.hpp"

namespace app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  const std::function<config::AppContext()>* builder;
  std::optional<config::AppContext> result;
  std::string failure;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-app-context");
  try {
    job->result = (*job->builder)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

config::AppContext build_context_on_thread(const std::function<config::AppContext()>& builder) {
  ContextJob job{&builder, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + util::os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the generated application context failed during creation: " + job.failure);
  return std::move(*job.result);
}

int run(int argc, char** argv) {
  // "--version" alone prints the version and starts nothing: scripts and support read it.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavrinco %s\n", tavrinco::build::version);
    return 0;
  }
  // Before any thread is started: the allocator's arenas stay few whatever the thread count.
  platform::memory::bound_arenas();
  // The run-time overrides are read from the environment here, once, before anything uses them.
  const platform::Settings& settings = platform::settings();

  // 1, 2. The portal client comes first: it sets up the process-wide TLS state that every
  // later TLS connection relies on.
  auto client = citius::CitiusClient::create();
  if (!client) fatal("failed to initialize CITIUS client: " + citius::debug_string(client.error()));
  auto tasks = std::make_shared<runtime::TaskPool>();
  auto citius_state = std::make_shared<citius::CitiusState>(std::move(*client), *tasks);

  // 3, 4. The desktop services, in their registration order. Single instance is served by
  // the shell's application itself, with on_second_instance as its callback (below).
  shell::ServiceRegistry services;
  for (const auto& entry : shell::services::catalogue)
    if (entry.provider == shell::services::Provider::desktop) services.add_service(entry.id);

  // 5. Managed state. Events have nowhere to go until the window exists.
  runtime::AppHandle handle(tavrinco::build::identifier, nullptr, tasks, {}, settings);
  handle.manage(citius_state);
  handle.manage(std::make_shared<email::EmailState>());

  // 6. The one dispatcher of the program's own commands.
  shell::CommandDispatch dispatch = [handle](std::string_view name, util::Json args, runtime::ReplyChannel& reply) {
    return dispatcher::dispatch(handle, name, std::move(args), reply);
  };
  shell::SecondInstance second_instance = [handle](std::vector<std::string> arguments, std::string cwd) {
    handle.tasks().post([handle, arguments = std::move(arguments), cwd = std::move(cwd)] {
      deep_links::on_second_instance(handle, arguments, cwd);
    });
  };

  // 8. The application context, on its own thread.
  auto context = build_context_on_thread(config::build_context);

  // 9, 10. The application from the context, and its main loop.
  auto status = shell::run(shell::Setup{std::move(context), handle, std::move(services), std::move(dispatch),
                                        std::move(second_instance)},
                           argc, argv);
  if (!status) fatal("running the application failed: " + status.error());
  // The user quit (or this launch handed its arguments over): the process ends now, without
  // waiting for tasks still running on the pool.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*status);
}

}  // namespace app
