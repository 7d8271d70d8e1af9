// An application handle with fixed folders in a temporary folder and a registered EmailState.
#pragma once

#include <memory>
#include <optional>

#include "email/state.hpp"
#include "runtime/command.hpp"
#include "runtime/events.hpp"
#include "runtime/tasks.hpp"
#include "temp_dir.hpp"

namespace cachetest {

class AppFixture {
 public:
  AppFixture()
      : app_("rozi.kelmora.tavrinco", std::make_shared<runtime::RecordingSink>(), std::make_shared<runtime::TaskPool>(1),
             runtime::AppHandle::Folders{dir_ / "cache", dir_ / "data"}) {
    app_.manage(state_);
  }

  const runtime::AppHandle& app() const { return app_; }
  email::EmailState& state() { return *state_; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path db_file() const { return data_dir() / "email.sqlite"; }

  // Calls a command handler as the dispatcher does and returns the one reply it sent.
  runtime::Reply call(runtime::Handler handler, const util::Json& args) {
    std::optional<runtime::Reply> reply;
    {
      runtime::ReplyChannel channel([&](runtime::Reply r) { reply = std::move(r); });
      handler(app_, args, channel);
    }
    return *reply;
  }

 private:
  testsupport::TempDir dir_;
  std::shared_ptr<email::EmailState> state_ = std::make_shared<email::EmailState>();
  runtime::AppHandle app_;
};

}  // namespace cachetest
