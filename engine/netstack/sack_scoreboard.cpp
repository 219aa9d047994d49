/*
 * Keeps the byte ranges a peer reports holding as a sorted list of disjoint [left, right) pairs
 * that never touch. add() merges blocks in and acknowledge() trims the front, while the queries
 * rely on the order to stop early or to walk down from the top. Numbers are compared by signed
 * distance, which holds across the wrap only while they lie less than 2^31 apart.
 */
#include "engine/netstack/sack_scoreboard.h"

#include <algorithm>

namespace engine::netstack {

namespace {

// Sequence-number order, across the wrap of the space.
bool earlier(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
bool notLater(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

}  // namespace

bool SackScoreboard::add(uint32_t left, uint32_t right, uint32_t una, uint32_t max) {
  if (!earlier(left, right) || earlier(max, right) || !earlier(una, right)) return false;
  if (earlier(left, una)) left = una;
  std::size_t before = held();
  // The ranges it touches or joins become one.
  auto first = std::find_if(ranges_.begin(), ranges_.end(),
                            [&](const Range& r) { return notLater(left, r.second); });
  // Touching edges join too: adding [20, 30) to a held [10, 20) leaves one range, [10, 30).
  auto last = first;
  while (last != ranges_.end() && notLater(last->first, right)) {
    if (earlier(last->first, left)) left = last->first;
    if (earlier(right, last->second)) right = last->second;
    ++last;
  }
  first = ranges_.erase(first, last);
  ranges_.insert(first, Range{left, right});
  // A block already held leaves the total unchanged, so a repeated report returns false and
  // onAck() counts no duplicate for it.
  return held() != before;
}

void SackScoreboard::acknowledge(uint32_t una) {
  auto keep = std::find_if(ranges_.begin(), ranges_.end(),
                           [&](const Range& r) { return earlier(una, r.second); });
  ranges_.erase(ranges_.begin(), keep);
  if (!ranges_.empty() && earlier(ranges_.front().first, una)) ranges_.front().first = una;
}

std::size_t SackScoreboard::heldBelow(uint32_t una, uint32_t seq) const {
  std::size_t n = 0;
  for (const auto& [l, r] : ranges_) {
    if (!earlier(l, seq)) break;
    uint32_t end = earlier(seq, r) ? seq : r;
    uint32_t start = earlier(l, una) ? una : l;
    if (earlier(start, end)) n += end - start;
  }
  return n;
}

std::size_t SackScoreboard::held() const {
  std::size_t n = 0;
  for (const auto& [l, r] : ranges_) n += r - l;
  return n;
}

std::optional<uint32_t> SackScoreboard::highest() const {
  if (ranges_.empty()) return std::nullopt;
  return ranges_.back().second;
}

// Adds up from the highest range down. With `bytes` 2000 and `ranges` 3, holding [1000, 2000),
// [3000, 4000) and [5000, 6500) gives 3000: 1500 is not enough, 2500 is.
std::optional<uint32_t> SackScoreboard::lostBefore(std::size_t bytes, std::size_t ranges) const {
  std::size_t above = 0, count = 0;
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    above += it->second - it->first;
    if (above > bytes || ++count >= ranges) return it->first;
  }
  return std::nullopt;
}

// A range covering `from` pushes the start to its right edge: with [200, 300) held and limit 400,
// from 250 gives [300, 400).
std::optional<SackScoreboard::Range> SackScoreboard::nextHole(uint32_t from, uint32_t limit) const {
  uint32_t at = from;
  for (const auto& [l, r] : ranges_) {
    if (!earlier(at, limit)) return std::nullopt;
    if (earlier(at, l)) return Range{at, earlier(l, limit) ? l : limit};
    if (earlier(at, r)) at = r;
  }
  if (earlier(at, limit)) return Range{at, limit};
  return std::nullopt;
}

}  // namespace engine::netstack
