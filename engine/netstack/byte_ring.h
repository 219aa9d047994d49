// A FIFO of bytes in one circular buffer: appended at the back, copied out from any offset and
// consumed from the front with memcpy, without the per-block allocations of a deque. It grows
// as needed (doubling) and gives its memory back on trim() once it was left empty and unused
// since the trim() before.
//
// Room handed out by prepare() stays where it is until commit(): consume() (an acknowledgement
// arriving while a relay reads into the room) leaves the tail in place, and trim() keeps the
// memory. append() and a second prepare() before commit() are contract breaches (checked in
// builds with VEX_NETSTACK_CHECKS).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "engine/netstack/check.h"

namespace engine::netstack {

class ByteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const uint8_t* p, std::size_t n) {
    if (n == 0) return;
    VEX_NETSTACK_CHECK(!prepared_, "append() while prepared room is outstanding");
    used_ = true;
    if (size_ + n > cap_) grow(size_ + n);
    std::size_t tail = (head_ + size_) % cap_;
    std::size_t first = std::min(n, cap_ - tail);
    std::memcpy(data_.get() + tail, p, first);
    std::memcpy(data_.get(), p + first, n - first);
    size_ += n;
  }
  // Free room behind the held bytes to write into directly, in one piece: up to `want` bytes
  // (fewer where the free room wraps around; it grows when there is none). commit() then counts
  // what was written. The room stays valid until commit(), whatever is consumed meanwhile.
  std::span<uint8_t> prepare(std::size_t want) {
    VEX_NETSTACK_CHECK(!prepared_, "prepare() while prepared room is outstanding");
    if (want == 0) return {};
    // Nothing held and no room outstanding: start at the front, so the room is one large piece.
    if (size_ == 0) head_ = 0;
    if (cap_ - size_ < want) grow(size_ + want);
    prepared_ = true;
    const std::size_t tail = (head_ + size_) % cap_;
    // Not wrapped (or empty): the room runs from the tail to the end; wrapped: up to the head.
    const std::size_t piece = size_ == 0 || tail > head_ ? cap_ - tail : head_ - tail;
    room_ = std::min(piece, want);
    return {data_.get() + tail, room_};
  }
  // Counts the first `n` bytes of the prepared room (at most its size) as appended.
  void commit(std::size_t n) {
    VEX_NETSTACK_CHECK(n == 0 || (prepared_ && n <= room_), "commit() beyond the prepared room");
    prepared_ = false;
    n = std::min(n, room_);
    room_ = 0;
    if (n == 0) return;
    used_ = true;
    size_ += n;
  }
  // Copies `n` bytes from `offset` on (both within size()) to `to`.
  void copyOut(std::size_t offset, std::size_t n, uint8_t* to) const {
    if (n == 0) return;
    std::size_t at = (head_ + offset) % cap_;
    std::size_t first = std::min(n, cap_ - at);
    std::memcpy(to, data_.get() + at, first);
    std::memcpy(to + first, data_.get(), n - first);
  }
  // The `n` bytes from `offset` on (both within size()) where they lie: one or two pieces, valid
  // until the next append().
  std::array<std::span<const uint8_t>, 2> view(std::size_t offset, std::size_t n) const {
    if (n == 0) return {};
    std::size_t at = (head_ + offset) % cap_;
    std::size_t first = std::min(n, cap_ - at);
    return {std::span<const uint8_t>(data_.get() + at, first),
            std::span<const uint8_t>(data_.get(), n - first)};
  }
  // Drops the first `n` bytes (at most size()). Emptied, the ring starts again at the front,
  // unless room is prepared: that stays where it was handed out, behind the bytes it follows.
  void consume(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    size_ -= n;
    head_ = size_ == 0 && !prepared_ ? 0 : (head_ + n) % cap_;
  }
  // Frees the buffer when nothing is held and nothing was added since the last call: called
  // now and then, it keeps no memory for an idle connection and does not free and allocate
  // again and again under one that empties its buffer in passing.
  void trim() {
    const bool used = std::exchange(used_, false);
    if (size_ != 0 || used || prepared_) return;  // prepared room may be written into now
    data_.reset();
    cap_ = head_ = 0;
  }
  std::size_t capacity() const { return cap_; }

 private:
  void grow(std::size_t need) {
    VEX_NETSTACK_CHECK(!prepared_, "the buffer moved under prepared room");
    std::size_t cap = std::max<std::size_t>(cap_ ? cap_ : 4096, 4096);
    while (cap < need) cap *= 2;
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(cap);
    copyOut(0, size_, fresh.get());
    data_ = std::move(fresh);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<uint8_t[]> data_;
  std::size_t cap_ = 0, head_ = 0, size_ = 0;
  std::size_t room_ = 0;  // the size of the prepared room
  bool used_ = false, prepared_ = false;
};

}  // namespace engine::netstack
