// Feeds arbitrary bytes to the Hysteria message parsers as the server's streams and datagrams
// would bring them: the server hello and a request's answer at the start of a stream, and a UDP
// message, whose fragments go to a reassembler as the client's sessions do.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/protocol/hysteria/hysteria_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::protocol;
  std::span<const uint8_t> in(data, size);
  if (auto h = hysteria::parseServerHello(in); h && (h->size == 0 || h->size > size)) {
    __builtin_trap();
  }
  if (auto r = hysteria::parseResponse(in); r && (r->size == 0 || r->size > size)) {
    __builtin_trap();
  }
  // The input as a run of datagrams, each led by a one-byte length.
  hysteria2::Reassembler reassembler;
  while (!in.empty()) {
    std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    if (auto m = hysteria::parseUdpMessage(in.subspan(1, n))) {
      if (m->fragmentId >= m->fragmentCount) __builtin_trap();
      (void)reassembler.add(hysteria::asFragment(*m));
    }
    in = in.subspan(1 + n);
  }
  return 0;
}
