// The service catalogue against what start-up serves and what the permission table grants:
// the registry holds the catalogue's services in its order, and every granted key reaches a
// handler (a service operation, or a command of the dispatcher), except the two file-system
// rows that name a folder scope instead of an operation.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/dispatcher.hpp"
#include "config/app_config.hpp"
#include "runtime/tasks.hpp"
#include "shell/application.hpp"
#include "shell/services/catalogue.hpp"

namespace {

struct Started {
  shell::Setup setup;
  std::unique_ptr<shell::Shell> shell;
};

std::unique_ptr<Started> start() {
  auto context = config::build_context_from(
      {"0.5.1", "rozi.kelmora.tavrinco", "http://localhost:3001/", "https://app.example.pt", "https://assets.example.pt", "", false});
  runtime::AppHandle app("rozi.kelmora.tavrinco", nullptr, std::make_shared<runtime::TaskPool>());
  shell::ServiceRegistry registry;
  for (const auto& entry : shell::services::catalogue)
    if (entry.provider == shell::services::Provider::desktop) registry.add_service(entry.id);
  auto started = std::unique_ptr<Started>(new Started{
      shell::Setup{std::move(context), app, std::move(registry), [](std::string_view, util::Json, runtime::ReplyChannel&) {
                     return false;
                   }, nullptr},
      nullptr});
  started->shell = shell::serve(started->setup);
  return started;
}

TEST(Catalogue, TheRegistryHoldsTheCataloguesServicesInItsOrder) {
  auto started = start();
  std::vector<std::string> expected;
  for (const auto& entry : shell::services::catalogue) expected.emplace_back(entry.id);
  EXPECT_EQ(started->setup.services.services(), expected);
}

TEST(Catalogue, EveryGrantedKeyReachesAHandler) {
  auto started = start();
  const auto& registry = started->setup.services;
  const auto& granted = started->setup.context.authority.table().granted;
  const std::set<std::string> scope_rows{"fs.scope-appcache-recursive", "fs.scope-appdata-recursive"};
  std::size_t operations = 0;
  for (const auto& [key, grants] : granted) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
      EXPECT_NE(app::dispatcher::find(key), nullptr) << key << " is granted but no command of the dispatcher";
      continue;
    }
    const std::string service = key.substr(0, dot);
    EXPECT_TRUE(registry.has_service(service)) << key << ": service not in the catalogue";
    const bool routed = registry.find(key) != nullptr || registry.find_caller_operation(key) != nullptr;
    if (scope_rows.contains(key)) {
      EXPECT_FALSE(routed) << key << " routes to an operation";
      continue;
    }
    EXPECT_TRUE(routed) << key << " is granted but routes to no operation";
    ++operations;
  }
  EXPECT_GT(operations, 0u);
}

TEST(Catalogue, EveryServedOperationIsGranted) {
  // An operation that no row grants can never be called: a misspelt name in a table.
  auto started = start();
  const auto& registry = started->setup.services;
  const auto& granted = started->setup.context.authority.table().granted;
  for (const auto& key : registry.keys()) EXPECT_TRUE(granted.contains(key)) << key << " is served but not granted";
}

}  // namespace
