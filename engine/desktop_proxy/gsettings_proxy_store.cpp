#include "engine/desktop_proxy/gsettings_proxy_store.h"

#include <stdexcept>

#include "engine/desktop_proxy/gio_library.h"

namespace engine::protocol::mixed {

namespace {

constexpr const char* kBase = "org.gnome.system.proxy";
constexpr const char* kKinds[] = {"http", "https", "socks"};

// One GSettings object, released with its scope.
class Settings {
 public:
  explicit Settings(const std::string& schema) : gio_(Gio()) {
    GSettingsSchemaSource* src = gio_.settings_schema_source_get_default();
    GSettingsSchema* found =
        src ? gio_.settings_schema_source_lookup(src, schema.c_str(), TRUE) : nullptr;
    if (!found) throw std::runtime_error("GSettings schema " + schema + " is not installed");
    gio_.settings_schema_unref(found);
    settings_ = gio_.settings_new(schema.c_str());
  }
  ~Settings() { gio_.object_unref(settings_); }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  std::string getString(const char* key) {
    gchar* v = gio_.settings_get_string(settings_, key);
    std::string out = v ? v : "";
    gio_.free(v);
    return out;
  }
  void setString(const char* key, const std::string& value) {
    if (!gio_.settings_set_string(settings_, key, value.c_str())) refused(key);
  }
  int getInt(const char* key) { return gio_.settings_get_int(settings_, key); }
  void setInt(const char* key, int value) {
    if (!gio_.settings_set_int(settings_, key, value)) refused(key);
  }

 private:
  [[noreturn]] void refused(const char* key) {
    gchar* schema = nullptr;
    gio_.object_get(settings_, "schema-id", &schema, nullptr);
    std::string name = schema ? schema : "";
    gio_.free(schema);
    throw std::runtime_error("cannot write " + name + " " + key);
  }
  const GioFunctions& gio_;
  GSettings* settings_ = nullptr;
};

std::string child(const char* kind) { return std::string(kBase) + "." + kind; }

int portOf(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoi(text);
  } catch (const std::exception&) {
    throw std::runtime_error("proxy port is not a number: " + text);
  }
}

class GSettingsProxyStore final : public adapter::ProxySettingsStore {
 public:
  std::string name() const override { return "gnome"; }

  adapter::ProxySettings read() override {
    adapter::ProxySettings out;
    out["mode"] = Settings(kBase).getString("mode");
    for (const char* kind : kKinds) {
      Settings s(child(kind));
      out[std::string(kind) + ".host"] = s.getString("host");
      out[std::string(kind) + ".port"] = std::to_string(s.getInt("port"));
    }
    return out;
  }

  // The mode goes last when it turns the proxy on and first when it turns it off, so the desktop
  // never uses a half-written address.
  void write(const adapter::ProxySettings& settings) override {
    auto mode = settings.find("mode");
    bool modeFirst = mode != settings.end() && mode->second != "manual";
    if (modeFirst) Settings(kBase).setString("mode", mode->second);
    for (const char* kind : kKinds) {
      Settings s(child(kind));
      if (auto h = settings.find(std::string(kind) + ".host"); h != settings.end()) {
        s.setString("host", h->second);
      }
      if (auto p = settings.find(std::string(kind) + ".port"); p != settings.end()) {
        s.setInt("port", portOf(p->second));
      }
    }
    if (!modeFirst && mode != settings.end()) Settings(kBase).setString("mode", mode->second);
    Gio().settings_sync();
  }

  adapter::ProxySettings pointingAt(const std::string& host, uint16_t port) const override {
    adapter::ProxySettings out{{"mode", "manual"}};
    for (const char* kind : kKinds) {
      out[std::string(kind) + ".host"] = host;
      out[std::string(kind) + ".port"] = std::to_string(port);
    }
    return out;
  }

  adapter::ProxySettings unset() const override {
    adapter::ProxySettings out{{"mode", "none"}};
    for (const char* kind : kKinds) {
      out[std::string(kind) + ".host"] = "";
      out[std::string(kind) + ".port"] = "0";
    }
    return out;
  }
};

}  // namespace

adapter::ProxySettingsStorePtr gsettingsProxyStore() {
  return std::make_shared<GSettingsProxyStore>();
}

}  // namespace engine::protocol::mixed
