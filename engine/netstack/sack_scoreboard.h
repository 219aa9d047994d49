// The sending side's record of what the peer reported holding beyond its cumulative
// acknowledgement (selective acknowledgements): disjoint ranges of sequence numbers
// [left, right), in sequence order, all above the cumulative acknowledgement. Loss recovery
// reads the holes between them to send again only what is missing. Not thread-safe: the
// stack's lock guards it with its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace engine::netstack {

class SackScoreboard {
 public:
  using Range = std::pair<uint32_t, uint32_t>;

  // Takes a reported block, clipped to what lies above `una`; one reaching beyond `max` (the
  // highest sequence number sent) or empty is ignored. True when it added anything.
  bool add(uint32_t left, uint32_t right, uint32_t una, uint32_t max);
  // The cumulative acknowledgement moved to `una`: what lies below it goes.
  void acknowledge(uint32_t una);
  void clear() { ranges_.clear(); }
  bool empty() const { return ranges_.empty(); }

  // Bytes held below `seq` (above the cumulative acknowledgement `una`).
  std::size_t heldBelow(uint32_t una, uint32_t seq) const;
  std::size_t held() const;
  // The right edge of the highest range (empty: none).
  std::optional<uint32_t> highest() const;
  // Where the holes taken for lost end: a byte not held below the returned sequence number has
  // more than `bytes` held above it, or `ranges` separate ranges (empty: no hole is lost yet).
  std::optional<uint32_t> lostBefore(std::size_t bytes, std::size_t ranges) const;
  // The first hole from `from` on and below `limit`: [from or later, the next range or limit).
  std::optional<Range> nextHole(uint32_t from, uint32_t limit) const;

 private:
  std::vector<Range> ranges_;
};

}  // namespace engine::netstack
