// A QUIC client connection (RFC 9000, TLS 1.3 per RFC 9001) on ngtcp2 with its GnuTLS handshake,
// over one datagram connection from the engine's dialer, with datagram frames (RFC 9221).
//
// Threads: the connection runs a reader and a writer coroutine and its timers on the executor
// it was connected on (a strand or a one-thread loop); every method except close() must be
// called there. Ownership: stream users hold the connection; close() ends its coroutines, and
// the connection closes its datagram connection when it goes.
// Streams are driven through handlers: the connection keeps what is sent on a stream until the
// server acknowledged it (ngtcp2 needs sent data to stay put until then) and hands received
// bytes over in order; the handler gives receive window back with consume().
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/transport/quic/quic_settings.h"

typedef struct ngtcp2_conn ngtcp2_conn;
typedef struct gnutls_session_int* gnutls_session_t;
typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;

namespace engine::transport {

class Ngtcp2Memory;

// What a stream's user is told. Calls come from inside the connection's packet handling: a
// handler may send and consume, and may detach itself, but must not destroy the connection.
class QuicStreamHandler {
 public:
  virtual ~QuicStreamHandler() = default;
  // The next bytes of the stream, in order; `fin` when they are its last.
  virtual void onData(std::span<const uint8_t> data, bool fin) = 0;
  // The server reset its side of the stream (RESET_STREAM) with `code`: nothing more arrives.
  virtual void onReset(uint64_t code) = 0;
  // Sent bytes were acknowledged: the stream's send buffer has room again.
  virtual void onAcked() {}
  // The stream is finished or the connection ended (then error() says why); no call follows.
  virtual void onClosed() = 0;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // Runs the handshake with `server` over `socket`. Throws std::runtime_error starting with
  // "quic handshake: " (the server's alert, a rejected certificate, no answer in time).
  static adapter::Task<std::shared_ptr<QuicConnection>> connect(adapter::PacketConnPtr socket,
                                                                adapter::Socksaddr server,
                                                                QuicSettings settings);
  // connect() in two steps, for a caller that may have to close the connection while the
  // handshake runs: open() starts it on `ex` (call it there) and returns the connection at once;
  // handshake() waits for the handshake to end and throws as connect() does.
  static std::shared_ptr<QuicConnection> open(adapter::PacketConnPtr socket,
                                              adapter::Socksaddr server, QuicSettings settings,
                                              boost::asio::any_io_executor ex);
  adapter::Task<void> handshake();
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  boost::asio::any_io_executor executor() const { return ex_; }
  std::string alpn() const;
  // `size` bytes of TLS keying material (RFC 5705 / RFC 8446 section 7.5) for `label` and
  // `context`, from the finished handshake; both may hold any bytes. Throws std::runtime_error
  // when TLS cannot give them.
  std::vector<uint8_t> exportKeyingMaterial(std::span<const uint8_t> label,
                                            std::span<const uint8_t> context,
                                            std::size_t size) const;

  // Opens a stream of ours, waiting while the server's stream limit is reached. Throws
  // std::runtime_error once the connection failed.
  adapter::Task<int64_t> openBidiStream(QuicStreamHandler* handler);
  adapter::Task<int64_t> openUniStream(QuicStreamHandler* handler);
  // Streams the server opens get a handler from here (null: the stream is refused). Streams it
  // opened before this was set get theirs now, with what they received meanwhile.
  void onPeerStream(std::function<QuicStreamHandler*(int64_t id)> accept);
  // Queues `data` (and the end of the stream with `fin`) for sending.
  void send(int64_t id, std::span<const uint8_t> data, bool fin = false);
  // Bytes sent on `id` that the server has not acknowledged yet.
  std::size_t unacknowledged(int64_t id) const;
  // The handler used `n` received bytes: the server may send that much more.
  void consume(int64_t id, std::size_t n);
  // Ends both directions of `id` with `code` (RESET_STREAM and STOP_SENDING).
  void resetStream(int64_t id, uint64_t code);
  // The handler of `id` goes away: no more calls reach it.
  void detach(int64_t id);

  // The largest datagram payload the server takes now; 0 when it takes none.
  std::size_t maxDatagramSize() const;
  // Queues one datagram; false when it is larger than maxDatagramSize() (nothing is queued).
  // Queued datagrams go once the server confirmed the handshake (HANDSHAKE_DONE), which a server
  // sends when it can read them. Datagrams may be lost: a full queue drops its oldest.
  bool sendDatagram(std::span<const uint8_t> data);
  void onDatagram(std::function<void(std::span<const uint8_t>)> receive) {
    datagramReceiver_ = std::move(receive);
  }
  // Called once when the connection ends (error() then says why), for users without a stream
  // of their own to learn it from (datagram users).
  void onEnd(std::function<void()> ended) { endReceiver_ = std::move(ended); }

  // Closes the connection with an application `code` (CONNECTION_CLOSE is sent when it can be);
  // pending operations fail. From any thread; idempotent.
  void close(uint64_t code = 0, std::string reason = {}) noexcept;
  // Why the connection ended, or empty while it runs.
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

  struct StreamState;
  struct Callbacks;

 private:
  QuicConnection(adapter::PacketConnPtr socket, adapter::Socksaddr server, QuicSettings settings,
                 boost::asio::any_io_executor ex);
  void init();
  adapter::Task<void> readLoop();
  adapter::Task<void> writeLoop();
  adapter::Task<int64_t> openStream(bool bidi, QuicStreamHandler* handler);
  adapter::Task<void> flush();
  long writePacket(uint8_t* dest, std::size_t cap, uint64_t ts);
  void kick();
  void armTimer();
  void onTimer();
  void fail(const std::string& message);
  void closeNow(uint64_t code, const std::string& reason);
  uint64_t now() const;
  std::string certificateProblem();

  adapter::PacketConnPtr socket_;
  adapter::Socksaddr server_;
  QuicSettings settings_;
  boost::asio::any_io_executor ex_;
  const adapter::Clock& clock_;
  std::string serverName_;
  std::unique_ptr<Ngtcp2Memory> memory_;  // what conn_ allocates; outlives ngtcp2_conn_del
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  struct ConnRef;
  std::unique_ptr<ConnRef> connRef_;
  std::vector<uint8_t> localAddr_, remoteAddr_;  // sockaddr bytes of the path
  std::map<int64_t, std::unique_ptr<StreamState>> streams_;
  std::function<QuicStreamHandler*(int64_t)> acceptPeer_;
  std::deque<std::vector<uint8_t>> datagrams_;
  std::function<void(std::span<const uint8_t>)> datagramReceiver_;
  std::function<void()> endReceiver_;
  std::size_t nextStream_ = 0;             // where the writer's round over streams starts
  boost::asio::steady_timer wake_;         // wakes the writer
  boost::asio::steady_timer openWaiters_;  // wakes openers waiting for stream credit
  boost::asio::steady_timer handshakeDone_;
  std::unique_ptr<adapter::Clock::Timer> timer_;
  bool kicked_ = false;
  bool handshaken_ = false;
  bool confirmed_ = false;  // the server confirmed the handshake: datagrams may go
  bool closed_ = false;
  std::string error_;
  std::string verifyError_;  // why the certificate was refused, for the handshake's error
  std::vector<uint8_t> txbuf_;
};

}  // namespace engine::transport
