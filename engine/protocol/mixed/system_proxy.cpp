#include "engine/protocol/mixed/system_proxy.h"

#include <gio/gio.h>

#include <stdexcept>

namespace engine::protocol::mixed {

namespace {

constexpr const char* kBase = "org.gnome.system.proxy";
const char* const kKinds[] = {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                              "org.gnome.system.proxy.socks"};

class GSettingsStore final : public adapter::ProxySettingsStore {
 public:
  std::string getString(const std::string& schema, const std::string& key) override {
    GSettings* s = open(schema);
    gchar* v = g_settings_get_string(s, key.c_str());
    std::string out = v ? v : "";
    g_free(v);
    g_object_unref(s);
    return out;
  }
  void setString(const std::string& schema, const std::string& key,
                 const std::string& value) override {
    GSettings* s = open(schema);
    bool ok = g_settings_set_string(s, key.c_str(), value.c_str());
    g_settings_sync();
    g_object_unref(s);
    if (!ok) throw std::runtime_error("cannot write " + schema + " " + key);
  }
  int getInt(const std::string& schema, const std::string& key) override {
    GSettings* s = open(schema);
    int v = g_settings_get_int(s, key.c_str());
    g_object_unref(s);
    return v;
  }
  void setInt(const std::string& schema, const std::string& key, int value) override {
    GSettings* s = open(schema);
    bool ok = g_settings_set_int(s, key.c_str(), value);
    g_settings_sync();
    g_object_unref(s);
    if (!ok) throw std::runtime_error("cannot write " + schema + " " + key);
  }

 private:
  static GSettings* open(const std::string& schema) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* found =
        src ? g_settings_schema_source_lookup(src, schema.c_str(), TRUE) : nullptr;
    if (!found) throw std::runtime_error("GSettings schema " + schema + " is not installed");
    g_settings_schema_unref(found);
    return g_settings_new(schema.c_str());
  }
};

}  // namespace

void SystemProxy::enable(const std::string& host, uint16_t port) {
  if (enabled_) return;
  mode_ = store_->getString(kBase, "mode");
  saved_.clear();
  for (const char* k : kKinds) saved_[k] = {store_->getString(k, "host"), store_->getInt(k, "port")};
  enabled_ = true;
  try {
    for (const char* k : kKinds) {
      store_->setString(k, "host", host);
      store_->setInt(k, "port", port);
    }
    store_->setString(kBase, "mode", "manual");
  } catch (...) {
    restore();
    throw;
  }
}

void SystemProxy::restore() noexcept {
  if (!enabled_) return;
  enabled_ = false;
  try {
    store_->setString(kBase, "mode", mode_);
  } catch (...) {
  }
  for (const auto& [schema, v] : saved_) {
    try {
      store_->setString(schema, "host", v.first);
      store_->setInt(schema, "port", v.second);
    } catch (...) {
    }
  }
}

adapter::ProxySettingsStorePtr gsettingsStore() { return std::make_shared<GSettingsStore>(); }

}  // namespace engine::protocol::mixed
