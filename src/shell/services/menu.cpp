#include "shell/services/menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "platform/glib.hpp"
#include "shell/services/image.hpp"
#include "shell/services/operations.hpp"
#include "util/args.hpp"
#include "util/ascii.hpp"

namespace shell::services {

using util::Json;

namespace {

// Only Menu and Submenu hold items. A Menu stands alone and is refused as an item of another
// container; nesting is done with a Submenu.
enum class Kind { Menu, Submenu, Item, Check, Icon, Predefined };

// The kind names as callers send them and as records give them back. Both directions read this
// table, so a new kind needs a row here or it can neither be made nor named.
constexpr std::array<std::pair<std::string_view, Kind>, 6> kind_names{{
    {"Menu", Kind::Menu},
    {"Submenu", Kind::Submenu},
    {"MenuItem", Kind::Item},
    {"Check", Kind::Check},
    {"Icon", Kind::Icon},
    {"Predefined", Kind::Predefined},
}};

// The reverse lookup for records. The view points at string literals in the table, so it stays
// valid for the whole run.
std::string_view name_of(Kind kind) {
  for (const auto& [name, k] : kind_names)
    if (k == kind) return name;
  return "";
}

// The predefined items: their name, their text, and what they do to the window.
enum class Action { None, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, CloseWindow, Quit };
// One row of the table below. The text is the label used when the caller gives none, and
// Action::None marks the separator, which gets no label at all.
struct Predefined {
  std::string_view name;
  std::string_view text;
  Action action;
};
constexpr std::array<Predefined, 12> predefined_items{{
    {"CloseWindow", "Close Window", Action::CloseWindow},
    {"Copy", "Copy", Action::Copy},
    {"Cut", "Cut", Action::Cut},
    {"Fullscreen", "Fullscreen", Action::Fullscreen},
    {"Maximize", "Maximize", Action::Maximize},
    {"Minimize", "Minimize", Action::Minimize},
    {"Paste", "Paste", Action::Paste},
    {"Quit", "Quit", Action::Quit},
    {"Redo", "Redo", Action::Redo},
    {"SelectAll", "Select All", Action::SelectAll},
    {"Separator", "", Action::None},
    {"Undo", "Undo", Action::Undo},
}};

// Matches the name exactly, case included. The pointer goes into a constant table, so nodes can
// keep it without owning it; null means the name is unknown.
const Predefined* find_predefined(std::string_view name) {
  for (const auto& item : predefined_items)
    if (item.name == name) return &item;
  return nullptr;
}

// Icons in menus are shown at this size.
constexpr int icon_side = 16;

}  // namespace

// Splits the text at each plus sign and treats every part but the last as a modifier.
// "Ctrl+Shift+K" gives the control and shift masks with the key k; "K+Ctrl" fails because
// something follows the key, and "Ctrl" or "Ctrl+" fails because no key is left. Modifiers are
// accepted in any order and in any letter case.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  bool have_key = false;
  while (!text.empty()) {
    // Searching from index 1 keeps a leading plus in the part. In "Ctrl++" the first round takes
    // "Ctrl" and leaves "+"; the second finds no further plus, so the part is "+" and becomes the
    // key. It also means that a part is never empty.
    const auto plus = text.find('+', 1);  // a "+" first is the key "+" itself
    std::string part(text.substr(0, plus));
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    if (have_key) return std::nullopt;  // the key comes last
    const std::string lower = util::ascii_lower(part);
    // The command key names map to Control too, so one accelerator string written for several
    // platforms works here.
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control" ||
        lower == "cmd" || lower == "command") {
      out.modifiers |= GDK_CONTROL_MASK;
    } else if (lower == "shift") {
      out.modifiers |= GDK_SHIFT_MASK;
    } else if (lower == "alt" || lower == "option" || lower == "altgr") {
      out.modifiers |= GDK_MOD1_MASK;
    } else if (lower == "super" || lower == "meta") {
      out.modifiers |= GDK_SUPER_MASK;
    } else {
      have_key = true;
      if (part.size() == 1) {
        // The letter is lowered so that "K" and "k" name the same key; Shift has to be written out
        // as a modifier. The cast keeps a byte above 127 from turning negative where char is
        // signed.
        out.key = gdk_unicode_to_keyval(static_cast<unsigned char>(util::ascii_lower(part[0])));
        continue;
      }
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> aliases{{
          {"enter", "Return"},
          {"esc", "Escape"},
          {"plus", "plus"},
          {"space", "space"},
          {"up", "Up"},
          {"down", "Down"},
          {"left", "Left"},
          {"right", "Right"},
          {"pageup", "Page_Up"},
          {"pagedown", "Page_Down"},
      }};
      // Names without an alias go to GDK as written, and GDK's names are case sensitive: "F5" is
      // found, "f5" is not. The aliases are compared in lower case, so "ESC" and "Esc" both become
      // "Escape".
      std::string name = part;
      for (const auto& [alias, gdk_name] : aliases)
        if (lower == alias) name = gdk_name;
      out.key = gdk_keyval_from_name(name.c_str());
      // GDK answers an unknown name with VoidSymbol, which must not pass as a real key.
      if (out.key == GDK_KEY_VoidSymbol || out.key == 0) return std::nullopt;
    }
  }
  if (!have_key) return std::nullopt;
  return out;
}

