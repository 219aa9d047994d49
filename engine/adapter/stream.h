// Async byte streams and datagram connections. Everything a connection passes through implements
// one of them (a TCP socket, a TLS session, a WebSocket, a proxy protocol's framing), so protocols
// stack: vmess over ws over tls over tcp.
//
// Contract: all operations run on the stream's executor; at most one read and one write may be
// pending at a time (one reader and one writer coroutine). Errors are thrown as
// std::runtime_error: a failure of the socket or of the stream below as its subclass
// boost::system::system_error, whose code callers test (end of stream, reset, refused); what a
// framing layer finds wrong itself (its peer's malformed or forged data, a refused handshake, a
// datagram or address its framing cannot carry) as a plain std::runtime_error naming the layer.
// readSome returns 0 only at a clean end of stream.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/wire/socksaddr.h"
#include "engine/adapter/metadata.h"

namespace engine::adapter {

class DnsHandler;

template <typename T>
using Task = boost::asio::awaitable<T>;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads at least one byte into `buf`; 0 means the peer ended the stream.
  virtual Task<std::size_t> readSome(boost::asio::mutable_buffer buf) = 0;
  // Completes once a readSome() would find bytes, the end or a failure, so that a reader can
  // wait without holding a buffer; a stream that cannot tell completes at once. Spurious
  // completions are allowed: the read that follows may still wait.
  virtual Task<void> waitReadable();
  // Writes all of `buf`.
  virtual Task<void> writeAll(boost::asio::const_buffer buf) = 0;
  // Ends the write direction (half close); reads may continue.
  virtual Task<void> shutdownWrite() = 0;
  // Closes both directions at once; pending operations fail. Idempotent, never throws.
  virtual void close() noexcept = 0;

  // A stream that keeps what is written in a buffer of its own may let the writer fill that
  // buffer directly (a relay reads into it and saves a copy): prepareWrite() waits for room and
  // gives up to `max` bytes of it, commitWrite(n) then takes the first n of them in as written
  // (n may be 0). Between the two nothing else is written. Only when offersWriteBuffer().
  virtual bool offersWriteBuffer() const { return false; }
  virtual Task<boost::asio::mutable_buffer> prepareWrite(std::size_t max);
  virtual Task<void> commitWrite(std::size_t n);
};

using StreamPtr = std::unique_ptr<Stream>;

// Datagrams with addresses (UDP, UDP over a proxy protocol).
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads one datagram into `buf` and tells where it came from; returns its size.
  virtual Task<std::size_t> readFrom(boost::asio::mutable_buffer buf, Socksaddr& from) = 0;
  // Sends one datagram to `to`.
  virtual Task<void> writeTo(boost::asio::const_buffer buf, const Socksaddr& to) = 0;
  // Reads one datagram, waiting for it, then those already waiting, up to bufs.size() (and
  // sizes.size(), from.size()); datagram i has sizes[i] bytes from from[i]. Returns how many.
  // The default reads one; sockets override it with one system call for the lot.
  virtual Task<std::size_t> readBatchFrom(std::span<const boost::asio::mutable_buffer> bufs,
                                          std::span<std::size_t> sizes, std::span<Socksaddr> from);
  // Sends every datagram to `to`; one that fails is skipped and the first failure thrown once
  // the rest went. The default sends them one by one.
  virtual Task<void> writeBatchTo(std::span<const boost::asio::const_buffer> bufs,
                                  const Socksaddr& to);
  virtual void close() noexcept = 0;
  // Asks for room for about `bytes` of received datagrams not yet read, for a reader fed bursts
  // of datagrams. A hint: connections without a socket of their own ignore it.
  virtual void setReceiveBuffer(std::size_t bytes) noexcept { (void)bytes; }
  // The router decided that this flow's datagrams are DNS queries for `dns`, and already read
  // `first`. A connection that can feed the flow's datagrams to dns.answerDatagram itself (an
  // inbound socket's client) answers `first` and everything queued after it that way, keeps
  // doing so for the rest of the flow, and returns true; the router's task then ends and this
  // object may be destroyed. False: the router serves the flow through dns.servePackets.
  // The plain UDP socket this connection sends and receives on, for a caller that sends on it
  // from other threads under a guard of its own against close(); null when there is none.
  virtual boost::asio::ip::udp::socket* udpSocket() { return nullptr; }
  // `owner` goes with every datagram of the flow (DnsHandler::answerDatagram).
  virtual bool handOverToDns(DnsHandler& dns, std::string_view first,
                             const std::optional<ProcessInfo>& owner) {
    (void)dns, (void)first, (void)owner;
    return false;
  }
};

using PacketConnPtr = std::unique_ptr<PacketConn>;

}  // namespace engine::adapter
