// The QUIC connection a QUIC-borne DNS transport ("quic", "h3") keeps open to its server, and the
// strand it and its streams live on. Queries share it; while it is being opened, the others wait
// for that dial rather than open their own (a dial whose detour looks its own server's name up
// through this server would otherwise open connection after connection), each until the dial
// ends, its own time-out or close(). close() ends the dial in flight, its handshake included,
// and the connection; the queries waiting fail naming the close.
//
// Threads: strand() and close() from any thread; get() on the strand. The connection and the
// strand belong to the instance's I/O context, which goes before the transport does: close()
// lets go of them there.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "engine/exec/async.h"
#include "engine/dns/pending_dial.h"
#include "engine/dns/transport.h"
#include "engine/transport/quic/quic_connection.h"

namespace engine::transport {
class H3Client;
}

namespace engine::dns {

class QuicServerConnection {
 public:
  struct Link {
    std::shared_ptr<transport::QuicConnection> quic;
    std::shared_ptr<transport::H3Client> h3;  // over `quic`, for "h3"
  };

  // `server` outlives this. The connection offers `alpn` when the TLS record names none; with
  // "h3" an HTTP/3 client is started on it. The handshake gets the server's timeout.
  QuicServerConnection(const RemoteServer& server, TlsConfigPtr tls, std::string alpn);
  ~QuicServerConnection() { close(); }
  QuicServerConnection(const QuicServerConnection&) = delete;
  QuicServerConnection& operator=(const QuicServerConnection&) = delete;

  // The strand, made on `ex`'s context the first time. Throws naming the close once closed.
  boost::asio::strand<boost::asio::any_io_executor> strand(const boost::asio::any_io_executor& ex);

  // The connection, opened when there is none that runs (its address resolved through the
  // server's resolver, or the system's; its packet socket from the server's dialer), or the
  // one being opened once it is. Throws an error naming the server: the dial's failure, "timed
  // out" when `until` passes while it waits for another query's dial, "closed" after close().
  adapter::Task<Link> get(std::chrono::steady_clock::time_point until);

  // Idempotent; from any thread.
  void close() noexcept;

 private:
  adapter::Task<Link> open();

  const RemoteServer& s_;
  TlsConfigPtr tls_;
  std::string alpn_;
  std::mutex mu_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  Link live_;
  std::weak_ptr<PendingDial> dialing_;
  std::weak_ptr<transport::QuicConnection> opening_;  // the dial's connection, once made
  bool closed_ = false;
};

}  // namespace engine::dns