// One menu or item. Its widget is a GtkMenu (or, once it is the window's menu bar, a
// GtkMenuBar) for a "Menu", else a GtkMenuItem with a GtkAccelLabel (and a GtkImage for an
// "Icon") or a separator; a "Submenu" holds its items in the GtkMenu attached to its widget.
class MenuNode final : public Resource {
 public:
  // Makes the node without a widget. build has to follow before any other use, since the other
  // methods and even the destructor work on the widget; predefined must not be null for the kind
  // Predefined.
  MenuNode(Kind kind, std::string id, std::string text, const Predefined* predefined)
      : kind_(kind), id_(std::move(id)), text_(std::move(text)), predefined_(predefined) {}
  // The widget reference and the signal handler belong to this one address, so a copy would
  // release the widget twice.
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  ~MenuNode() override {
    // Items that live on (the page still holds them) leave this menu whole.
    for (auto& child : children_) {
      child->parent_ = nullptr;
      child->leave_shell();
    }
    children_.clear();
    // The handler carries this node's address, so it is cut before the widget goes and no late
    // signal can reach a dead node.
    g_signal_handlers_disconnect_by_data(widget_, this);
    gtk_widget_destroy(widget_);
    // Gives back the reference that build took. Destroying the widget only detaches it and breaks
    // its links; its memory lasts until the final reference is dropped.
    g_object_unref(widget_);
  }

