// Which proxy settings store a desktop reads: KDE Plasma its kioslaverc, GNOME and the desktops
// built on its settings GSettings. Other desktops have none this program can switch.
#pragma once

#include <string_view>

#include "engine/adapter/system_proxy.h"

namespace engine::protocol::mixed {

// The store of the desktop named by `currentDesktop` (XDG_CURRENT_DESKTOP: names separated by
// colons, the first known one wins); null when none is known.
adapter::ProxySettingsStorePtr desktopProxyStore(std::string_view currentDesktop);

// The store with the given name ("gnome", "kde"), as a saved record names it; null for others.
adapter::ProxySettingsStorePtr proxyStoreNamed(std::string_view name);

}  // namespace engine::protocol::mixed
