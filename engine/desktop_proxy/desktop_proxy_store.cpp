#include "engine/desktop_proxy/desktop_proxy_store.h"

#include "engine/desktop_proxy/gsettings_proxy_store.h"
#include "engine/desktop_proxy/kde_proxy_store.h"

namespace engine::protocol::mixed {

namespace {

struct NamedStore {
  std::string_view name;
  adapter::ProxySettingsStorePtr (*make)();
};
constexpr NamedStore kStores[] = {{"gnome", gsettingsProxyStore}, {"kde", kdeProxyStore}};

// XDG_CURRENT_DESKTOP names -> store. The GNOME-based desktops' network panels edit GNOME's
// proxy settings.
struct DesktopStore {
  std::string_view desktop, store;
};
constexpr DesktopStore kDesktops[] = {
    {"KDE", "kde"},        {"GNOME", "gnome"},  {"Unity", "gnome"},    {"X-Cinnamon", "gnome"},
    {"Cinnamon", "gnome"}, {"Budgie", "gnome"}, {"Pantheon", "gnome"}, {"MATE", "gnome"},
};

}  // namespace

adapter::ProxySettingsStorePtr proxyStoreNamed(std::string_view name) {
  for (const auto& s : kStores) {
    if (s.name == name) return s.make();
  }
  return nullptr;
}

adapter::ProxySettingsStorePtr desktopProxyStore(std::string_view currentDesktop) {
  while (!currentDesktop.empty()) {
    size_t end = currentDesktop.find(':');
    std::string_view desktop = currentDesktop.substr(0, end);
    currentDesktop =
        end == std::string_view::npos ? std::string_view{} : currentDesktop.substr(end + 1);
    for (const auto& d : kDesktops) {
      if (d.desktop == desktop) return proxyStoreNamed(d.store);
    }
  }
  return nullptr;
}

}  // namespace engine::protocol::mixed
