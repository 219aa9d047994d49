// Listening sockets of the inbounds: the "listen"/"listen_port" members, and a TCP accept loop
// that keeps serving through transient failures, tracking each connection's handshake so close()
// can end it. It never refuses a connection by count: under pressure (its connection budget
// spent, or the process out of descriptors) it stops accepting for a while, so new clients wait
// in the kernel's backlog, and logs the pause and the resumption.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/adapter/stream.h"
#include "engine/log/logger.h"
#include "engine/option/inbound.h"
#include "engine/protocol/connection_place.h"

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
  using Handler =
      std::function<adapter::Task<void>(adapter::StreamPtr, std::shared_ptr<Handshake> hs)>;

  // `budget`: connections served at once before accepting pauses until one ends; 0: what the
  // descriptor limit leaves room for (budgetFromDescriptorLimit()), after raising the process's
  // soft limit to its hard limit once (the soft limit of a desktop session, often 1,024, would
  // hold a proxy to a few hundred connections).
  // `connectionExecutor` names where each accepted connection runs (null: `ex`, where the
  // listener itself accepts). It is asked after the accept, so that it sees the connections that
  // ended meanwhile; the accepted socket joins that executor's event loop at once. A connection
  // runs on a strand of its own unless its executor runs handlers one at a time already
  // (adapter::runsOneAtATime).
  using ExecutorSource = ConnectionPlaceSource;
  TcpListener(boost::asio::any_io_executor ex, std::string name,
              std::shared_ptr<log::Logger> logger, std::size_t budget,
              ExecutorSource connectionExecutor = nullptr);
  // Binds and listens; throws std::runtime_error naming the inbound and the address.
  void open(const ListenSettings& at);
  void start(Handler handler);
  // Stops accepting and closes every connection still in its handshake. Idempotent.
  void close() noexcept;
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  std::size_t active() const { return active_.load(); }

  // Connections the process's soft descriptor limit leaves room for: each connection holds its two
  // sockets (a splice pipe only while a chunk moves), and a reserve stays for everything else and
  // the pipes of the connections busy at one moment.
  static std::size_t budgetFromDescriptorLimit();
  static void raiseDescriptorLimit();

 private:
  adapter::Task<void> acceptLoop(Handler handler);
  // Takes one waiting client, if any (would_block when none waits), and starts serving it.
  boost::system::error_code acceptOne(const Handler& handler);
  // Serves an accepted descriptor on its place's executor (running there), counted as active.
  void serve(int fd, const boost::asio::ip::tcp::endpoint& remote, ConnectionPlace place,
             const Handler& handler);
  // Waits on the acceptor's strand until a connection ends, or `limit` passes; at once when
  // `untilBelowBudget` and the connections are already below the budget.
  adapter::Task<void> pause(std::chrono::milliseconds limit, bool untilBelowBudget);
  void connectionEnded();

  boost::asio::any_io_executor ex_;
  ExecutorSource connectionExecutor_;
  std::string name_;
  std::shared_ptr<log::Logger> logger_;
  std::size_t max_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();  // of the listening address
  // The address every accepted connection has on this side, when the socket listens on one
  // address only (not on every address of the machine).
  std::optional<boost::asio::ip::tcp::endpoint> local_;
  // The streams' socket options are set on the listening socket, and accepted sockets take them
  // from there.
  bool optionsSet_ = false;
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> paused_{false};
  boost::asio::steady_timer resume_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::pair<boost::asio::any_io_executor, std::weak_ptr<Handshake>>> handshakes_;
};

}  // namespace engine::protocol
