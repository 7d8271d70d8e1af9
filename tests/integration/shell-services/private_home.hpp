// What the service tests share: the application context of a test build, a private home
// (HOME and the XDG folders inside a temporary folder) and reading a file back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"

namespace servicetest {

inline constexpr const char* identifier = "rozi.kelmora.tavrinco";

inline const config::AppContext& context() {
  static const config::AppContext built = config::build_context_from(
      {"0.5.1", identifier, "http://localhost:3001/", "https://app.example.pt", "https://assets.example.pt", "", false});
  return built;
}

// Points HOME and the XDG folders into `root`/home; the home folder.
inline std::filesystem::path private_home(const std::filesystem::path& root) {
  const auto home = std::filesystem::canonical(root) / "home";
  std::filesystem::create_directories(home);
  const std::vector<std::pair<const char*, std::filesystem::path>> variables{
      {"HOME", home}, {"XDG_CACHE_HOME", home / "cache"}, {"XDG_DATA_HOME", home / "data"},
      {"XDG_CONFIG_HOME", home / "config"}};
  for (const auto& [name, value] : variables) setenv(name, value.c_str(), 1);
  return home;
}

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace servicetest
