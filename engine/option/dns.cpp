#include "engine/option/dns.h"

namespace engine::option {

DialerOptions* dialerOptions(DnsServerOptions& o) {
  return std::visit(
      [](auto& r) -> DialerOptions* {
        if constexpr (requires { r.dialer; }) return &r.dialer;
        return nullptr;
      },
      o);
}

const DialerOptions* dialerOptions(const DnsServerOptions& o) {
  return dialerOptions(const_cast<DnsServerOptions&>(o));
}

}  // namespace engine::option
