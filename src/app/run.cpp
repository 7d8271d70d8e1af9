#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "citius/state.hpp"
#include "email/state.hpp"
#include "runtime/app_handle.hpp"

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
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the generated application context failed during creation: " + job.failure);
  return std::move(*job.result);
}

int run(int /*argc*/, char** /*argv*/) {
  // The portal client comes first: it sets up the process-wide TLS state that every later
  // TLS connection relies on.
  auto client = citius::CitiusClient::create();
  if (!client) fatal("failed to initialize CITIUS client: " + citius::debug_string(client.error()));

  auto tasks = std::make_shared<runtime::TaskPool>();
  auto citius_state = std::make_shared<citius::CitiusState>(std::move(*client), *tasks);

  auto context = build_context_on_thread(config::build_context);

  runtime::AppHandle handle(context.config.identifier, std::make_shared<runtime::RecordingSink>(), tasks);
  handle.manage(citius_state);
  handle.manage(std::make_shared<email::EmailState>());

  // Without a window the program has nothing to run: it stops once its tasks are done.
  tasks->join();
  return 0;
}

}  // namespace app