  Kind kind() const { return kind_; }
  bool is_container() const { return kind_ == Kind::Menu || kind_ == Kind::Submenu; }
  const std::string& id() const { return id_; }
  std::int64_t rid = 0;
  MenuNode* parent() const { return parent_; }
  const std::vector<std::shared_ptr<MenuNode>>& children() const { return children_; }
  GtkWidget* widget() const { return widget_; }
  // Where the items of a container go.
  GtkMenuShell* shell() const {
    // A Submenu's own widget is the item the user points at, while its children live in the menu
    // attached to that item. For a Menu the widget is itself the shell, whether it is still a
    // GtkMenu or already a menu bar.
    if (kind_ == Kind::Submenu) return GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget_)));
    return GTK_MENU_SHELL(widget_);
  }

  // Creates the widget for the kind and then its contents; call it once, right after construction.
  // A Menu and a separator stop early, so they have no label and no handler, and the two flags do
  // not touch them.
  void build(bool enabled, bool checked) {
    switch (kind_) {
      case Kind::Menu: widget_ = gtk_menu_new(); break;
      case Kind::Check: widget_ = gtk_check_menu_item_new(); break;
      case Kind::Predefined:
        if (predefined_->action == Action::None) {
          widget_ = gtk_separator_menu_item_new();
          break;
        }
        // A predefined item other than the separator is an ordinary menu item on the GTK side; the
        // difference shows only when it is activated.
        [[fallthrough]];
      default: widget_ = gtk_menu_item_new(); break;
    }
    // A new widget starts with a floating reference that the first container would claim. Sinking
    // it makes this node an owner, so the widget survives being taken out of one menu and put into
    // another.
    g_object_ref_sink(widget_);
    if (kind_ == Kind::Menu || (kind_ == Kind::Predefined && predefined_->action == Action::None)) return;
    label_ = gtk_accel_label_new(text_.c_str());
    gtk_label_set_xalign(GTK_LABEL(label_), 0.0f);
    // Ties the label to the item whose shortcut it displays.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label_), widget_);
    if (kind_ == Kind::Icon) {
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      image_ = gtk_image_new();
      gtk_container_add(GTK_CONTAINER(box), image_);
      // Packed from the end with expand and fill, the label takes the space that the icon leaves
      // free.
      gtk_box_pack_end(GTK_BOX(box), label_, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(widget_), box);
    } else {
      gtk_container_add(GTK_CONTAINER(widget_), label_);
    }
    if (kind_ == Kind::Submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_), gtk_menu_new());
    if (kind_ == Kind::Check) set_checked(checked);
    gtk_widget_set_sensitive(widget_, enabled);
    gtk_widget_show_all(widget_);
    // Connected last, after the initial checked state is set, so building an item cannot look like
    // a click.
    g_signal_connect(widget_, "activate", G_CALLBACK(on_activate), this);
  }

  // Puts `child` at `position` (past the end: last) of this container's items, taking it out
  // of any menu it was in.
  void insert(const std::shared_ptr<MenuNode>& child, std::size_t position) {
    // A widget can have one parent only, so the child leaves its old menu first. If that is this
    // same container, the position counts in the list without the child: moving a in [a, b, c] to
    // position 2 gives [b, c, a].
    if (child->parent_ != nullptr) child->parent_->take_out(*child);
    // Clamped after the removal above, because the list may just have become shorter. The same
    // number then serves the child list and the GTK shell, which keeps the two in the same order.
    position = std::min(position, children_.size());
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), child);
    child->parent_ = this;
    gtk_menu_shell_insert(shell(), child->widget_, static_cast<int>(position));
  }
  // Takes `child` out of this container; false when it is not in it.
  bool take_out(MenuNode& child) {
    // Compares addresses, not ids, because ids come from the caller and may repeat.
    auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == &child; });
    if (it == children_.end()) return false;
    auto keep = *it;  // the child lives on at least until it is out
    children_.erase(it);
    child.parent_ = nullptr;
    child.leave_shell();
    return true;
  }
  // Takes this item's widget out of the shell it is in (none once the window destroyed it).
  void leave_shell() {
    // The parent is asked of GTK and not taken from parent_, so this also works in the destructor,
    // where parent_ is already cleared. The node's own reference keeps the widget alive after the
    // removal.
    if (GtkWidget* holder = gtk_widget_get_parent(widget_)) gtk_container_remove(GTK_CONTAINER(holder), widget_);
  }
  // Whether this node is `other` or holds it at any depth.
  bool holds(const MenuNode* other) const {
    // Climbs from the other node towards the root. add_items uses this to refuse cycles: in a
    // cycle this climb might not end, and the shared pointers would keep the nodes alive for good.
    for (const MenuNode* at = other; at != nullptr; at = at->parent_)
      if (at == this) return true;
    return false;
  }

  const std::string& text() const { return text_; }
  void set_text(std::string text) {
    text_ = std::move(text);
    if (label_ != nullptr) gtk_label_set_text(GTK_LABEL(label_), text_.c_str());
  }
  // Reads the item's own flag, not that of the menus around it, so an item inside a disabled
  // Submenu can still answer true.
  bool enabled() const { return widget_ != nullptr && gtk_widget_get_sensitive(widget_); }
  void set_enabled(bool enabled) { gtk_widget_set_sensitive(widget_, enabled); }
  bool checked() const { return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget_)); }
  void set_checked(bool checked) {
    // GTK activates a check item whose state it changes; that is no click.
    quiet_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
    quiet_ = false;
  }
  bool has_label() const { return label_ != nullptr; }
  // Sets the shortcut that the label draws; key 0 draws none. It needs a label, so callers test
  // has_label first.
  void set_accelerator(const std::optional<Accelerator>& accelerator) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label_), accelerator ? accelerator->key : 0,
                              static_cast<GdkModifierType>(accelerator ? accelerator->modifiers : 0));
  }
  void set_icon(const Image* image) {
    if (image == nullptr) return gtk_image_clear(GTK_IMAGE(image_));
    // pixbuf hands over a new object, held here only until the scaled copy exists. The GtkImage
    // takes its own reference to that copy, so neither the pixbufs nor the Image have to outlive
    // this call.
    const platform::glib::GPtr<GdkPixbuf> full(image->pixbuf());
    const platform::glib::GPtr<GdkPixbuf> scaled(
        gdk_pixbuf_scale_simple(full.get(), icon_side, icon_side, GDK_INTERP_BILINEAR));
    gtk_image_set_from_pixbuf(GTK_IMAGE(image_), scaled.get());
  }

  // Replaces this "Menu"'s GtkMenu by a GtkMenuBar holding the same items.
  void become_bar() {
    // Makes a repeated call harmless; a menu that is a bar stays one, as nothing here turns it
    // back.
    if (GTK_IS_MENU_BAR(widget_)) return;
    GtkWidget* bar = gtk_menu_bar_new();
    g_object_ref_sink(bar);
    // The items have to move before the old menu is destroyed, because destroying a container
    // destroys the widgets inside it. The child list stays as it is, so the order carries over.
    for (const auto& child : children_) {
      g_object_ref(child->widget_);
      gtk_container_remove(GTK_CONTAINER(widget_), child->widget_);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), child->widget_);
      g_object_unref(child->widget_);
    }
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
    // The node, its rid and its children stay the same; later inserts reach the bar because shell
    // reads this field anew.
    widget_ = bar;
    gtk_widget_show(bar);
  }

  // An item made without an id is known by its rid.
  void name_by_rid() { id_ = std::to_string(rid); }

  // An open node reports its rid; one whose rid no longer leads to it reports null, though it may
  // still sit in a menu.
  Json record(bool open) const {
    return Json{{"rid", open ? Json(rid) : Json(nullptr)}, {"id", id_}, {"kind", name_of(kind_)}};
  }

  // Points at the service's own sink, which may be empty; on_activate tests both the pointer and
  // the function.
  EmitEvent* emit = nullptr;
  // Read at each click and not copied, so hooks that are set after the item was made still take
  // effect.
  const MenuWindow* window = nullptr;
  // How many tray icons show this "Menu"; such a menu cannot become a menu bar.
  int trays = 0;

 private:
  // GTK also activates an item when its submenu opens and when code changes a check mark; neither
  // counts as a click. For the rest the event carries only the id, so items that share an id look
  // alike to the receiver.
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<MenuNode*>(data);
    if (self->quiet_ || self->kind_ == Kind::Submenu) return;
    if (self->kind_ == Kind::Predefined) return self->act();
    if (self->emit != nullptr && *self->emit) (*self->emit)(menu_event, Json(self->id_));
  }

  // Runs in two steps: first the actions that need no toplevel window, such as editing and
  // quitting, then those that do. Without a web view or a window the action does nothing.
  void act() const {
    GtkWidget* view = window->view ? window->view() : nullptr;
    GtkWidget* top = window->window ? window->window() : nullptr;
    auto edit = [view](const char* command) {
      if (view != nullptr) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
    };
    switch (predefined_->action) {
      case Action::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
      case Action::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
      case Action::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
      case Action::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      case Action::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
      case Action::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
      case Action::Quit:
        // Ends the application's main loop directly, whereas CloseWindow below asks the window to
        // close and lets its handlers decide.
        if (GApplication* application = g_application_get_default()) g_application_quit(application);
        return;
      case Action::None: return;
      default: break;
    }
    if (top == nullptr) return;
    GtkWindow* w = GTK_WINDOW(top);
    switch (predefined_->action) {
      case Action::Minimize: return gtk_window_iconify(w);
      // Minimize only goes one way, but Maximize and Fullscreen are toggles: choosing the item
      // again restores the window.
      case Action::Maximize: return gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
      case Action::Fullscreen: {
        GdkWindow* gdk = gtk_widget_get_window(top);
        // The fullscreen state is read from the GdkWindow, which does not exist before the widget
        // is realized; until then the window counts as not fullscreen.
        const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return full ? gtk_window_unfullscreen(w) : gtk_window_fullscreen(w);
      }
      case Action::CloseWindow: return gtk_window_close(w);
      default: return;
    }
  }

  Kind kind_;
  std::string id_;
  std::string text_;
  const Predefined* predefined_;
  GtkWidget* widget_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* image_ = nullptr;
  // A plain pointer, so that parent and child do not keep each other alive. insert sets it;
  // take_out and the parent's destructor clear it, so it never outlasts the parent.
  MenuNode* parent_ = nullptr;
  // Shared ownership: an item stays alive in its menu even after its rid is gone from the table.
  std::vector<std::shared_ptr<MenuNode>> children_;
  // True only while set_checked runs, to mute the activation that GTK sends from inside that call.
  bool quiet_ = false;
};

