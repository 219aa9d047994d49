// Packets in bursts over non-blocking descriptors: reading what a TUN device (or any descriptor
// that keeps packet boundaries) has waiting in one go, and sending datagrams with sendmmsg and
// receiving them with recvmmsg, so a burst costs a few system calls rather than one per packet.
#pragma once

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "engine/exec/send_burst.h"
#include "engine/adapter/stream.h"

namespace engine::netstack {

// Buffers for up to `count` packets of up to `size` bytes each, read behind a `head`-byte
// prefix (a device's per-packet header) that is not part of the packet.
class PacketBurst {
 public:
  PacketBurst(std::size_t count, std::size_t size, std::size_t head = 0);
  // Reads packets until the descriptor has none left (EAGAIN) or the buffers are full. The
  // packets stay valid until the next read. Throws on an error before the first packet (a
  // closed or failed device); an error after it ends the burst and shows again next time.
  std::span<const std::span<const uint8_t>> read(int fd);
  // The same after a first packet of `length` bytes was read into firstSlot() (by an
  // asynchronous read, which waits without missing a wake-up).
  std::span<const std::span<const uint8_t>> readAfter(std::size_t length, int fd);
  // Where that first packet goes (with its header).
  std::span<uint8_t> firstSlot() { return {storage_.data(), size_}; }
  // As read() and readAfter(), with `readOne` in place of read(2) (for tests): returns its
  // byte count or -1 with errno set.
  std::span<const std::span<const uint8_t>> read(
      const std::function<long(uint8_t* buf, std::size_t size)>& readOne,
      std::optional<std::size_t> first = std::nullopt);
  std::size_t capacity() const { return count_; }

 private:
  std::size_t count_, size_, head_;
  std::vector<uint8_t> storage_;
  std::vector<std::span<const uint8_t>> packets_;
};

// The most datagrams one sendmmsg or recvmmsg call takes.
inline constexpr std::size_t kDatagramBatch = 64;

// The outcome of one batched send call: how many datagrams the kernel took and, when it took
// fewer than offered, the error that stopped it at the next one (0 for none).
struct SendResult {
  std::size_t sent = 0;
  int error = 0;
};

// One sendmmsg(MSG_DONTWAIT) of up to kDatagramBatch datagrams to `dest`.
SendResult sendDatagrams(int fd, const sockaddr* dest, socklen_t destLen,
                         std::span<const boost::asio::const_buffer> datagrams);

// sendmmsg(MSG_DONTWAIT) calls of up to kDatagramBatch of `datagrams`, each to its own address,
// until all went or one is refused: returns how many went, and the refusal's errno in `error`
// (0: none).
std::size_t sendEach(int fd, std::span<const adapter::QueuedDatagram> datagrams,
                     int& error) noexcept;

// Sends every datagram through `send` (a call taking some and telling how many went); when the
// socket's buffer is full (EAGAIN) the next one goes through `sendOne`, an asynchronous send
// that waits for room (and misses no wake-up), and the rest follow in batches again. A datagram
// the kernel refuses (an ICMP error of an earlier datagram, too large) is skipped. Returns the
// first such refusal, none when everything went.
adapter::Task<std::error_code> sendAll(
    std::span<const boost::asio::const_buffer> datagrams,
    std::function<SendResult(std::span<const boost::asio::const_buffer>)> send,
    std::function<adapter::Task<std::error_code>(boost::asio::const_buffer)> sendOne);

// One recvmmsg(MSG_DONTWAIT) into `bufs`: the size and sender of each datagram received.
// Returns how many arrived (0 when none was waiting); throws on any other error.
std::size_t receiveDatagrams(int fd, std::span<const boost::asio::mutable_buffer> bufs,
                             std::span<std::size_t> sizes, std::span<sockaddr_storage> from,
                             std::span<socklen_t> fromLen);

}  // namespace engine::netstack
