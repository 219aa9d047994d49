// Feeds arbitrary datagrams to the QUIC Initial reader and the sniffer built on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/route/quic_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)engine::route::quicInitialCrypto(in);
  engine::adapter::Metadata m;
  m.network = engine::adapter::Network::kUdp;
  (void)engine::route::makeQuicSniffer()->sniff(in, m);
  return 0;
}
