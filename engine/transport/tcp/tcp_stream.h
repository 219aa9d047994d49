// A Stream over a plain TCP socket, and the basic connect used by the direct path and by every
// protocol that talks to a server over TCP.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "engine/adapter/stream.h"

namespace engine::transport {

class TcpStream final : public adapter::Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  // `remote`: the peer's address as the accept gave it, so that nobody asks the socket again;
  // `local`, when known (a listener bound to one address), this end's address likewise.
  // `optionsSet`: the socket has setStreamOptions()'s options already (an accepted one takes its
  // listener's).
  TcpStream(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote,
            const std::optional<boost::asio::ip::tcp::endpoint>& local = std::nullopt,
            bool optionsSet = false);
  ~TcpStream() override;

  boost::asio::any_io_executor executor() override;
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> waitReadable() override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override;
  void close() noexcept override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The peer's address: the one given at construction, else the socket's.
  boost::asio::ip::tcp::endpoint remoteEndpoint(boost::system::error_code& ec) const;
  // This end's address: the one given at construction, else the socket's.
  boost::asio::ip::tcp::endpoint localEndpoint(boost::system::error_code& ec) const;

 private:
  boost::asio::ip::tcp::socket socket_;
  std::optional<boost::asio::ip::tcp::endpoint> remote_, local_;
  // Reads wait through transport::asyncWaitDrained (the socket's context runs on one thread).
  bool drainedWaits_ = false;
  bool lastReadFilled_ = false;  // the last read filled its whole buffer
  // waitReadable() waited, and no read has run since: that read needs no turn through the loop.
  bool resumedByLoop_ = false;
};

// Bytes a stream's socket keeps queued unsent at most. Without a limit the kernel queues up to the
// send buffer (megabytes once tuned up) for a slow reader: bytes the relay has counted as passed on
// that the reader takes seconds later, so the connection's figures jump by megabytes and stand
// still in between. What is in flight stays bounded by the connection's window alone, so a fast
// path keeps its throughput.
inline constexpr int kUnsentLimit = 256 * 1024;

// Sets the options of a stream's TCP socket (or of a listening socket, whose accepted ones take
// them over): TCP_NODELAY and the unsent limit. False when TCP_NODELAY could not be set.
bool setStreamOptions(int fd) noexcept;

// Resolves `destination` (a domain goes through the system resolver) and connects to the first
// address that answers, within `timeout`. Throws boost::system::system_error naming the
// destination when nothing answers.
adapter::Task<boost::asio::ip::tcp::socket> connectTcp(const adapter::Socksaddr& destination,
                                                       std::chrono::milliseconds timeout);

}  // namespace engine::transport
