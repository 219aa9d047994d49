// A small HTTP/2 client session (RFC 9113) over any Stream, on libnghttp2's framing: the "http"
// transport over TLS, the "grpc" transport and DNS over HTTPS open request streams on it. The
// connection preface is sent at once (prior knowledge; over TLS the caller has negotiated "h2" by
// ALPN).
//
// Threads: the session runs a reader and a writer coroutine on the executor it was started on
// (a connection's strand in the engine); every method except close() must be called there.
// Ownership: streams keep the session alive; the session closes its inner stream when closed.
// Bounds: flow control is manual, so a stream buffers at most its receive window (kStreamWindow)
// of unread body bytes; response header blocks are capped at kMaxHeaderBytes.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/stream.h"

typedef struct nghttp2_session nghttp2_session;

namespace engine::transport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
  std::string method = "GET";  // "CONNECT" sends neither scheme nor path
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  HeaderList headers;  // extra fields; names are sent in lower case
};

struct H2Response {
  int status = 0;
  HeaderList headers;   // names in lower case
  HeaderList trailers;  // fields of a header block after the body, if any
};

// The connection health check: after an `idle` period in which no frame came from the server,
// a PING that must be answered within `pingTimeout` or the session fails. Zero `idle` turns it
// off. `sleep` waits the given time (a steady timer when empty; tests pass a manual one).
struct H2KeepAlive {
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds pingTimeout{15000};
  std::function<adapter::Task<void>(std::chrono::milliseconds)> sleep;
};

// Throws std::invalid_argument when a header name is not an HTTP token or a value holds a line
// break or a NUL: such text would change what the request says.
void checkHeaderField(const std::string& name, const std::string& value);

class H2Stream;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr int32_t kStreamWindow = 1 << 20;
  static constexpr int32_t kConnectionWindow = 4 << 20;

  // Sends the preface and SETTINGS over `inner` and starts the reader and writer on the
  // current executor.
  static adapter::Task<std::shared_ptr<H2Session>> start(adapter::StreamPtr inner,
                                                         H2KeepAlive keepAlive = {});
  ~H2Session();

  // Opens a request stream. Its writes are the request body, its reads the response body.
  // With `ownsSession` closing the stream closes the whole session (one stream per connection).
  // Throws std::invalid_argument for header text that cannot be sent, std::runtime_error when
  // the session has failed.
  std::unique_ptr<H2Stream> open(const H2Request& request, bool ownsSession);

  // Waits until the server's first SETTINGS frame arrived (its limits are known then) or the
  // session failed.
  adapter::Task<void> serverSettings();

  // Ends the session: pending operations of all streams fail. Safe from any thread.
  void close() noexcept;
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // From any thread: false once the session failed, is closing or the server sent GOAWAY, so
  // no new stream should be opened on it.
  bool acceptsStreams() const { return accepting_.load(); }
  // From any thread: the server's SETTINGS_MAX_CONCURRENT_STREAMS (unlimited until it says).
  uint32_t maxConcurrentStreams() const { return maxStreams_.load(); }
  boost::asio::any_io_executor executor() const { return ex_; }

  // Internal state of one request stream, shared by the session and its H2Stream.
  struct StreamState;

 private:
  H2Session(adapter::StreamPtr inner, boost::asio::any_io_executor ex, H2KeepAlive keepAlive);
  void init();
  adapter::Task<void> readLoop();
  adapter::Task<void> writeLoop();
  adapter::Task<void> keepAliveLoop();
  void kick();
  void fail(const std::string& message);
  void notifyAll();
  std::string wentAway() const;

  friend class H2Stream;
  friend struct H2Callbacks;

  adapter::StreamPtr inner_;
  boost::asio::any_io_executor ex_;
  H2KeepAlive keepAlive_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  boost::asio::steady_timer kickTimer_;
  bool kicked_ = false;
  boost::asio::steady_timer keepAliveTimer_;  // the default sleep of the keep-alive loop
  boost::asio::steady_timer settingsTimer_;   // cancelled when the server's SETTINGS arrive
  bool settingsSeen_ = false;
  uint64_t framesReceived_ = 0;
  bool pingAcked_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> accepting_{true};
  std::atomic<uint32_t> maxStreams_{UINT32_MAX};
  std::string error_;
  uint32_t goAwayCode_ = 0;
  bool goAway_ = false;
  std::string callbackError_;  // why a callback refused the input, reported by the reader
};

// One request/response exchange. Reads return 0 once the server ended the response body; a
// reset stream or a failed session makes them throw std::runtime_error "http2: ...".
class H2Stream final : public adapter::Stream {
 public:
  H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<H2Session::StreamState> state,
           bool ownsSession);
  ~H2Stream() override;

  // Waits for the final response head (status and fields), then received() holds it.
  adapter::Task<void> response();
  // The response as far as received; trailers are complete once readSome returned 0.
  const H2Response& received() const;
  // The server refused the stream before processing it (RST_STREAM REFUSED_STREAM, or a GOAWAY
  // whose last stream id is below it): the request may be sent again on another connection.
  bool refused() const;

  boost::asio::any_io_executor executor() override { return session_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  // Sends END_STREAM; the response can still be read.
  adapter::Task<void> shutdownWrite() override;
  void close() noexcept override;

 private:
  void throwIfBroken() const;
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Session::StreamState> state_;
  bool ownsSession_;
  bool closed_ = false;
};

}  // namespace engine::transport
