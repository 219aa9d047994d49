// GIO, loaded by the first desktop proxy store that needs it rather than with the engine: only a
// switch of the desktop's proxy settings (or the repair of one a killed run left) uses it, and
// GIO with what it links (GObject, GLib, libmount, libblkid, libselinux, PCRE2) would otherwise be
// mapped and bound, and their type systems set up, by every process that loads the engine. The
// library stays loaded for the rest of the process. Thread-safe.
#pragma once

#include <gio/gio.h>

#include <string>

namespace engine::protocol::mixed {

// The GIO, GObject and GLib functions the GNOME and KDE stores call.
struct GioFunctions {
  decltype(&::g_settings_schema_source_get_default) settings_schema_source_get_default;
  decltype(&::g_settings_schema_source_lookup) settings_schema_source_lookup;
  decltype(&::g_settings_schema_unref) settings_schema_unref;
  decltype(&::g_settings_new) settings_new;
  decltype(&::g_settings_get_string) settings_get_string;
  decltype(&::g_settings_set_string) settings_set_string;
  decltype(&::g_settings_get_int) settings_get_int;
  decltype(&::g_settings_set_int) settings_set_int;
  decltype(&::g_settings_sync) settings_sync;
  decltype(&::g_bus_get_sync) bus_get_sync;
  decltype(&::g_dbus_connection_emit_signal) dbus_connection_emit_signal;
  decltype(&::g_dbus_connection_flush_sync) dbus_connection_flush_sync;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_object_get) object_get;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_free) free;
};

// The process's GIO (libgio-2.0.so.0), loaded on the first call. Throws std::runtime_error
// ("cannot load libgio-2.0.so.0: <reason>") when it cannot be loaded; a later call tries again.
const GioFunctions& Gio();

// Loads `soname` and finds the functions; throws as Gio() does (tests name a library that is not
// there).
GioFunctions loadGioFunctions(const std::string& soname);

}  // namespace engine::protocol::mixed
