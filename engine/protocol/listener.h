// Listening sockets of the inbounds: the "listen"/"listen_port" members, and a TCP accept loop
// that keeps serving through transient failures (out of descriptors) and caps concurrent
// connections, tracking each connection's handshake so close() can end it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "engine/adapter/stream.h"
#include "engine/log/logger.h"
#include "engine/option/inbound.h"

namespace engine::protocol {

struct ListenSettings {
  boost::asio::ip::address address;  // 127.0.0.1 when "listen" is empty
  uint16_t port = 0;                 // 0: a free port
  // Throws std::runtime_error when "listen" is not an IP address.
  static ListenSettings fromOptions(const option::ListenOptions& options);
};

// One accepted connection while its handshake runs; lives on the connection's strand.
struct Handshake {
  adapter::Stream* stream = nullptr;  // null once handed to the router
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  // Serves one accepted connection. `hs` must be cleared (hs->stream = nullptr) before the
  // stream leaves the handler's hands; the listener then stops closing it on close().
  using Handler = std::function<adapter::Task<void>(adapter::StreamPtr, std::shared_ptr<Handshake> hs)>;

  TcpListener(boost::asio::any_io_executor ex, std::string name, std::shared_ptr<log::Logger> logger,
              std::size_t maxConnections);
  // Binds and listens; throws std::runtime_error naming the inbound and the address.
  void open(const ListenSettings& at);
  void start(Handler handler);
  // Stops accepting and closes every connection still in its handshake. Idempotent.
  void close() noexcept;
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  std::size_t active() const { return active_.load(); }

 private:
  adapter::Task<void> acceptLoop(Handler handler);

  boost::asio::any_io_executor ex_;
  std::string name_;
  std::shared_ptr<log::Logger> logger_;
  std::size_t max_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::pair<boost::asio::any_io_executor, std::weak_ptr<Handshake>>> handshakes_;
};

}  // namespace engine::protocol
