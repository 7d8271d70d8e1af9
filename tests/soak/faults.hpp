// The faults of one stream of connections or requests (the mail server's, the portal's),
// drawn from a seed: each faulty run draws from a generator seeded by the soak's seed, the
// run's number and the stream, so that the same seed draws the same faults in the same order.
// Off between faulty runs: every draw passes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "fake_portal.hpp"
#include "fault_relay.hpp"

namespace soak {

class FaultPlan {
 public:
  // `connection_rate`, `request_rate`: the share of connections and of portal requests that
  // get a fault.
  FaultPlan(std::string stream, double connection_rate, double request_rate);

  // Faults from now on, drawn from the generator of (seed, run).
  void begin(std::uint64_t seed, std::uint64_t run);
  // No faults from now on; gives the number drawn since begin().
  std::uint64_t end();

  // The fault of a new connection (for the relay).
  testsupport::Fault connection();
  // A fault in place of the portal's answer to `request`, or nothing (the page as it is).
  std::optional<fakeportal::Page> request(const fakeportal::Request& request);

  // The faults drawn so far, by kind.
  std::map<std::string, std::uint64_t> counts() const;

 private:
  void count(const std::string& kind);

  const std::string stream_;
  const double connection_rate_, request_rate_;
  mutable std::mutex mutex_;
  bool on_ = false;
  std::mt19937_64 rng_;
  std::uint64_t drawn_ = 0;
  std::map<std::string, std::uint64_t> counts_;
};

}  // namespace soak
