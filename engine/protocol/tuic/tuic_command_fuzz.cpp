// Feeds arbitrary bytes to the TUIC command parser as a datagram or a stream of commands would
// bring them, and every Packet it reads to a reassembler, as the client does with the server's.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "engine/protocol/tuic/tuic_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::protocol::tuic;
  std::span<const uint8_t> in(data, size);
  Reassembler r;
  try {
    while (!in.empty()) {
      auto c = parseCommand(in);
      if (!c) break;
      if (c->size == 0 || c->size > in.size()) __builtin_trap();
      if (c->type == CommandType::packet) (void)r.add(*c);
      in = in.subspan(c->size);
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
