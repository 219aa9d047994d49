#include "engine/option/outbound.h"

namespace engine::option {

// The shared parts are reached through the record held, as const where the entry is: reading
// never writes the entry.

DialerOptions* dialerOptions(OutboundOptions& o) {
  return o.visit([](auto& r) -> DialerOptions* {
    if constexpr (requires { r.dialer; }) return &r.dialer;
    return nullptr;
  });
}
const DialerOptions* dialerOptions(const OutboundOptions& o) {
  return o.visit([](auto& r) -> const DialerOptions* {
    if constexpr (requires { r.dialer; }) return &r.dialer;
    return nullptr;
  });
}

ServerOptions* serverOptions(OutboundOptions& o) {
  return o.visit([](auto& r) -> ServerOptions* {
    if constexpr (requires { r.server.serverPort; }) return &r.server;
    return nullptr;
  });
}
const ServerOptions* serverOptions(const OutboundOptions& o) {
  return o.visit([](auto& r) -> const ServerOptions* {
    if constexpr (requires { r.server.serverPort; }) return &r.server;
    return nullptr;
  });
}

OutboundTlsOptions* tlsOptions(OutboundOptions& o) {
  return o.visit([](auto& r) -> OutboundTlsOptions* {
    if constexpr (requires { r.tls.disableSni; }) return &r.tls;
    return nullptr;
  });
}
const OutboundTlsOptions* tlsOptions(const OutboundOptions& o) {
  return o.visit([](auto& r) -> const OutboundTlsOptions* {
    if constexpr (requires { r.tls.disableSni; }) return &r.tls;
    return nullptr;
  });
}

const std::vector<std::string>* groupMembers(const OutboundOptions& o) {
  if (const auto* s = o.getIf<SelectorOutboundOptions>()) return &s->outbounds;
  if (const auto* u = o.getIf<UrlTestOutboundOptions>()) return &u->outbounds;
  return nullptr;
}

}  // namespace engine::option
