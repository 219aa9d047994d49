// A desktop secret service for tests: enough of the freedesktop Secret Service D-Bus API for
// libsecret (a "plain" session, one "login" collection that is also the "default" alias, items
// with attributes, search, secrets, unlock, create, delete, prompts), on a bus connection the test
// gives it, under the well-known name "org.freedesktop.secrets". Items live in memory.
//
// A real service may have to ask the user first (to create or unlock a keyring). `promptToCreate`
// makes every new item wait for such a prompt, `locked` keeps the collection locked until an
// unlock prompt is answered (a locked collection refuses new items, as the desktop's keyring
// daemons do); a prompt is answered only when the test calls `answerPrompts`, so a test can answer
// late, dismiss, or never answer. Runs on the GLib main loop of the thread that made it.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tk::prefs::testing {

// Answers a client's Secret Service calls from in-memory maps, so a test decides when and how each
// prompt ends. GDBus calls the static `dispatch`, which finds the handler stored with the object's
// registration and passes the call on; handlers read and change `items_`, `prompts_` and the
// single `locked_` flag that stands for the whole collection. Work that needs the user is stored
// as a closure in a prompt, and runs once `answerPrompts` or the client's own Dismiss ends that
// prompt. The main loop has to run before `owned` turns true and between a client's request and
// its answer.
class FakeSecretService {
 public:
  struct Options {
    bool promptToCreate = false;
    // Only the starting state: it seeds `locked_`, which an answered unlock prompt clears and
    // `lock` sets again.
    bool locked = false;
  };
  struct Item {
    std::map<std::string, std::string> attributes;
    std::string label;
    std::string secret;
  };

