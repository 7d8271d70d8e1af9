// Helpers of the portal tests: a client pointed at the fake portal, and a capture of the
// session code's log records.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "citius/client.hpp"
#include "fake_portal.hpp"

namespace portaltest {

// A fresh client on the fake portal, whose modes are back to their defaults.
inline citius::CitiusClient fresh_client() {
  auto& portal = fakeportal::FakePortal::instance();
  portal.reset();
  auto client = citius::CitiusClient::create();
  if (!client) throw std::runtime_error(citius::debug_string(client.error()));
  return std::move(*client);
}

// Attaches a sink to "app_lib::citius::client" at information level while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%v");
    logger_ = spdlog::get("app_lib::citius::client");
    if (!logger_) throw std::runtime_error("the portal logger is not registered");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::info);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(spdlog::level::off);
  }
  std::vector<std::string> lines() const {
    auto all = sink_->last_formatted();
    for (auto& line : all)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return all;
  }
  bool has_line_starting(const std::string& prefix) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace portaltest
