// Parses arbitrary bytes as a DNS message and writes back whatever parses.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "engine/wire/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = engine::dns::parseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m) {
    try {
      auto wire = engine::dns::serializeMessage(*m);
      (void)engine::dns::parseMessage(wire);
    } catch (const std::invalid_argument&) {
    }
    (void)m->addresses();
    (void)m->minTtl();
  }
  return 0;
}
