// A small HTTP/3 client (RFC 9114) on nghttp3 over a QuicConnection: whole-body request and
// response exchanges, for the users that send a request and read its answer (a proxy's
// authentication, DNS over HTTP/3).
//
// Threads: as the QUIC connection's (its executor). Ownership: the client holds the connection;
// close() closes both. Bounds: a response body larger than kMaxBody fails the exchange.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/transport/quic/quic_connection.h"

typedef struct nghttp3_conn nghttp3_conn;

namespace engine::transport {

struct H3Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

struct H3Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The value of the first field named `name`, or empty.
  std::string header(const std::string& name) const;
};

class H3Client : public std::enable_shared_from_this<H3Client> {
 public:
  static constexpr std::size_t kMaxBody = 16 << 20;

  // Opens the control and QPACK streams on `conn` (whose ALPN was "h3").
  static adapter::Task<std::shared_ptr<H3Client>> start(std::shared_ptr<QuicConnection> conn);
  ~H3Client();

  // Sends `request` and waits for the whole response. Throws std::runtime_error "http3: ..."
  // when the stream is reset, the response is malformed or too large, or the connection ends;
  // std::invalid_argument for header text that cannot be sent.
  adapter::Task<H3Response> exchange(const H3Request& request);

  QuicConnection& connection() { return *conn_; }
  void close() noexcept { conn_->close(0x100); }

  struct Exchange;
  struct Link;
  struct Callbacks;

 private:
  explicit H3Client(std::shared_ptr<QuicConnection> conn);
  adapter::Task<int64_t> openLinked(bool bidi);
  void onStreamData(int64_t id, std::span<const uint8_t> data, bool fin);
  void onStreamClosed(int64_t id);
  void pump();
  void fail(const std::string& message);
  Link* link(int64_t id);

  std::shared_ptr<QuicConnection> conn_;
  nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, std::unique_ptr<Link>> links_;
  std::map<int64_t, Exchange*> exchanges_;
  std::string error_;
  bool pumping_ = false;
};

}  // namespace engine::transport
