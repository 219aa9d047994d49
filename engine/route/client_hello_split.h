// The client's first TLS ClientHello written to the outbound in pieces, as a route rule's
// "tls_fragment" / "tls_record_fragment" ask, so that a middlebox that reads the server name from
// one segment or one record does not find it whole. The message is cut where its server_name
// extension starts and in the middle of the name; with record fragmentation every piece becomes a
// TLS record of its own, with segment fragmentation every piece is a write of its own, sent with
// TCP_NODELAY after the one before has been acknowledged. Only the first record is cut: whatever
// follows it, and every later byte of the connection, goes as it came.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/clock.h"
#include "engine/adapter/stream.h"

namespace engine::route {

struct HelloSplit {
  bool segments = false;
  bool records = false;
  // The pause between segments when the acknowledgement cannot be watched (the outbound is not
  // a plain TCP socket), does not come within it, or comes so soon (under kLocalRoundTrip) that
  // the peer is taken to be local or a transparent proxy's.
  std::chrono::milliseconds fallbackDelay{500};
  bool any() const { return segments || records; }
};

inline constexpr std::chrono::milliseconds kLocalRoundTrip{20};

// How many more bytes the TLS handshake record `head` starts with needs to be whole; 0 when it
// is whole or `head` does not start with a handshake record of at most 16 KiB and 5 bytes.
std::size_t helloBytesMissing(std::string_view head);

// The pieces `head` goes out in (see above), which together are `head` unless `records` re-framed
// them; empty when `head` does not start with a whole ClientHello record with a server name.
std::vector<std::string> helloPieces(std::string_view head, bool records);

// Writes `head` to `remote` as `split` asks; a head with no ClientHello to cut goes in one write.
// The pauses run on `clock`.
adapter::Task<void> writeClientHello(adapter::Stream& remote, std::string_view head,
                                     const HelloSplit& split, const adapter::Clock& clock);

}  // namespace engine::route
