/*
 * Moves packets and datagrams in batches over non-blocking descriptors, so that one wakeup handles
 * many. PacketBurst reads a device one packet per call into fixed slots and returns views of them.
 * sendDatagrams and sendEach share sendBatch, which reports either progress or an error; sendAll
 * adds the waiting, as a coroutine over a caller-supplied batch send and single send.
 * receiveDatagrams is the counterpart that fills the caller's buffers.
 */
#include "engine/exec/coro_warnings.h"
#include "engine/netstack/packet_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/system/system_error.hpp>
#include <cerrno>

namespace engine::netstack {

// Each slot holds `head` bytes in front of a packet of up to `size`. The storage is allocated once
// and never resized here, so the views handed out stay put until a later read overwrites the
// slots.
PacketBurst::PacketBurst(std::size_t count, std::size_t size, std::size_t head)
    : count_(count), size_(head + size), head_(head), storage_(count * (head + size)) {
  packets_.reserve(count);
}

namespace {

long readFd(int fd, uint8_t* buf, std::size_t size) { return long(::read(fd, buf, size)); }

}  // namespace

std::span<const std::span<const uint8_t>> PacketBurst::read(int fd) {
  return read([fd](uint8_t* buf, std::size_t size) { return readFd(fd, buf, size); });
}

std::span<const std::span<const uint8_t>> PacketBurst::readAfter(std::size_t length, int fd) {
  return read([fd](uint8_t* buf, std::size_t size) { return readFd(fd, buf, size); }, length);
}

std::span<const std::span<const uint8_t>> PacketBurst::read(
    const std::function<long(uint8_t* buf, std::size_t size)>& readOne,
    std::optional<std::size_t> first) {
  packets_.clear();
  std::size_t slot = 0;
  // The first packet already lies in slot 0, its length counting the head. It is cut to the slot
  // size, and reading goes on behind it; with nothing beyond the head, slot 0 is simply read into.
  if (first && *first > head_ && count_ > 0) {
    packets_.emplace_back(storage_.data() + head_, std::min(*first, size_) - head_);
    slot = 1;
  }
  while (slot < count_) {
    uint8_t* at = storage_.data() + slot * size_;
    long n = readOne(at, size_);
    if (n < 0) {
      // Saved at once, before another call can change errno.
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || !packets_.empty()) break;  // an error shows next time
      throw boost::system::system_error(e, boost::system::system_category(), "read packet");
    }
    if (std::size_t(n) <= head_) continue;  // nothing behind the header: not a packet
    // Only a kept packet advances the slot, so a skipped read has its slot reused and the views
    // stay in arrival order.
    packets_.emplace_back(at + head_, std::size_t(n) - head_);
    ++slot;
  }
  return packets_;
}

namespace {

// One sendmmsg(MSG_DONTWAIT) of the first `count` (at most kDatagramBatch) datagrams, the i-th
// with the bytes and address `datagram(i)` gives ({data, size, address, address length}).
template <typename Describe>
SendResult sendBatch(int fd, std::size_t count, Describe datagram) {
  std::array<iovec, kDatagramBatch> iov{};
  std::array<mmsghdr, kDatagramBatch> msgs{};
  const std::size_t n = std::min(count, kDatagramBatch);
  for (std::size_t i = 0; i < n; ++i) {
    auto [data, size, dest, destLen] = datagram(i);
    // The system structures lack const, but sending only reads through these pointers.
    iov[i].iov_base = const_cast<void*>(data);
    iov[i].iov_len = size;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(dest);
    msgs[i].msg_hdr.msg_namelen = destLen;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int r = ::sendmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT);
    // The kernel stops at the first datagram it cannot send and reports the count before it. Its
    // error appears when a later call starts with that datagram.
    if (r > 0) return {std::size_t(r), 0};
    // Reported as would-block so that a loop such as the one in sendEach cannot spin without
    // progress.
    if (r == 0) return {0, EAGAIN};
    if (errno == EINTR) continue;
    return {0, errno};
  }
}

struct Described {
  const void* data;
  std::size_t size;
  const sockaddr* dest;
  socklen_t destLen;
};

}  // namespace

SendResult sendDatagrams(int fd, const sockaddr* dest, socklen_t destLen,
                         std::span<const boost::asio::const_buffer> datagrams) {
  return sendBatch(fd, datagrams.size(), [&](std::size_t i) {
    return Described{datagrams[i].data(), datagrams[i].size(), dest, destLen};
  });
}

// On an error the return value is also the index of the datagram that failed; those behind it were
// not tried.
std::size_t sendEach(int fd, std::span<const adapter::QueuedDatagram> datagrams,
                     int& error) noexcept {
  error = 0;
  std::size_t done = 0;
  while (done < datagrams.size()) {
    auto rest = datagrams.subspan(done);
    auto r = sendBatch(fd, rest.size(), [&](std::size_t i) {
      const auto& d = rest[i];
      return Described{d.data.data(), d.data.size(), d.to.data(),
                       static_cast<socklen_t>(d.to.size())};
    });
    done += r.sent;
    if (r.error != 0) {
      error = r.error;
      return done;
    }
  }
  return done;
}

// The span is only a view, so the buffer list and the bytes it refers to must outlive the whole
// task, suspensions included.
adapter::Task<std::error_code> sendAll(
    std::span<const boost::asio::const_buffer> datagrams,
    std::function<SendResult(std::span<const boost::asio::const_buffer>)> send,
    std::function<adapter::Task<std::error_code>(boost::asio::const_buffer)> sendOne) {
  std::error_code first;
  while (!datagrams.empty()) {
    auto r = send(datagrams);
    datagrams = datagrams.subspan(std::min(r.sent, datagrams.size()));
    if (datagrams.empty()) break;
    if (r.error == 0) continue;  // a partial send: the rest in the next call
    std::error_code refused(r.error, std::system_category());
    // A full socket is waited out for one datagram only, then batching resumes. If `send` gives
    // {2, EAGAIN} for five, two are dropped from the list, the third goes through `sendOne` and
    // the last two are batched again.
    if (r.error == EAGAIN || r.error == EWOULDBLOCK) refused = co_await sendOne(datagrams[0]);
    // Only the first failure is kept, and the datagrams after it are still attempted.
    if (refused && !first) first = refused;
    datagrams = datagrams.subspan(1);
  }
  co_return first;
}

std::size_t receiveDatagrams(int fd, std::span<const boost::asio::mutable_buffer> bufs,
                             std::span<std::size_t> sizes, std::span<sockaddr_storage> from,
                             std::span<socklen_t> fromLen) {
  std::array<iovec, kDatagramBatch> iov{};
  std::array<mmsghdr, kDatagramBatch> msgs{};
  // The shortest span sets the limit, so no array is indexed past its end.
  const std::size_t n =
      std::min({bufs.size(), sizes.size(), from.size(), fromLen.size(), kDatagramBatch});
  if (n == 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    iov[i].iov_base = bufs[i].data();
    iov[i].iov_len = bufs[i].size();
    msgs[i].msg_hdr.msg_name = &from[i];
    // The kernel reads this as the room available and overwrites it with the address's real
    // length, copied out below.
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int r = ::recvmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      throw boost::system::system_error(errno, boost::system::system_category(), "receive");
    }
    // Only the first `r` entries are written; the caller's other sizes and lengths keep their old
    // values.
    for (int i = 0; i < r; ++i) {
      sizes[i] = msgs[i].msg_len;
      fromLen[i] = msgs[i].msg_hdr.msg_namelen;
    }
    return std::size_t(r);
  }
}

}  // namespace engine::netstack
