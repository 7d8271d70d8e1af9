// The portal session: one HTTP client with its own cookie store, for the life of the process.
#pragma once

#include <expected>

#include "citius/error.hpp"

namespace citius {

class CitiusClient {
 public:
  // Installs the process-wide TLS set-up and configures the one HTTP handle.
  static std::expected<CitiusClient, CitiusError> create();

  // Empties the cookie store and clears the login flag.
  void reset();

  bool logged_in() const { return logged_in_; }

 private:
  CitiusClient() = default;
  bool logged_in_ = false;
};

}  // namespace citius
