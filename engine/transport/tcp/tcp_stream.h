// A Stream over a plain TCP socket, and the basic connect used by the direct path and by every
// protocol that talks to a server over TCP.
#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

#include "engine/adapter/stream.h"

namespace engine::transport {

class TcpStream final : public adapter::Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  boost::asio::any_io_executor executor() override;
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override;
  void close() noexcept override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Resolves `destination` (a domain goes through the system resolver) and connects to the first
// address that answers, within `timeout`. Throws boost::system::system_error naming the
// destination when nothing answers.
adapter::Task<boost::asio::ip::tcp::socket> connectTcp(const adapter::Socksaddr& destination,
                                                       std::chrono::milliseconds timeout);

}  // namespace engine::transport
