// The read-only flag of the document versions the front-end keeps in the cache folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/command.hpp"

namespace app::documents {

// Locks (readonly true: clears the three write bits) or unlocks (sets all three) a file or
// folder that lies inside <cache>/document_versions once both paths are canonical.
std::expected<void, std::string> set_file_readonly(const runtime::AppHandle& app, std::string_view path,
                                                   bool readonly);

// Command `set_file_readonly` {path, readonly} -> null.
void set_file_readonly_command(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply);

}  // namespace app::documents
