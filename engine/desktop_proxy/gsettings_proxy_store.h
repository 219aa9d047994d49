// GNOME's proxy settings (org.gnome.system.proxy and its http, https and socks children), read
// and written through GSettings. Keys: "mode", and "<kind>.host", "<kind>.port" for each kind.
#pragma once

#include "engine/adapter/system_proxy.h"

namespace engine::protocol::mixed {

// Its methods throw std::runtime_error when a schema is not installed or a write is refused.
adapter::ProxySettingsStorePtr gsettingsProxyStore();

}  // namespace engine::protocol::mixed