namespace {

// Rows must stay sorted by name, and the count in the type must match; the assertion below stops
// the build when the order is broken. The rows that run elsewhere accept the call and do nothing.
constexpr OperationTable<runtime::Reply (MenuService::*)(const Caller&, const util::Json&), 22> menu_operations{{
    {"append", &MenuService::append},
    {"create_default", &MenuService::create_default},
    {"get", &MenuService::get},
    {"insert", &MenuService::insert},
    {"is_checked", &MenuService::is_checked},
    {"is_enabled", &MenuService::is_enabled},
    {"items", &MenuService::items},
    {"new", &MenuService::create},
    {"popup", &MenuService::popup},
    {"prepend", &MenuService::prepend},
    {"remove", &MenuService::remove},
    {"remove_at", &MenuService::remove_at},
    {"set_accelerator", &MenuService::set_accelerator},
    {"set_as_app_menu", &MenuService::elsewhere},
    {"set_as_help_menu_for_nsapp", &MenuService::elsewhere},
    {"set_as_window_menu", &MenuService::set_as_window_menu},
    {"set_as_windows_menu_for_nsapp", &MenuService::elsewhere},
    {"set_checked", &MenuService::set_checked},
    {"set_enabled", &MenuService::set_enabled},
    {"set_icon", &MenuService::set_icon},
    {"set_text", &MenuService::set_text},
    {"text", &MenuService::text},
}};
static_assert(sorted_table(menu_operations));

std::string key_of(std::string_view operation) { return operation_key(menu_service, operation); }

std::string too_many_items() { return "a menu holds at most " + std::to_string(max_menu_items) + " items"; }

}  // namespace

