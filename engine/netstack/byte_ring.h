// A FIFO of bytes in one circular buffer: appended at the back, copied out from any offset and
// consumed from the front with memcpy, without the per-block allocations of a deque. It grows
// as needed (doubling) and gives its memory back on trim() once it was left empty and unused
// since the trim() before.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace engine::netstack {

class ByteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const uint8_t* p, std::size_t n) {
    if (n == 0) return;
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
  // what was written. The room stays valid until the next append() or prepare().
  std::span<uint8_t> prepare(std::size_t want) {
    if (want == 0) return {};
    if (cap_ - size_ < want) grow(size_ + want);
    prepared_ = true;
    const std::size_t tail = (head_ + size_) % cap_;
    // Not wrapped (or empty): the room runs from the tail to the end; wrapped: up to the head.
    const std::size_t piece = size_ == 0 || tail > head_ ? cap_ - tail : head_ - tail;
    return {data_.get() + tail, std::min(piece, want)};
  }
  void commit(std::size_t n) {
    prepared_ = false;
    if (n == 0) return;
    used_ = true;
    size_ += std::min(n, cap_ - size_);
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
  // Drops the first `n` bytes (at most size()).

  void consume(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % cap_;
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
  bool used_ = false, prepared_ = false;
};

}  // namespace engine::netstack
