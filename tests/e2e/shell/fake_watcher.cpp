/*
 * Runs a GLib main loop on its own thread, where a private bus connection answers registrations
 * and property reads. The callbacks record what happened in members guarded by lock_ and signal
 * changed_, on which the waiting methods block. Once an item has registered, the caller's thread
 * queries it with blocking calls over the same connection. The destructor stops the loop and joins
 * the thread, which releases the GLib objects it created.
 */
#include "fake_watcher.hpp"

namespace e2e {

namespace {

// GDBus checks incoming calls against this description, so on_call and on_get see only names
// listed here, with arguments of the listed types.
constexpr char watcher_xml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// A call to the item's bus name, answered within a few seconds; null when it failed.
GVariant* call(GDBusConnection* connection, const std::string& bus_name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  // Blocks for at most 5000 ms. Errors are dropped, so a timeout and an error reply look the same
  // to the caller. A non-null reply belongs to the caller, who must unref it.
  return g_dbus_connection_call_sync(connection, bus_name.c_str(), path.c_str(), interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

}  // namespace

FakeWatcher::FakeWatcher(const std::string& address) : thread_([this, address] { run(address); }) {}

FakeWatcher::~FakeWatcher() {
  {
    std::unique_lock guard(lock_);
    // run() sets loop_ only after connecting, so a destructor called early has to wait for it
    // before there is a loop to quit.
    changed_.wait_for(guard, std::chrono::seconds(5), [this] { return loop_ != nullptr; });
  }
  // The quit is queued on the loop's context instead of being called directly: g_main_loop_run
  // would override a quit made just before it starts, while a queued one runs inside the loop.
  if (loop_ != nullptr) g_main_context_invoke(context_, [](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
  thread_.join();
}

void FakeWatcher::run(std::string address) {
  GMainContext* context = g_main_context_new();
  // GDBus delivers callbacks to the context that is the thread's default at registration. This
  // must come before the connection is set up, or on_call, on_get and on_name would not run in
  // this loop.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  guint owner = 0;
  guint object = 0;
  if (connection != nullptr) {
    static const GDBusInterfaceVTable table{on_call, on_get, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    // The object is exported before the name is requested, so a client that sees the name appear
    // already finds the object behind it.
    object = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &table,
                                               this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(info);
    owner = g_bus_own_name_on_connection(connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         on_name, nullptr, this, nullptr);
  }
  {
    // Published even when the connection failed, because the destructor needs loop_ to end the
    // thread. Callbacks run only once the loop does, so by the time an item is recorded
    // connection_ is set.
    std::lock_guard guard(lock_);
    context_ = context;
    loop_ = loop;
    connection_ = connection;
  }
  changed_.notify_all();
  g_main_loop_run(loop);
  if (owner != 0) g_bus_unown_name(owner);
  if (object != 0) g_dbus_connection_unregister_object(connection, object);
  if (connection != nullptr) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void FakeWatcher::on_name(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  {
    std::lock_guard guard(self->lock_);
    self->named_ = true;
  }
  self->changed_.notify_all();
}

void FakeWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from `parameters`; the Item below copies it.
    g_variant_get(parameters, "(&s)", &service);
    // An item names itself by its object path (the bus name is the caller's) or its bus name.
    Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    {
      std::lock_guard guard(self->lock_);
      self->items_.push_back(std::move(item));
    }
    self->changed_.notify_all();
  }
  // Each accepted method gets an empty reply, RegisterStatusNotifierHost included, which has no
  // other effect. Without a reply the caller would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  // Reported as true without any host having registered, so that items see a tray to register
  // with.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  // What remains is RegisteredStatusNotifierItems. Each entry is bus name and path run together:
  // ":1.7" and "/StatusNotifierItem" give ":1.7/StatusNotifierItem".
  std::lock_guard guard(self->lock_);
  for (const auto& item : self->items_) g_variant_builder_add(&items, "s", (item.bus_name + item.path).c_str());
  return g_variant_builder_end(&items);
}

bool FakeWatcher::wait_until_named(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [this] { return named_; });
}

std::optional<FakeWatcher::Item> FakeWatcher::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  if (!changed_.wait_for(guard, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  // The item stays in the list, so later calls return the same first one at once.
  return items_.front();
}

std::optional<std::string> FakeWatcher::property(const Item& item, const char* name) {
  GVariant* reply = call(connection_, item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  // Get wraps its result in a variant; "v" unpacks it as a new reference, released separately from
  // the reply.
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // Values of other types, such as numbers or icon pixmaps, yield nothing, just like a failed
  // call.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<std::pair<int, std::string>> FakeWatcher::menu_entries(const Item& item, const std::string& menu_path) {
  std::vector<std::pair<int, std::string>> entries;
  // Asks for the children of entry 0, the menu's root, one level deep; the empty name list
  // requests all properties.
  GVariant* reply = call(connection_, item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return entries;
  // Child 0 of the reply is the layout's revision. The layout itself is (id, properties,
  // children), hence index 2 below.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children are sent as variants, so each has to be unboxed before its fields can be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    GVariant* label = g_variant_lookup_value(properties, "label", G_VARIANT_TYPE_STRING);
    // An entry without a label, such as a separator, is kept with an empty text. The label is
    // copied here, before its variant is released.
    entries.emplace_back(id, label != nullptr ? g_variant_get_string(label, nullptr) : "");
    if (label != nullptr) g_variant_unref(label);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool FakeWatcher::menu_event(const Item& item, const std::string& menu_path, int id, const char* event) {
  // The event carries a placeholder integer as data and 0 as timestamp. True means the call was
  // answered, not that the entry acted on it.
  GVariant* reply = call(connection_, item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace e2e
