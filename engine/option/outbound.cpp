#include "engine/option/outbound.h"

namespace engine::option {

DialerOptions* dialerOptions(OutboundOptions& o) {
  return std::visit(
      [](auto& r) -> DialerOptions* {
        if constexpr (requires { r.dialer; }) return &r.dialer;
        return nullptr;
      },
      o);
}
const DialerOptions* dialerOptions(const OutboundOptions& o) {
  return dialerOptions(const_cast<OutboundOptions&>(o));
}

ServerOptions* serverOptions(OutboundOptions& o) {
  return std::visit(
      [](auto& r) -> ServerOptions* {
        if constexpr (requires { r.server.serverPort; }) return &r.server;
        return nullptr;
      },
      o);
}
const ServerOptions* serverOptions(const OutboundOptions& o) {
  return serverOptions(const_cast<OutboundOptions&>(o));
}

OutboundTlsOptions* tlsOptions(OutboundOptions& o) {
  return std::visit(
      [](auto& r) -> OutboundTlsOptions* {
        if constexpr (requires { r.tls.disableSni; }) return &r.tls;
        return nullptr;
      },
      o);
}
const OutboundTlsOptions* tlsOptions(const OutboundOptions& o) {
  return tlsOptions(const_cast<OutboundOptions&>(o));
}

const std::vector<std::string>* groupMembers(const OutboundOptions& o) {
  if (const auto* s = std::get_if<SelectorOutboundOptions>(&o)) return &s->outbounds;
  if (const auto* u = std::get_if<UrlTestOutboundOptions>(&o)) return &u->outbounds;
  return nullptr;
}

}  // namespace engine::option
