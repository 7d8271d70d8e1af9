// The compiled-in application configuration, built once at start-up.
#pragma once

#include <stdexcept>
#include <string>

namespace config {

// A compiled-in literal that does not parse: a build fault that stops the start-up.
class MalformedLiteral : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ApplicationConfig {
  std::string identifier;
};

struct AppContext {
  ApplicationConfig config;
};

// Builds the application context from the compiled-in literals; throws MalformedLiteral.
AppContext build_context();

}  // namespace config
