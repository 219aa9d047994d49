// The "ntp" section: time synchronisation against one NTP server, dialed like an outbound.
#pragma once

#include <cstdint>
#include <string>

#include "engine/option/dialer.h"
#include "engine/option/duration.h"

namespace engine::option {

struct NtpOptions {
  bool enabled = false;
  std::string server;
  std::uint16_t serverPort = 0;
  Duration interval{};
  bool writeToSystem = false;
  DialerOptions dialer;
  bool operator==(const NtpOptions&) const = default;
};

template <class V>
void describe(V& v, NtpOptions& o) {
  v("enabled", o.enabled);
  v("server", o.server);
  v("server_port", o.serverPort);
  v("interval", o.interval);
  v("write_to_system", o.writeToSystem);
  describe(v, o.dialer);
}

}  // namespace engine::option