MenuService::MenuService(ResourceTable& resources, ImageService& images, EmitEvent emit)
    : resources_(resources), images_(images), emit_(std::move(emit)) {}

MenuService::~MenuService() = default;

// Reads the named argument as a rid and finds its node. The operation key goes to the reader for
// its error texts.
std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::node(const Json& args, std::string_view key,
                                                                        std::string_view name) const {
  util::args::Reader r(args, key);
  const auto rid = r.required<std::int64_t>(name);
  if (!r.ok()) return std::unexpected(r.error());
  auto found = resources_.get<MenuNode>(rid);
  if (!found) return std::unexpected(invalid_resource(rid));
  return found;
}

// Finds a menu that can still pop up. A Submenu is refused, and so is a Menu that became the menu
// bar, since its widget is no longer a GtkMenu.
std::expected<std::shared_ptr<MenuNode>, std::string> MenuService::menu_of(std::int64_t rid) const {
  auto found = resources_.get<MenuNode>(rid);
  if (!found) return std::unexpected(invalid_resource(rid));
  if (found->kind() != Kind::Menu) return std::unexpected("resource id " + std::to_string(rid) + " is no menu");
  if (GTK_IS_MENU_BAR(found->widget()))
    return std::unexpected("menu " + std::to_string(rid) + " is the window's menu bar");
  return found;
}

GtkWidget* MenuService::gtk_menu_of(MenuNode& menu, int shown) {
  // The count guards the returned pointer: while it is above 0, set_as_window_menu refuses this
  // menu, because become_bar would destroy the widget. A negative value lowers the count again.
  menu.trays += shown;
  return menu.widget();
}

Json MenuService::record(const MenuNode& item) const {
  // Compares the node itself, not just whether the rid is present, so a rid that is closed or
  // leads to another resource yields null in the record.
  return item.record(resources_.get<MenuNode>(item.rid).get() == &item);
}

runtime::Reply MenuService::create(const Caller&, const Json& args) {
  const auto key = key_of("new");
  util::args::Reader r(args, key);
  const auto kind_name = r.required<std::string>("kind");
  const auto options = r.optional<Json>("options").value_or(Json::object());
  if (!r.ok()) return std::unexpected(r.error());
  if (!options.is_object()) return std::unexpected(std::string("the options of a menu item are a record"));
  const auto kind = std::find_if(kind_names.begin(), kind_names.end(), [&](const auto& k) { return k.first == kind_name; });
  if (kind == kind_names.end()) return std::unexpected("unknown kind of menu item " + kind_name);

  util::args::Reader o(options, key);
  auto id = o.optional<std::string>("id");
  auto text = o.optional<std::string>("text");
  const auto enabled = o.optional<bool>("enabled").value_or(true);
  const auto checked = o.optional<bool>("checked").value_or(false);
  const auto accelerator_text = o.optional<std::string>("accelerator");
  const auto icon_rid = o.optional<std::int64_t>("icon");
  const auto items = o.optional<std::vector<std::int64_t>>("items");
  const auto item = o.optional<std::string>("item");
  if (!o.ok()) return std::unexpected(o.error());

  const Predefined* predefined = nullptr;
  if (kind->second == Kind::Predefined) {
    if (!item) return std::unexpected(std::string("a predefined menu item needs options.item"));
    predefined = find_predefined(*item);
    if (predefined == nullptr) return std::unexpected("unknown predefined menu item " + *item);
    if (!text) text = std::string(predefined->text);
  }
  std::optional<Accelerator> accelerator;
  if (accelerator_text) {
    accelerator = parse_accelerator(*accelerator_text);
    if (!accelerator) return std::unexpected("invalid accelerator " + *accelerator_text);
  }
  std::shared_ptr<Image> icon;
  if (icon_rid) {
    auto found = images_.find(*icon_rid);
    if (!found) return std::unexpected(found.error());
    icon = *found;
  }
  std::vector<std::shared_ptr<MenuNode>> children;
  for (auto rid : items.value_or(std::vector<std::int64_t>{})) {
    auto child = resources_.get<MenuNode>(rid);
    if (!child) return std::unexpected(invalid_resource(rid));
    if (child->kind() == Kind::Menu) return std::unexpected("a menu cannot be an item; make a Submenu");
    children.push_back(std::move(child));
  }

  if (children.size() > max_menu_items) return std::unexpected(too_many_items());

  auto made = std::make_shared<MenuNode>(kind->second, id.value_or(""), text.value_or(""), predefined);
  made->build(enabled, checked);
  made->emit = &emit_;
  made->window = &window_;
  if (accelerator && made->has_label()) made->set_accelerator(accelerator);
  if (icon && kind->second == Kind::Icon) made->set_icon(icon.get());
  if (made->is_container())
    for (const auto& child : children) made->insert(child, made->children().size());
  auto rid = resources_.try_add(made);
  if (!rid) return std::unexpected(rid.error());
  made->rid = *rid;
  if (!id) made->name_by_rid();
  return record(*made);
}

