/*
 * Shows the native save dialog and answers the page's call when the user closes it. A call is
 * parsed into a SaveRequest, which goes either to the test hook, answered at once, or to a GTK
 * dialog. With the dialog, save returns before there is an answer: the reply channel moves into a
 * heap record that the response handler takes back and frees. Both ways end in picked, which
 * widens the file scope before the path is sent.
 */
#include "shell/services/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "platform/glib.hpp"
#include "shell/services/operations.hpp"
#include "util/args.hpp"
#include "util/files.hpp"

namespace shell::services {

namespace {

using util::Json;

// Missing options, or options that are no object, give an empty request, so a dialog without
// title, path or filters. One bad filter fails the whole call.
std::expected<SaveRequest, std::string> read_request(const Json& args) {
  SaveRequest request;
  const Json options = args.is_object() && args.contains("options") && args["options"].is_object()
                           ? args["options"]
                           : Json::object();
  util::args::Reader r(options, "dialog.save");
  request.title = r.optional<std::string>("title");
  request.default_path = r.optional<std::string>("defaultPath");
  const auto filters = r.optional<Json>("filters");
  if (!r.ok()) return std::unexpected(r.error());
  // The path goes to GTK as a C string, which would end at an embedded NUL and name another file.
  if (request.default_path && util::files::has_nul(*request.default_path))
    return std::unexpected(std::string(util::files::nul_refusal));
  if (filters) {
    if (!filters->is_array()) return std::unexpected(std::string("invalid type: filters must be a sequence"));
    for (const auto& filter : *filters) {
      util::args::Reader f(filter, "dialog.save");
      SaveFilter read;
      read.name = f.required<std::string>("name");
      read.extensions = f.required<std::vector<std::string>>("extensions");
      if (!f.ok()) return std::unexpected(f.error());
      request.filters.push_back(std::move(read));
    }
  }
  return request;
}

// What an open dialog needs to answer its call. Its own address is captured in answer, so it must
// stay where it was allocated until the response.
struct Pending {
  DialogService* service;
  runtime::ReplyChannel reply;
  std::function<void(std::optional<std::filesystem::path>)> answer;
};

// Takes over the record and the dialog reference, so it must run once per dialog. Any response but
// accept, such as cancel or closing the window, leaves file empty.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::filesystem::path> file;
  {
    // The inner scope releases the dialog before the answer is sent.
    const platform::glib::GPtr<GtkNativeDialog> done(dialog);
    if (response == GTK_RESPONSE_ACCEPT)
      if (const platform::glib::GText name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))})
        file = std::filesystem::path(name.get());
  }
  pending->answer(file);
}

}  // namespace

runtime::Reply DialogService::picked(const std::optional<std::filesystem::path>& file) {
  if (!file) return Json(nullptr);
  // If the scope refuses the file, the call fails and the page never receives a path it could not
  // use.
  if (auto added = files_.runtime_scope().allow_file(*file); !added) return std::unexpected(added.error());
  return Json(file->string());
}

void DialogService::save(const Json& args, runtime::ReplyChannel& reply) {
  auto request = read_request(args);
  if (!request) return reply.fail(request.error());
  if (hook_) return reply.send(picked(hook_(*request)));

  // The parent stays null when there is no default GtkApplication or it has no active window; the
  // dialog then opens without one.
  GtkWindow* parent = nullptr;
  if (GApplication* application = g_application_get_default(); application && GTK_IS_APPLICATION(application))
    parent = gtk_application_get_active_window(GTK_APPLICATION(application));
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request->title ? request->title->c_str() : "Save", parent,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request->default_path) {
    const std::filesystem::path path(*request->default_path);
    std::error_code ec;
    // An existing directory is opened with no name suggested. Otherwise the path is split:
    // "/tmp/a.txt" opens /tmp and suggests "a.txt", while a bare "a.txt" only sets the name.
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }
  }
  for (const auto& filter : request->filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    // A new filter has a floating reference that the chooser takes, so it is not released here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new Pending{this, std::move(reply), {}};
  pending->answer = [pending](std::optional<std::filesystem::path> file) {
    pending->reply.send(pending->service->picked(file));
  };
  // Connected before the dialog is shown, so no response can be missed.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

constexpr OperationTable<void (DialogService::*)(const Json&, runtime::ReplyChannel&), 1> operations{{
    {"save", &DialogService::save},
}};
static_assert(sorted_table(operations));

}  // namespace

void DialogService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, dialog_service, *this, operations);
}

}  // namespace shell::services