  // Takes its own reference to the connection, so the caller may release its own right after. The
  // fixed objects are registered before the name is requested, so a client that sees the name
  // finds them already there.
  FakeSecretService(GDBusConnection* connection, Options options)
      : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), options_(options) {
    GError* error = nullptr;
    nodes_ = g_dbus_node_info_new_for_xml(kInterfaces, &error);
    if (error) g_error_free(error);
    add(kServicePath, "org.freedesktop.Secret.Service", &Self::onService);
    add(kCollectionPath, "org.freedesktop.Secret.Collection", &Self::onCollection);
    add(kAliasPath, "org.freedesktop.Secret.Collection", &Self::onCollection);
    // The name is granted later, from the main loop, hence `owned_`. No handler is given for
    // losing the name, so `owned_` stays true once set.
    ownerId_ = g_bus_own_name_on_connection(
        connection_, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Self*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  ~FakeSecretService() {
    g_bus_unown_name(ownerId_);
    // Unregisters directly and not through `drop`, which erases from `registrations_` and would
    // upset this loop.
    for (auto id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_node_info_unref(nodes_);
    g_object_unref(connection_);
  }
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // Answers every prompt shown so far: the user went through it, or dismissed it.
  void answerPrompts(bool dismissed = false) {
    // Takes the whole map out first, so the loop doesn't walk a map that it also refills. With one
    // prompt shown and another created but not yet shown, the first is completed and the second
    // goes back to wait for its client.
    auto waiting = std::exchange(prompts_, {});
    for (auto& [path, prompt] : waiting) {
      if (!prompt.shown) {
        prompts_.emplace(path, std::move(prompt));
        continue;
      }
      // The closure runs before the signal goes out, so the collection is already unlocked, or the
      // item already stored, when the client hears of it and asks again.
      GVariant* result = prompt.complete(dismissed);
      g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(),
                                    "org.freedesktop.Secret.Prompt", "Completed",
                                    g_variant_new("(bv)", dismissed, result), nullptr);
      drop(path);
    }
  }
  // Called each time a client puts a prompt in front of the user.
  std::function<void()> promptShown;
  // Whether the bus gave the service its name.
  bool owned() const { return owned_; }
  // An item that was there before the test (written by an earlier run).
  void addItem(std::map<std::string, std::string> attributes, std::string label,
               std::string secret) {
    // Passes `replace` as false, so a second call with the same attributes adds a second item. The
    // lock isn't consulted on this way in, which lets a test fill a collection that starts locked.
    createItem(std::move(attributes), std::move(label), std::move(secret), false);
  }
  // Prompts put in front of the user and not answered yet.
  int promptsShown() const {
    int n = 0;
    // `shown` counts as 0 or 1. Answered prompts have left the map, so the count is back to 0
    // after `answerPrompts` and a test can wait for 1 again.
    for (const auto& [path, prompt] : prompts_) n += prompt.shown;
    return n;
  }
  // The items by their "key" attribute.
  std::map<std::string, std::string> secretsByKey() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, item] : items_) {
      // Items without a "key" attribute are left out. When two share a key, the one whose path
      // sorts last is reported, and paths sort as text: ".../i9" comes after ".../i10".
      auto it = item.attributes.find("key");
      if (it != item.attributes.end()) out[it->second] = item.secret;
    }
    return out;
  }
  bool locked() const { return locked_; }
  // Locks the items again, as a desktop does when its session ends: the next client that reads
  // them meets an unlock prompt.
  void lock() { locked_ = true; }

 private:
  using Self = FakeSecretService;
  using Handler = void (Self::*)(const std::string& path, const std::string& method, GVariant* args,
                                 GDBusMethodInvocation* call);
  // Pending work of one prompt. `shown` turns true when the client calls Prompt on the object, not
  // when the prompt is created; `complete` runs at most once, since both ways to end a prompt take
  // it out of `prompts_`.
  struct Prompt {
    bool shown = false;
    std::function<GVariant*(bool dismissed)> complete;  // the result, wrapped by the signal
  };
  // GDBus hands back a single user pointer, so this carries both the service and the handler for
  // the object. The registration owns it and frees it through the function given in `add`.
  struct Registration {
    Self* self;
    Handler handler;
  };

  static constexpr const char* kServicePath = "/org/freedesktop/secrets";
  static constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
  static constexpr const char* kAliasPath = "/org/freedesktop/secrets/aliases/default";
  // The contract GDBus enforces: calls to undeclared methods or with other argument types are
  // turned down before `dispatch`, and replies are checked against the declared results. A change
  // to a handler's reply signature must be made here too.
  static constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
    <method name="CreateCollection"><arg type="a{sv}" direction="in"/>
      <arg type="s" direction="in"/><arg type="o" direction="out"/>
      <arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
    <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/>
      <arg type="o" direction="out"/></method>
    <method name="Lock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/>
      <arg type="o" direction="out"/></method>
    <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/></method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SetAlias"><arg type="s" direction="in"/><arg type="o" direction="in"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="Delete"><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/></method>
    <method name="CreateItem"><arg type="a{sv}" direction="in"/>
      <arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg type="o" direction="out"/></method>
    <method name="GetSecret"><arg type="o" direction="in"/>
      <arg type="(oayays)" direction="out"/></method>
    <method name="SetSecret"><arg type="(oayays)" direction="in"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="readwrite"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";

  // The vtable has no property setter, so GDBus routes a write to a declared writable property to
  // the method handler as a call named "Set", which the item and collection handlers answer with
  // NotSupported.
  void add(const std::string& path, const char* interface, Handler handler) {
    static const GDBusInterfaceVTable vtable = {&Self::dispatch, &Self::property, nullptr, {}};
    auto* info = g_dbus_node_info_lookup_interface(nodes_, interface);
    auto* data = new Registration{this, handler};
    guint id = g_dbus_connection_register_object(
        connection_, path.c_str(), info, &vtable, data,
        [](gpointer d) { delete static_cast<Registration*>(d); }, nullptr);
    // Each id is kept twice: in `registrations_` for the destructor and under its path for `drop`.
    // The two must stay in step, or an id would be unregistered twice.
    registrations_.push_back(id);
    ids_[path].push_back(id);
  }
  // Takes the object off the bus, leaving `items_` and `prompts_` to the caller. An unknown path
  // does nothing: the lookup makes an empty entry that is erased again below.
  void drop(const std::string& path) {
    for (auto id : ids_[path]) {
      g_dbus_connection_unregister_object(connection_, id);
      std::erase(registrations_, id);
    }
    ids_.erase(path);
  }

  static void dispatch(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                       const gchar* method, GVariant* args, GDBusMethodInvocation* call,
                       gpointer data) {
    // `r` isn't touched once the handler has been entered, and `path` and `method` reach it as
    // string copies. That matters because a handler may drop the very object it was called on, as
    // Close and an item's Delete do.
    auto* r = static_cast<Registration*>(data);
    (r->self->*(r->handler))(path, method, args, call);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar* path,
                            const gchar* interface, const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Registration*>(data)->self;
    const std::string prop = name;
    // Chooses by interface, not by path, so the collection and its alias give the same answers.
    if (std::string(interface) == "org.freedesktop.Secret.Service") {
      const char* collections[] = {kCollectionPath, nullptr};
      return g_variant_new_objv(collections, -1);
    }
    if (std::string(interface) == "org.freedesktop.Secret.Collection") {
      // An empty filter matches every item, so this lists the whole collection.
      if (prop == "Items") return self->paths(self->matching({}));
      if (prop == "Label") return g_variant_new_string("Login");
      if (prop == "Locked") return g_variant_new_boolean(self->locked_);
      // What is left is Created and Modified; no times are tracked, so both read as 0.
      return g_variant_new_uint64(0);
    }
    auto it = self->items_.find(path);
    if (it == self->items_.end()) return nullptr;
    if (prop == "Attributes") return attributes(it->second.attributes);
    if (prop == "Label") return g_variant_new_string(it->second.label.c_str());
    if (prop == "Locked") return g_variant_new_boolean(self->locked_);
    return g_variant_new_uint64(0);
  }

  // Like the other builders here, returns a floating variant: whatever it is packed into or
  // returned to takes it over, so callers don't unref it, and must not use it twice.
  static GVariant* attributes(const std::map<std::string, std::string>& attrs) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : attrs) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return g_variant_builder_end(&b);
  }
  static std::map<std::string, std::string> readAttributes(GVariant* dict) {
    std::map<std::string, std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    // `&s` lends pointers into `dict` without copying; the map makes the copies, so callers may
    // release the dictionary as soon as this returns.
    const gchar* k = nullptr;
    const gchar* v = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) out[k] = v;
    return out;
  }
  static std::vector<std::string> readPaths(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar* p = nullptr;
    while (g_variant_iter_next(&iter, "&o", &p)) out.push_back(p);
    return out;
  }
  static GVariant* paths(const std::vector<std::string>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    for (const auto& p : list) g_variant_builder_add(&b, "o", p.c_str());
    return g_variant_builder_end(&b);
  }

  // Paths of the items that have at least the wanted attributes with equal values; further
  // attributes don't matter. Searching for key=token finds an item that also carries "xdg:schema".
  std::vector<std::string> matching(const std::map<std::string, std::string>& wanted) const {
    std::vector<std::string> out;
    for (const auto& [path, item] : items_) {
      bool all = true;
      for (const auto& [k, v] : wanted) {
        auto it = item.attributes.find(k);
        all = all && it != item.attributes.end() && it->second == v;
      }
      if (all) out.push_back(path);
    }
    return out;
  }

  // Registers a prompt object and returns its path for the reply. `complete` runs long after the
  // call that led here, so it must own all it uses. It gets true when dismissed and returns the
  // value that the Completed signal carries.
  std::string newPrompt(std::function<GVariant*(bool)> complete) {
    const std::string path = "/org/freedesktop/secrets/prompt/p" + std::to_string(++serial_);
    prompts_[path] = Prompt{false, std::move(complete)};
    add(path, "org.freedesktop.Secret.Prompt", &Self::onPrompt);
    return path;
  }

  // Stores an item and returns its path. With `replace`, an item with the same attributes keeps
  // its path and registration, and only its secret and label change.
  std::string createItem(std::map<std::string, std::string> attrs, std::string label,
                         std::string secret, bool replace) {
    if (replace) {
      for (auto& path : matching(attrs)) {
        // `matching` also returns items with extra attributes, and those must not be overwritten:
        // storing {key=token} beside an existing {key=token, user=a} adds a new item.
        if (items_[path].attributes != attrs) continue;
        items_[path].secret = std::move(secret);
        items_[path].label = std::move(label);
        return path;
      }
    }
    const std::string path = std::string(kCollectionPath) + "/i" + std::to_string(++serial_);
    items_[path] = Item{std::move(attrs), std::move(label), std::move(secret)};
    add(path, "org.freedesktop.Secret.Item", &Self::onItem);
    return path;
  }

  void onService(const std::string&, const std::string& method, GVariant* args,
                 GDBusMethodInvocation* call) {
    if (method == "OpenSession") {
      const gchar* algorithm = nullptr;
      GVariant* input = nullptr;
      g_variant_get(args, "(&sv)", &algorithm, &input);
      g_variant_unref(input);
      // libsecret built with encryption proposes an encrypted session first and falls back to
      // "plain" on exactly this error name, so another error would make its opening fail.
      if (std::string(algorithm) != "plain") {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                   "only plain sessions");
        return;
      }
      const std::string path = "/org/freedesktop/secrets/session/s" + std::to_string(++serial_);
      add(path, "org.freedesktop.Secret.Session", &Self::onSession);
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(vo)", g_variant_new_string(""), path.c_str()));
    } else if (method == "SearchItems") {
      // The reply has two lists, unlocked then locked. As one flag covers all items, everything
      // found goes into one of them: with one match, ([i1], []) when unlocked and ([], [i1]) when
      // locked.
      GVariant* dict = g_variant_get_child_value(args, 0);
      auto found = paths(matching(readAttributes(dict)));
      g_variant_unref(dict);
      GVariant* none = paths({});
      g_dbus_method_invocation_return_value(call, locked_ ? g_variant_new("(@ao@ao)", none, found)
                                                          : g_variant_new("(@ao@ao)", found, none));
    } else if (method == "Unlock") {
      GVariant* array = g_variant_get_child_value(args, 0);
      auto objects = readPaths(array);
      g_variant_unref(array);
      // Nothing to unlock: all objects are returned as unlocked, and "/" in place of a prompt path
      // tells the client that no prompt is needed.
      if (!locked_) {
        g_dbus_method_invocation_return_value(
            call, g_variant_new("(@ao@o)", paths(objects), g_variant_new_object_path("/")));
        return;
      }
      // The reply lists nothing as unlocked yet; the paths arrive as the prompt's result, or an
      // empty list when dismissed. `objects` is captured by copy because the call is over by then.
      // Clearing `locked_` opens the whole collection, whichever objects were asked for.
      auto prompt = newPrompt([this, objects](bool dismissed) {
        if (!dismissed) locked_ = false;
        return paths(dismissed ? std::vector<std::string>{} : objects);
      });
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ao@o)", paths({}), g_variant_new_object_path(prompt.c_str())));
    } else if (method == "GetSecrets") {
      GVariant* array = g_variant_get_child_value(args, 0);
      auto wanted = readPaths(array);
      g_variant_unref(array);
      const gchar* session = nullptr;
      g_variant_get_child(args, 1, "&o", &session);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
      for (const auto& path : wanted) {
        auto it = items_.find(path);
        // Unknown paths, and all paths while locked, are left out without an error, so the reply
        // can hold fewer entries than were asked for.
        if (it == items_.end() || locked_) continue;
        g_variant_builder_add(&b, "{o@(oayays)}", path.c_str(), secret(session, it->second));
      }
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
    } else if (method == "ReadAlias") {
      const gchar* name = nullptr;
      g_variant_get(args, "(&s)", &name);
      // "/" is the protocol's way to say that no collection has this alias.
      const char* path = std::string(name) == "default" ? kCollectionPath : "/";
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path));
    } else if (method == "SetAlias") {
      // Accepted without effect: "default" keeps pointing at the login collection.
      g_dbus_method_invocation_return_value(call, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                 method.c_str());
    }
  }

  // Packs session, parameters, value and content type, the same layout that CreateItem unpacks. In
  // a plain session the parameters are empty and the value is the secret's own bytes; the length
  // travels with them, so zero bytes survive.
  static GVariant* secret(const gchar* session, const Item& item) {
    GVariant* value =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.secret.data(), item.secret.size(), 1);
    GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    return g_variant_new("(o@ay@ays)", session, none, value, "text/plain");
  }

  void onCollection(const std::string&, const std::string& method, GVariant* args,
                    GDBusMethodInvocation* call) {
    if (method == "SearchItems") {
      GVariant* dict = g_variant_get_child_value(args, 0);
      auto found = paths(matching(readAttributes(dict)));
      g_variant_unref(dict);
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ao)", found));
      return;
    }
    if (method != "CreateItem") {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                 method.c_str());
      return;
    }
    GVariant* props = g_variant_get_child_value(args, 0);
    std::map<std::string, std::string> attrs;
    std::string label;
    // The lookup gives null when the property is absent or of another type; the attributes, and
    // likewise the label below, then stay empty.
    if (GVariant* a = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes",
                                             G_VARIANT_TYPE("a{ss}"))) {
      attrs = readAttributes(a);
      g_variant_unref(a);
    }
    if (GVariant* l = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Label",
                                             G_VARIANT_TYPE_STRING)) {
      label = g_variant_get_string(l, nullptr);
      g_variant_unref(l);
    }
    g_variant_unref(props);
    GVariant* secretValue = g_variant_get_child_value(args, 1);
    // Child 2 of the struct is the value; the session and parameters before it aren't needed for a
    // plain secret.
    GVariant* bytes = g_variant_get_child_value(secretValue, 2);
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
    // The pointer can be null for an empty array, which a std::string can't be built from. The
    // copy has to be made before `bytes` is released.
    std::string value(data ? data : "", length);
    g_variant_unref(bytes);
    g_variant_unref(secretValue);
    gboolean replace = FALSE;
    g_variant_get_child(args, 2, "b", &replace);
    // As the desktop's keyring daemons do: a locked collection takes no new item until a client
    // unlocks it (through Unlock and its prompt).
    if (locked_) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.IsLocked",
                                                 "Cannot create an item in a locked collection");
      return;
    }
    // Without a prompt the item is stored before the reply, which gives its path and "/" for no
    // prompt.
    if (!options_.promptToCreate) {
      auto path = createItem(std::move(attrs), std::move(label), std::move(value), replace);
      g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", path.c_str(), "/"));
      return;
    }
    // Captures copies, as the request is gone when the user answers. Nothing is stored until then,
    // and a replacement waits just like a new item. The reply has "/" for the item and the
    // prompt's path; the item's real path comes with Completed, or "/" again when dismissed.
    auto prompt = newPrompt([this, attrs, label, value, replace](bool dismissed) {
      if (dismissed) return g_variant_new_object_path("/");
      auto path = createItem(attrs, label, value, replace);
      return g_variant_new_object_path(path.c_str());
    });
    g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", "/", prompt.c_str()));
  }

  void onItem(const std::string& path, const std::string& method, GVariant* args,
              GDBusMethodInvocation* call) {
    auto it = items_.find(path);
    if (it == items_.end()) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                 path.c_str());
      return;
    }
    if (method == "Delete") {
      // The entry and its bus object go together, so that a later call can't reach a path without
      // an item. "/" in the reply says that the deletion needs no prompt.
      items_.erase(it);
      drop(path);
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/"));
    } else if (method == "GetSecret") {
      const gchar* session = nullptr;
      g_variant_get(args, "(&o)", &session);
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@(oayays))", secret(session, it->second)));
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                 method.c_str());
    }
  }

  // Close is the only method declared for a session, so the name isn't checked.
  void onSession(const std::string& path, const std::string&, GVariant*,
                 GDBusMethodInvocation* call) {
    g_dbus_method_invocation_return_value(call, nullptr);
    drop(path);
  }

  void onPrompt(const std::string& path, const std::string& method, GVariant*,
                GDBusMethodInvocation* call) {
    auto it = prompts_.find(path);
    if (it != prompts_.end() && method == "Prompt") {
      // From here on `answerPrompts` may complete this prompt. The empty reply below only confirms
      // the call; the outcome comes with the Completed signal.
      it->second.shown = true;
      if (promptShown) promptShown();
    }
    if (it != prompts_.end() && method == "Dismiss") {
      // The client gave up, so the closure is told of a dismissal, whether or not the prompt had
      // been shown. It must run before the entry that holds it is erased.
      GVariant* result = it->second.complete(true);
      prompts_.erase(it);
      g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(),
                                    "org.freedesktop.Secret.Prompt", "Completed",
                                    g_variant_new("(bv)", TRUE, result), nullptr);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  GDBusConnection* connection_;
  Options options_;
  // Reads `options_`, so it has to stay declared after it: members are initialized in declaration
  // order.
  bool locked_ = options_.locked;
  // Kept for the service's whole life, because `add` looks up an interface in it for every new
  // item, session and prompt.
  GDBusNodeInfo* nodes_ = nullptr;
  guint ownerId_ = 0;
  bool owned_ = false;
  std::vector<guint> registrations_;
  std::map<std::string, std::vector<guint>> ids_;
  // Keyed by object path. `createItem` adds an entry together with its bus object, and Delete
  // removes both.
  std::map<std::string, Item> items_;
  std::map<std::string, Prompt> prompts_;
  // Shared by sessions, items and prompts and never reset, so a path isn't reused: after session
  // s1 come item i2 and prompt p3.
  int serial_ = 0;
};

}  // namespace tk::prefs::testing
