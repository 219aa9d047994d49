// The shadowsocks "plugin" entries this engine runs inside itself instead of as a separate
// program: "obfs-local" (HTTP obfuscation: the first bytes ride in an HTTP Upgrade request, the
// answer follows an HTTP 101 response; TLS obfuscation: the bytes ride in TLS 1.2 records after
// a ticket-resumption handshake) and "v2ray-plugin" (WebSocket, optionally over TLS). The
// options are the plugin's own "plugin_opts" text, "key=value;flag;..." with backslash escapes.
// A Plugin is made once per outbound and wraps each TCP connection to the server; plugins carry
// TCP only (UDP goes to the server as without one).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/adapter/stream.h"

namespace engine::protocol::shadowsocks {

// "key=value;flag" into key -> value (a flag maps to ""); `\;`, `\=` and `\\` stand for the
// character itself. Throws std::invalid_argument for an empty key.
std::map<std::string, std::string> parsePluginOptions(std::string_view text);

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Wraps a connected stream to `server` in the plugin's layer.
  virtual adapter::Task<adapter::StreamPtr> wrap(adapter::StreamPtr inner,
                                                 const adapter::Socksaddr& server) const = 0;
};

// Throws std::invalid_argument naming an unknown plugin, an option it does not know, or a value
// it cannot run ("obfs=quic", "mode=quic").
std::shared_ptr<const Plugin> makePlugin(const std::string& name, const std::string& options);

}  // namespace engine::protocol::shadowsocks