runtime::Reply MenuService::add_items(const Json& args, std::string_view key, int where) {
  auto container = node(args, key);
  if (!container) return std::unexpected(container.error());
  if (!(*container)->is_container()) return std::unexpected("resource id " + std::to_string((*container)->rid) + " holds no items");
  util::args::Reader r(args, key);
  const auto given = r.required<Json>("items");
  const auto position = where == 1 ? r.required<std::int64_t>("position") : 0;
  if (!r.ok()) return std::unexpected(r.error());
  if (position < 0) return std::unexpected(std::string("invalid value: position below 0"));
  const Json list = given.is_array() ? given : Json::array({given});
  std::vector<std::shared_ptr<MenuNode>> children;
  std::size_t joining = 0;  // the items that are not in this menu yet
  for (const auto& rid : list) {
    if (!rid.is_number_integer()) return std::unexpected("invalid args `items` for command `" + std::string(key) + "`: expected item ids");
    auto child = resources_.get<MenuNode>(rid.get<std::int64_t>());
    if (!child) return std::unexpected(invalid_resource(rid.get<std::int64_t>()));
    if (child->kind() == Kind::Menu) return std::unexpected(std::string("a menu cannot be an item; make a Submenu"));
    if (child->holds(container->get())) return std::unexpected(std::string("a submenu cannot hold itself"));
    if (child->parent() != container->get()) ++joining;
    children.push_back(std::move(child));
  }
  if ((*container)->children().size() + joining > max_menu_items) return std::unexpected(too_many_items());
  // append: after the last; prepend: before the first; insert: from the position on.
  auto at = where == 2 ? (*container)->children().size() : static_cast<std::size_t>(position);
  for (const auto& child : children) {
    (*container)->insert(child, at);
    at = std::min(at, (*container)->children().size() - 1) + 1;
  }
  return Json(nullptr);
}

runtime::Reply MenuService::append(const Caller&, const Json& args) { return add_items(args, key_of("append"), 2); }
runtime::Reply MenuService::prepend(const Caller&, const Json& args) { return add_items(args, key_of("prepend"), 0); }
runtime::Reply MenuService::insert(const Caller&, const Json& args) { return add_items(args, key_of("insert"), 1); }

runtime::Reply MenuService::remove(const Caller&, const Json& args) {
  const auto key = key_of("remove");
  auto container = node(args, key);
  if (!container) return std::unexpected(container.error());
  auto item = node(args, key, "item");
  if (!item) return std::unexpected(item.error());
  if (!(*container)->take_out(**item))
    return std::unexpected("item " + std::to_string((*item)->rid) + " is not in menu " + std::to_string((*container)->rid));
  return Json(nullptr);
}

runtime::Reply MenuService::remove_at(const Caller&, const Json& args) {
  const auto key = key_of("remove_at");
  auto container = node(args, key);
  if (!container) return std::unexpected(container.error());
  util::args::Reader r(args, key);
  const auto position = r.required<std::int64_t>("position");
  if (!r.ok()) return std::unexpected(r.error());
  const auto& children = (*container)->children();
  // A position outside the list is no error; the reply is null, which tells it from a removed
  // item's record.
  if (position < 0 || static_cast<std::size_t>(position) >= children.size()) return Json(nullptr);
  // A copy of the shared pointer, not a reference into the list: take_out erases that entry, and
  // the record is still to be made from the item.
  auto item = children[static_cast<std::size_t>(position)];
  (*container)->take_out(*item);
  return record(*item);
}

runtime::Reply MenuService::items(const Caller&, const Json& args) {
  auto container = node(args, key_of("items"));
  if (!container) return std::unexpected(container.error());
  Json out = Json::array();
  for (const auto& child : (*container)->children()) out.push_back(record(*child));
  return out;
}

