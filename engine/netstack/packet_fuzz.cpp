// Parses arbitrary bytes as an IP packet from the device; a packet that parses is rebuilt and
// must parse again to the same header fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/netstack/ip_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::netstack;
  auto p = parsePacket({data, size});
  if (!p) return 0;
  engine::crypto::Bytes again = p->protocol == kProtoTcp
                                    ? buildTcp(p->src, p->dst, p->tcp, p->payload)
                                    : buildUdp(p->src, p->srcPort, p->dst, p->dstPort, p->payload);
  auto q = parsePacket(again);
  if (!q || q->src != p->src || q->dst != p->dst || q->srcPort != p->srcPort ||
      q->dstPort != p->dstPort || q->payload.size() != p->payload.size())
    std::abort();
  return 0;
}
