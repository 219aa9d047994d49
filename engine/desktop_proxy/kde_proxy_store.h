// KDE Plasma's proxy settings: the "Proxy Settings" group of kioslaverc, read and written with
// KDE's own kreadconfig/kwriteconfig tools (version 6 when installed, else 5) so the file keeps
// KDE's format, followed by the signal that makes running KDE programs read them again. Keys:
// "ProxyType" (0 none, 1 manual), "httpProxy", "httpsProxy", "socksProxy" ("<scheme>://host port").
#pragma once

#include "engine/adapter/system_proxy.h"

namespace engine::protocol::mixed {

// Its methods throw std::runtime_error when neither tool pair is on PATH or a tool fails.
adapter::ProxySettingsStorePtr kdeProxyStore();

}  // namespace engine::protocol::mixed
