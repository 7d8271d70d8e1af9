/*
 * Decides, draw by draw, whether a connection or a portal request gets a fault and which one.
 * begin() seeds the generator and switches the draws on, connection() and request() draw from it,
 * and end() switches them off and reports the number. Both kinds of draw share one generator under
 * one mutex, so the order of the calls decides which fault each one gets.
 */
#include "faults.hpp"

#include <fstream>
#include <functional>
#include <iterator>

namespace soak {

using testsupport::Fault;
using namespace std::chrono_literals;

FaultPlan::FaultPlan(std::string stream, double connection_rate, double request_rate)
    : stream_(std::move(stream)), connection_rate_(connection_rate), request_rate_(request_rate) {}

void FaultPlan::begin(std::uint64_t seed, std::uint64_t run) {
  std::lock_guard lock(mutex_);
  // The stream's name is part of the seed, so two plans begun with the same seed and run draw
  // differently.
  std::seed_seq seq{seed, run, std::uint64_t(std::hash<std::string>{}(stream_))};
  rng_.seed(seq);
  on_ = true;
  // counts_ is left alone: it adds up over all runs, while drawn_ is for this one.
  drawn_ = 0;
}

std::uint64_t FaultPlan::end() {
  std::lock_guard lock(mutex_);
  on_ = false;
  return drawn_;
}

// Expects the caller to hold mutex_; locking it here again would deadlock.
void FaultPlan::count(const std::string& kind) {
  ++drawn_;
  ++counts_[stream_ + " " + kind];
}

Fault FaultPlan::connection() {
  std::lock_guard lock(mutex_);
  // Returns before any draw, so connections made while off do not move the generator.
  if (!on_) return {};
  std::uniform_real_distribution<double> share(0, 1);
  // The share lies in [0, 1): a rate of 0 gives no faults, a rate of 1 gives one each time. The
  // number is drawn even when no fault follows, so each connection moves the generator on.
  if (share(rng_) >= connection_rate_) return {};
  std::uniform_int_distribution<std::size_t> bytes(0, 6000);
  Fault fault;
  switch (rng_() % 4) {
    case 0:
      fault.kind = Fault::Kind::reset;
      fault.after = bytes(rng_);
      count("reset mid-stream");
      break;
    case 1:
      fault.kind = Fault::Kind::stall;
      fault.after = bytes(rng_);
      count("stall");
      break;
    case 2:
      fault.kind = Fault::Kind::trickle;
      // Either just fast enough for the stall limit (1 KiB a window) or too slow for it.
      if (rng_() % 2 == 0) {
        fault.chunk = 1024;
        fault.interval = 20ms;
        count("trickle");
      } else {
        fault.chunk = 64;
        fault.interval = 100ms;
        count("trickle below the stall limit");
      }
      break;
    default:
      fault.kind = Fault::Kind::delay;
      fault.interval = std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1200)(rng_));
      count("delay");
      break;
  }
  return fault;
}

std::optional<fakeportal::Page> FaultPlan::request(const fakeportal::Request& request) {
  std::lock_guard lock(mutex_);
  if (!on_) return std::nullopt;
  std::uniform_real_distribution<double> share(0, 1);
  if (share(rng_) >= request_rate_) return std::nullopt;
  // For a document the cut-off answer has a chance of 1/2 and the four others 1/8 each; for other
  // requests the four have 1/4 each and the cut-off one does not occur.
  const bool document = request.target.find("ActoProcessual.aspx") != std::string::npos;
  // A document request draws a cut-off document half the time, else one of the page faults.
  switch (document && rng_() % 2 == 0 ? 4 : rng_() % 4) {
    case 0:
      count("HTTP 500");
      return fakeportal::Page{500, "<html><body>Erro</body></html>"};
    case 1:
      count("HTTP 429");
      return fakeportal::Page{429, "<html><body>Too many requests</body></html>"};
    case 2:
      count("HTTP 410");
      return fakeportal::Page{410, "<html><body>Gone</body></html>"};
    case 3: {
      // The session ended: the portal answers with its login form.
      count("session expiry");
      std::ifstream in(std::string(TAVRINCO_FIXTURES) + "/citius/login_form.html", std::ios::binary);
      // The status is 200, so just the body tells this page from the one asked for.
      return fakeportal::Page{200, std::string(std::istreambuf_iterator<char>(in), {})};
    }
    default: {
      count("truncated document");
      fakeportal::Page cut{200, "", "application/pdf"};
      cut.streamed = 8192;
      // Gives 1 to 8000, below the 8192 set above, so the cut falls at least 192 bytes before the
      // end.
      cut.cut_after = 1 + rng_() % 8000;
      return cut;
    }
  }
}

std::map<std::string, std::uint64_t> FaultPlan::counts() const {
  // Locked because a run's draws may be adding kinds while the map is copied.
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace soak
