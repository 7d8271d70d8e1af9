// The operating-system information service. No operation takes arguments.
//
//   arch          -> the machine's architecture as uname gives it ("x86_64", "aarch64", ...)
//   exe_extension -> the extension of executables without the "." ("" here)
//   family        -> "unix"
//   locale        -> the user's locale as a BCP 47 tag ("pt-PT"), or null when none is set
//                    or it is "C" or "POSIX"
//   os_type       -> "linux"
//   platform      -> "linux"
//   version       -> the kernel release as uname gives it
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell::services {

inline constexpr std::string_view os_service = "os";

// The BCP 47 tag of a POSIX locale name ("pt_PT.UTF-8@euro" -> "pt-PT"); nothing for an
// empty name, "C" or "POSIX".
std::optional<std::string> locale_tag(std::string_view posix_name);

class OsService {
 public:
  // The operation of that name ("Command os.<name> not found" for any other).
  runtime::Reply run(std::string_view operation, const util::Json& args) const;

  runtime::Reply arch(const util::Json& args) const;
  runtime::Reply exe_extension(const util::Json& args) const;
  runtime::Reply family(const util::Json& args) const;
  runtime::Reply locale(const util::Json& args) const;
  runtime::Reply os_type(const util::Json& args) const;
  runtime::Reply platform(const util::Json& args) const;
  runtime::Reply version(const util::Json& args) const;

  // Gives the registry's "os" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);
};

}  // namespace shell::services
