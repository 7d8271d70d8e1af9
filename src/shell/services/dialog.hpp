// The dialog service: the native save dialog, the one dialog the page may show. The file the
// user picks joins the file-system service's run-time scope before the call replies, so the
// page can write it for the rest of the run.
//
//   save {options: {title, defaultPath, filters: [{name, extensions: [text]}]}}
//     -> the picked path, or null when the user cancels
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/services/fs.hpp"

namespace shell::services {

inline constexpr std::string_view dialog_service = "dialog";

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the "."
};

struct SaveRequest {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<SaveFilter> filters;
};

class DialogService {
 public:
  // Answers in place of the user: the picked file, or nothing for a cancelled dialog.
  using Hook = std::function<std::optional<std::filesystem::path>(const SaveRequest&)>;

  explicit DialogService(FsService& files) : files_(files) {}

  void set_test_hook(Hook hook) { hook_ = std::move(hook); }

  // Shows the save dialog (a GtkFileChooserNative, on the main thread) and answers on `reply`
  // once the user has chosen.
  void save(const util::Json& args, runtime::ReplyChannel& reply);

  // Gives the registry's "dialog" service (registered already) its "save" operation.
  void register_operations(ServiceRegistry& registry);

 private:
  // The reply once the user has chosen: the picked file joins the run-time scope first.
  runtime::Reply picked(const std::optional<std::filesystem::path>& file);

  FsService& files_;
  Hook hook_;
};

}  // namespace shell::services