runtime::Reply MenuService::get(const Caller&, const Json& args) {
  const auto key = key_of("get");
  auto container = node(args, key);
  if (!container) return std::unexpected(container.error());
  util::args::Reader r(args, key);
  const auto id = r.required<std::string>("id");
  if (!r.ok()) return std::unexpected(r.error());
  // Looks only at direct children, not inside submenus; when an id repeats, the first one wins.
  for (const auto& child : (*container)->children())
    if (child->id() == id) return record(*child);
  return Json(nullptr);
}

namespace {

// The item of the call when it has a label (every kind but "Menu" and the separator).
std::expected<std::shared_ptr<MenuNode>, std::string> labelled(std::expected<std::shared_ptr<MenuNode>, std::string> item) {
  // Passes a failed lookup through unchanged, so callers can wrap node in this and test for an
  // error once.
  if (item && !(*item)->has_label())
    return std::unexpected("resource id " + std::to_string((*item)->rid) + " has no text");
  return item;
}

// Guards the casts to GtkCheckMenuItem in checked and set_checked, which suit no other kind.
std::expected<std::shared_ptr<MenuNode>, std::string> check_item(std::expected<std::shared_ptr<MenuNode>, std::string> item) {
  if (item && (*item)->kind() != Kind::Check)
    return std::unexpected("resource id " + std::to_string((*item)->rid) + " is no check item");
  return item;
}

}  // namespace

runtime::Reply MenuService::text(const Caller&, const Json& args) {
  auto item = labelled(node(args, key_of("text")));
  if (!item) return std::unexpected(item.error());
  return Json((*item)->text());
}

runtime::Reply MenuService::set_text(const Caller&, const Json& args) {
  const auto key = key_of("set_text");
  auto item = labelled(node(args, key));
  if (!item) return std::unexpected(item.error());
  util::args::Reader r(args, key);
  auto text = r.required<std::string>("text");
  if (!r.ok()) return std::unexpected(r.error());
  (*item)->set_text(std::move(text));
  return Json(nullptr);
}

runtime::Reply MenuService::is_enabled(const Caller&, const Json& args) {
  auto item = labelled(node(args, key_of("is_enabled")));
  if (!item) return std::unexpected(item.error());
  return Json((*item)->enabled());
}

runtime::Reply MenuService::set_enabled(const Caller&, const Json& args) {
  const auto key = key_of("set_enabled");
  auto item = labelled(node(args, key));
  if (!item) return std::unexpected(item.error());
  util::args::Reader r(args, key);
  const auto enabled = r.required<bool>("enabled");
  if (!r.ok()) return std::unexpected(r.error());
  (*item)->set_enabled(enabled);
  return Json(nullptr);
}

runtime::Reply MenuService::is_checked(const Caller&, const Json& args) {
  auto item = check_item(node(args, key_of("is_checked")));
  if (!item) return std::unexpected(item.error());
  return Json((*item)->checked());
}

runtime::Reply MenuService::set_checked(const Caller&, const Json& args) {
  const auto key = key_of("set_checked");
  auto item = check_item(node(args, key));
  if (!item) return std::unexpected(item.error());
  util::args::Reader r(args, key);
  const auto checked = r.required<bool>("checked");
  if (!r.ok()) return std::unexpected(r.error());
  (*item)->set_checked(checked);
  return Json(nullptr);
}

runtime::Reply MenuService::set_accelerator(const Caller&, const Json& args) {
  const auto key = key_of("set_accelerator");
  auto item = labelled(node(args, key));
  if (!item) return std::unexpected(item.error());
  util::args::Reader r(args, key);
  const auto text = r.optional<std::string>("accelerator");
  if (!r.ok()) return std::unexpected(r.error());
  std::optional<Accelerator> accelerator;
  // A missing accelerator is a valid call: the empty value goes on and clears the shortcut. Text
  // that does not parse is an error and leaves the old one in place.
  if (text) {
    accelerator = parse_accelerator(*text);
    if (!accelerator) return std::unexpected("invalid accelerator " + *text);
  }
  (*item)->set_accelerator(accelerator);
  return Json(nullptr);
}

runtime::Reply MenuService::set_icon(const Caller&, const Json& args) {
  const auto key = key_of("set_icon");
  auto item = node(args, key);
  if (!item) return std::unexpected(item.error());
  if ((*item)->kind() != Kind::Icon) return std::unexpected("resource id " + std::to_string((*item)->rid) + " is no icon item");
  util::args::Reader r(args, key);
  const auto icon = r.optional<std::int64_t>("icon");
  if (!r.ok()) return std::unexpected(r.error());
  // Leaving out the icon clears the picture.
  if (!icon) {
    (*item)->set_icon(nullptr);
    return Json(nullptr);
  }
  auto image = images_.find(*icon);
  if (!image) return std::unexpected(image.error());
  (*item)->set_icon(image->get());
  return Json(nullptr);
}

