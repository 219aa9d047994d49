// One engine DNS server from an address text of the core options ("1.1.1.1", "tls://1.1.1.1",
// "https://dns.example/q", "local", "fakeip", "rcode://refused", "dhcp://eth0"), as the legacy
// builder writes its servers.
#pragma once

#include <string>

#include "engine/option/dns.h"
#include "tarnwick-core/config/domain_strategy.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

// `resolver` (may be empty) is the tag of the server that resolves this server's own host name;
// `strategy` is kept only by the "rcode://" form.
hcommon::Result<engine::option::DnsServer> buildDNSServer(const std::string& tag,
                                                          const std::string& address,
                                                          const std::string& resolver,
                                                          DomainStrategy strategy,
                                                          const std::string& detour);

}  // namespace tarnwick::config
