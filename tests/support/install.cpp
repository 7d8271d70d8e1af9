/*
 * Turns an argument list into one shell command line, reads its output through a pipe to the end,
 * then takes its status; installing the build only composes such a list.
 */
#include "install.hpp"

#include <cstdio>
#include <sys/wait.h>

namespace testsupport {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // reopens them: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int limit_s) {
  std::string command = "timeout --kill-after=5 " + std::to_string(limit_s);
  // The shell does not take a quoted 'NAME=value' as an assignment, so env has to set it.
  if (!environment.empty()) command += " env";
  for (const auto& variable : environment) command += " " + quoted(variable);
  for (const auto& argument : argv) command += " " + quoted(argument);
  command += " 2>&1 </dev/null";
  ToolResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Draining the pipe before pclose keeps a tool with much output from blocking on a full pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

ToolResult install_build(const std::filesystem::path& prefix, const std::string& component) {
  std::vector<std::string> argv{"cmake", "--install", TAVRINCO_BUILD_DIR, "--prefix", prefix.string()};
  if (!component.empty()) argv.insert(argv.end(), {"--component", component});
  // The default limit applies: an install running past 60 s is stopped.
  return run_tool(argv);
}

}  // namespace testsupport
