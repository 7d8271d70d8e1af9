// The fixture of the portal run tests: the standard site on the fake portal, stored
// credentials under a keychain service of the test's own (gnome-keyring, run under
// scripts/with-keyring), a task pool and the recorded events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>

#include "portal_test.hpp"
#include "citius/secrets.hpp"
#include "citius/state.hpp"
#include "command_call.hpp"
#include "platform/keychain.hpp"
#include "portal_site.hpp"
#include "slowdown.hpp"
#include "temp_dir.hpp"

namespace runs {

inline std::string unique_identifier() {
  std::random_device rd;
  return "test.tavrinco.runs." + std::to_string(rd()) + "." + std::to_string(rd());
}

class Fixture : public ::testing::Test {
 protected:
  fakeportal::FakePortal& portal = fakeportal::FakePortal::instance();
  testsupport::TempDir folders;
  std::string identifier = unique_identifier();
  std::string service = citius::secrets::service_name(identifier);
  std::shared_ptr<runtime::RecordingSink> sink = std::make_shared<runtime::RecordingSink>();
  std::shared_ptr<runtime::TaskPool> pool = std::make_shared<runtime::TaskPool>(4);
  runtime::AppHandle app{identifier, sink, pool, {folders.path() / "cache", folders.path() / "data"}};
  Site site = standard_site();

  void SetUp() override {
    app.manage(std::make_shared<citius::CitiusState>(portaltest::fresh_client(), *pool));
    portal.set_route(site.route());
    ASSERT_TRUE(citius::secrets::save({"joana", "segredo"}, service));
  }
  void TearDown() override {
    for (const char* account : {"credentials", "preferences"})
      if (auto entry = platform::keychain::Entry::create(service, account)) (void)entry->delete_secret();
    portal.reset();
  }

  std::future<runtime::Reply> start(runtime::Handler handler, util::Json args = util::Json::object()) {
    return testsupport::start_command(handler, app, args);
  }
  runtime::Reply call(runtime::Handler handler, util::Json args = util::Json::object()) {
    // A run of the fake portal takes seconds; under the sanitizers several times that.
    return testsupport::call_command(handler, app, args, std::chrono::seconds(60) * testsupport::kSlowdown);
  }
};

}  // namespace runs
