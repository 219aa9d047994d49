#include "engine/desktop_proxy/gio_library.h"

#include <stdexcept>

#include "base/shared_library.h"

namespace engine::protocol::mixed {

GioFunctions loadGioFunctions(const std::string& soname) {
  // GObject's and GLib's functions are found through GIO, as its dependencies.
  GioFunctions f{};
  const std::string error = base::openSharedLibrary(soname, [&](base::LibrarySymbols& need) {
    need("g_settings_schema_source_get_default", f.settings_schema_source_get_default);
    need("g_settings_schema_source_lookup", f.settings_schema_source_lookup);
    need("g_settings_schema_unref", f.settings_schema_unref);
    need("g_settings_new", f.settings_new);
    need("g_settings_get_string", f.settings_get_string);
    need("g_settings_set_string", f.settings_set_string);
    need("g_settings_get_int", f.settings_get_int);
    need("g_settings_set_int", f.settings_set_int);
    need("g_settings_sync", f.settings_sync);
    need("g_bus_get_sync", f.bus_get_sync);
    need("g_dbus_connection_emit_signal", f.dbus_connection_emit_signal);
    need("g_dbus_connection_flush_sync", f.dbus_connection_flush_sync);
    need("g_variant_new", f.variant_new);
    need("g_object_get", f.object_get);
    need("g_object_unref", f.object_unref);
    need("g_free", f.free);
  });
  if (!error.empty()) throw std::runtime_error(error);
  return f;  // the library stays loaded: the functions point into it
}

const GioFunctions& Gio() {
  // A failed load throws out of the initialisation, so the next call loads again.
  static const GioFunctions loaded = loadGioFunctions("libgio-2.0.so.0");
  return loaded;
}

}  // namespace engine::protocol::mixed
