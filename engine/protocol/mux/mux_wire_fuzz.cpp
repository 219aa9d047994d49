// Parses arbitrary bytes with every parser of the multiplexed session's wire forms (the first
// byte picks which); what parses is built again and must parse to the same item and length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/protocol/mux/mux_wire.h"

namespace mux = engine::protocol::mux;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> again;
  switch (data[0] % 7) {
    case 0: {
      auto p = mux::parseSessionHeader(in);
      if (!p.item) return 0;
      check(p.consumed <= in.size());
      std::size_t padding = p.item->padding ? p.consumed - 5 : 0;
      mux::appendSessionHeader(again, *p.item, padding);
      auto q = mux::parseSessionHeader(again);
      check(q.item && q.consumed == p.consumed && q.item->protocol == p.item->protocol &&
            q.item->padding == p.item->padding);
      break;
    }
    case 1: {
      auto p = mux::parseStreamRequest(in);
      if (!p.item) return 0;
      mux::appendStreamRequest(again, *p.item);
      auto q = mux::parseStreamRequest(again);
      check(q.item && q.item->destination == p.item->destination && q.item->udp == p.item->udp);
      break;
    }
    case 2: {
      auto p = mux::parseStreamStatus(in);
      if (!p.item) return 0;
      mux::appendStreamStatus(again, *p.item);
      auto q = mux::parseStreamStatus(again);
      check(q.item && q.item->ok == p.item->ok && q.item->message == p.item->message);
      break;
    }
    case 3:
    case 4: {
      bool addressed = data[0] % 7 == 3;
      auto p = mux::parseDatagram(in, addressed);
      if (!p.item) return 0;
      check(p.consumed <= in.size());
      mux::appendDatagram(again, addressed ? &p.item->address : nullptr, p.item->payload);
      auto q = mux::parseDatagram(again, addressed);
      check(q.item && q.consumed == again.size() &&
            q.item->payload.size() == p.item->payload.size());
      break;
    }
    case 5: {
      auto p = mux::smux::parse(in);
      if (!p.item) return 0;
      mux::smux::append(again, *p.item);
      auto q = mux::smux::parse(again);
      check(q.item && q.item->command == p.item->command && q.item->length == p.item->length &&
            q.item->streamId == p.item->streamId);
      break;
    }
    default: {
      auto p = mux::yamux::parse(in);
      if (!p.item) return 0;
      mux::yamux::append(again, *p.item);
      auto q = mux::yamux::parse(again);
      check(q.item && q.item->type == p.item->type && q.item->flags == p.item->flags &&
            q.item->length == p.item->length && q.item->streamId == p.item->streamId);
      break;
    }
  }
  return 0;
}
