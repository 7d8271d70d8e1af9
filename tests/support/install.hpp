// Running a tool of the machine, and installing this build into a temporary prefix.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ToolResult {
  int status = -1;     // the exit status; -1 when it did not exit normally
  std::string output;  // standard output and error together
};

// Runs `argv` through /bin/sh, each word quoted so that the shell expands none of them, with
// `environment` ("NAME=value") added to this process's. A tool still running after `limit_s`
// seconds is stopped (SIGTERM, then SIGKILL 5 s later); its status is then 124 (137 after the
// SIGKILL).
ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                    int limit_s = 60);

// `cmake --install` of this build (TAVRINCO_BUILD_DIR) into `prefix`; `component` empty: all.
ToolResult install_build(const std::filesystem::path& prefix, const std::string& component = "");

}  // namespace testsupport
