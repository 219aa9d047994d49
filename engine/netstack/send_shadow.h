// A second, plain copy of the bytes a TCP connection holds to send (from the first unacknowledged
// one on), kept in builds with VEX_NETSTACK_CHECKS only: every byte the user writes goes in, every
// segment sent is compared with it at its offset, and acknowledged bytes leave it, so a send
// buffer that hands out other bytes than were written (stale ones, or none) stops the process at
// that segment. Without the checks it holds nothing and every call is empty. Used under the
// stack's lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/netstack/check.h"

namespace engine::netstack {

#ifdef VEX_NETSTACK_CHECKS

class SendShadow {
 public:
  void written(const uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  void acknowledged(std::size_t n) {
    VEX_NETSTACK_CHECK(n <= size(), "more bytes acknowledged than were written");
    start_ += n;
    // Compacted once the dead front outweighs the rest: amortised constant per byte.
    if (start_ > 4096 && start_ * 2 > bytes_.size()) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(start_));
      start_ = 0;
    }
  }
  // `pieces` are the bytes about to be sent from `offset` on.
  void sending(std::size_t offset, const std::array<std::span<const uint8_t>, 2>& pieces) const {
    std::size_t at = start_ + offset;
    for (auto piece : pieces) {
      VEX_NETSTACK_CHECK(at + piece.size() <= bytes_.size(), "sending bytes that were not written");
      VEX_NETSTACK_CHECK(
          std::equal(piece.begin(), piece.end(), bytes_.begin() + std::ptrdiff_t(at)),
          "sending other bytes than were written at this offset");
      at += piece.size();
    }
  }
  void holds(std::size_t bufferSize) const {
    VEX_NETSTACK_CHECK(bufferSize == size(),
                       "the send buffer holds another count than was written");
  }

 private:
  std::size_t size() const { return bytes_.size() - start_; }
  std::vector<uint8_t> bytes_;
  std::size_t start_ = 0;
};

#else

class SendShadow {
 public:
  void written(const uint8_t*, std::size_t) {}
  void acknowledged(std::size_t) {}
  void sending(std::size_t, const std::array<std::span<const uint8_t>, 2>&) const {}
  void holds(std::size_t) const {}
};

#endif

}  // namespace engine::netstack