runtime::Reply MenuService::popup(const Caller&, const Json& args) {
  const auto key = key_of("popup");
  util::args::Reader r(args, key);
  const auto rid = r.required<std::int64_t>("rid");
  const auto at = r.optional<Json>("at");
  if (!r.ok()) return std::unexpected(r.error());
  auto menu = menu_of(rid);
  if (!menu) return std::unexpected(menu.error());
  GtkWidget* view = window_.view ? window_.view() : nullptr;
  GdkWindow* anchor = view != nullptr ? gtk_widget_get_window(view) : nullptr;
  // The view has no GdkWindow until it is realized, and the popup needs one to be placed against.
  if (anchor == nullptr) return std::unexpected(std::string("there is no window to show the menu in"));
  GdkRectangle point{0, 0, 1, 1};
  if (at) {
    util::args::Reader p(*at, key);
    // Fractions are cut off: 12.7 becomes 12.
    point.x = static_cast<int>(p.required<double>("x"));
    point.y = static_cast<int>(p.required<double>("y"));
    if (!p.ok()) return std::unexpected(p.error());
    // A web view drawn in the window's own GdkWindow starts where its allocation does.
    if (!gtk_widget_get_has_window(view)) {
      GtkAllocation allocation;
      gtk_widget_get_allocation(view, &allocation);
      // Turns view coordinates into those of the shared GdkWindow. If the view starts 30 pixels
      // down, a y of 10 becomes 40.
      point.x += allocation.x;
      point.y += allocation.y;
    }
  } else {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(anchor)));
    // The pointer position is already relative to the anchor, so it needs no such shift.
    gdk_window_get_device_position(anchor, pointer, &point.x, &point.y, nullptr);
  }
  GtkMenu* shown = GTK_MENU((*menu)->widget());
  // Attached on the first popup only, as a GtkMenu that already has an attach widget must not be
  // attached again.
  if (gtk_menu_get_attach_widget(shown) == nullptr) gtk_menu_attach_to_widget(shown, view, nullptr);
  // Puts the menu's top left corner on the point. The call returns at once; a choice arrives later
  // through on_activate.
  gtk_menu_popup_at_rect(shown, anchor, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return Json(nullptr);
}

// Goes through create and append like any caller, so the default menu follows the same rules and
// its items have rids of their own. The reply is the outer Menu, with the Edit submenu as its one
// item.
runtime::Reply MenuService::create_default(const Caller& caller, const Json&) {
  // GTK has no application menu of its own: an Edit menu with the usual items.
  auto menu = create(caller, Json{{"kind", "Menu"}});
  if (!menu) return menu;
  Json items = Json::array();
  // Separator occurs twice and is made anew each time, since one item cannot stand in two places.
  for (const char* name : {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator", "SelectAll"}) {
    auto item = create(caller, Json{{"kind", "Predefined"}, {"options", {{"item", name}}}});
    if (!item) return item;
    items.push_back((*item)["rid"]);
  }
  auto edit = create(caller, Json{{"kind", "Submenu"}, {"options", {{"text", "Edit"}, {"items", items}}}});
  if (!edit) return edit;
  auto added = append(caller, Json{{"rid", (*menu)["rid"]}, {"items", (*edit)["rid"]}});
  if (!added) return std::unexpected(added.error());
  return menu;
}

runtime::Reply MenuService::set_as_window_menu(const Caller&, const Json& args) {
  auto menu = node(args, key_of("set_as_window_menu"));
  if (!menu) return std::unexpected(menu.error());
  if ((*menu)->kind() != Kind::Menu) return std::unexpected("resource id " + std::to_string((*menu)->rid) + " is no menu");
  if (!window_.set_menu_bar) return std::unexpected(std::string("there is no window to show the menu in"));
  // Already the window's menu, so there is nothing to swap.
  if (window_menu_ == *menu) return Json(nullptr);
  if ((*menu)->trays > 0) return std::unexpected("menu " + std::to_string((*menu)->rid) + " is a tray icon's menu");
  (*menu)->become_bar();
  // The new bar is handed over while window_menu_ still holds the old menu, so the old widget is
  // not released before the window has had the new one.
  window_.set_menu_bar((*menu)->widget());
  window_menu_ = *menu;  // the old bar goes when nothing else holds its menu
  return Json(nullptr);
}

// Answers null so that scripts calling the operations of other platforms go on without an error.
runtime::Reply MenuService::elsewhere(const Caller&, const Json&) { return Json(nullptr); }

void MenuService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, menu_service, *this, menu_operations);
}

}  // namespace shell::services
