// Feeds arbitrary bytes to a WireGuard peer machine as datagrams from the peer (after the
// message sorter), in both the fresh state and with a handshake in flight.
#include <cstddef>
#include <cstdint>

#include "engine/protocol/wireguard/messages.h"
#include "engine/protocol/wireguard/peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::protocol::wireguard;
  (void)parseMessage({data, size});
  static const Key local = generatePrivateKey(), remote = publicKeyOf(generatePrivateKey());
  Peer peer(PeerConfig{local, remote, {}, {}, {}});
  Peer::TimePoint now{std::chrono::hours(1)};
  Peer::WallTime wall{std::chrono::seconds(1700000000)};
  Peer::Output out;
  peer.receive({data, size}, now, wall, out);
  peer.send({}, now, wall, out);  // an initiation is now pending
  peer.receive({data, size}, now, wall, out);
  peer.tick(now, wall, out);
  return 0;
}
