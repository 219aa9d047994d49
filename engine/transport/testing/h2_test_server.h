// An HTTP/2 server on loopback for the transport tests, on libnghttp2's server session, over TLS
// (ALPN) or in clear text. It echoes request bodies, or forwards each stream to a TCP port
// (decoding and encoding the gRPC "gun" framing when asked), or misbehaves in one chosen way.
// Served by the test's io_context; header-only, used only by *_test.cpp files.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine::testkit {

class H2TestServer {
 public:
  enum class Mode {
    kEcho,         // 200, the request body back; gRPC: application/grpc and grpc-status 0
    kForward,      // each stream relayed to 127.0.0.1:forwardPort (gun-decoded when grpc)
    kReset,        // RST_STREAM on the first body bytes
    kHugeMessage,  // a gRPC message header announcing more than any client accepts
    kGoAway,       // GOAWAY and the connection closed on the first body bytes
    kStatus404,    // 404 without body
    kGrpcRefused,  // trailers-only answer with grpc-status 12
    kSilent,       // answers, echoes, but never acknowledges PINGs
    kReply,        // 200 (application/grpc when grpc), the bytes of setReply, end of stream
    kMute,         // reads what comes and sends nothing, not even its SETTINGS
  };

  struct Seen {
    std::map<std::string, std::string> headers;  // of the last request, pseudo-headers too
    int connectionsOpened = 0;
    int connectionsEnded = 0;
    std::atomic<int> unanswered{0};  // kMute: connections whose first bytes it read
  };

  // `certPath`/`keyPath` empty: clear text (h2c). `alpn` is the protocol the TLS side picks.
  H2TestServer(boost::asio::io_context& io, Mode mode, bool grpc, std::string certPath = {},
               std::string keyPath = {}, std::string alpn = "h2")
      : io_(io),
        mode_(mode),
        grpc_(grpc),
        alpn_(std::move(alpn)),
        acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        ssl_(boost::asio::ssl::context::tls_server) {
    tls_ = !certPath.empty();
    if (tls_) {
      ssl_.use_certificate_chain_file(certPath);
      ssl_.use_private_key_file(keyPath, boost::asio::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(ssl_.native_handle(), &H2TestServer::selectAlpn, this);
    }
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Seen& seen() { return seen_; }
  void setForwardPort(uint16_t p) { forwardPort_ = p; }
  // kForward: a stream's answer ends when its upstream connection ended (and everything it sent
  // went out), not when the request ended: a relay whose two directions end apart.
  void setForwardUntilUpstreamEnds(bool on) { forwardUntilUpstreamEnds_ = on; }
  void setReply(std::string bytes) { reply_ = std::move(bytes); }
  // kReply: the answer body made from the whole request body once the request ended (instead of
  // the fixed setReply bytes).
  void setReplyFor(std::function<std::string(const std::string&)> make) {
    replyFor_ = std::move(make);
  }
  // Announces SETTINGS_MAX_CONCURRENT_STREAMS `n` on every connection.
  void setMaxStreams(uint32_t n) { maxStreams_ = n; }
  // Each connection answers its first `n` streams, then sends GOAWAY naming the last of them and
  // leaves later streams unprocessed.
  void setStreamsPerConnection(int n) { streamsPerConnection_ = n; }
  // Each connection ends (without GOAWAY) once `n` of its streams are over.
  void setCloseAfterStreams(int n) { closeAfterStreams_ = n; }

 private:
  using tcp = boost::asio::ip::tcp;

  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<H2TestServer*>(arg);
    for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
      if (in[i] == self->alpn_.size() &&
          std::memcmp(in + i + 1, self->alpn_.data(), self->alpn_.size()) == 0) {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      co_await acceptor_.async_accept(sock,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      ++seen_.connectionsOpened;
      if (tls_) {
        auto s = std::make_shared<boost::asio::ssl::stream<tcp::socket>>(std::move(sock), ssl_);
        boost::asio::co_spawn(
            io_,
            [this, s]() -> boost::asio::awaitable<void> {
              boost::system::error_code hec;
              co_await s->async_handshake(
                  boost::asio::ssl::stream_base::server,
                  boost::asio::redirect_error(boost::asio::use_awaitable, hec));
              if (!hec) co_await serve(*s);
              ++seen_.connectionsEnded;
            },
            boost::asio::detached);
      } else {
        auto s = std::make_shared<tcp::socket>(std::move(sock));
        boost::asio::co_spawn(
            io_,
            [this, s]() -> boost::asio::awaitable<void> {
              co_await serve(*s);
              ++seen_.connectionsEnded;
            },
            boost::asio::detached);
      }
    }
  }

  // One request stream on the server side.
  struct Req {
    int32_t id = 0;
    std::string out;  // response body bytes not yet framed
    bool clientEnded = false;
    bool responded = false;
    std::string gunIn;  // forward + grpc: undecoded request bytes
    std::string in;     // kReply with setReplyFor: the request body so far
    std::shared_ptr<tcp::socket> upstream;
    bool upstreamEnded = false;
  };

  struct Conn {
    H2TestServer* server = nullptr;
    nghttp2_session* session = nullptr;
    std::map<int32_t, std::shared_ptr<Req>> reqs;
    bool closeNow = false;
    bool dirty = false;  // something to send appeared outside the read loop
    int streams = 0;     // request streams seen
    int streamsOver = 0;
    int32_t lastServed = 0;
    bool wentAway = false;
    std::shared_ptr<boost::asio::steady_timer> wake;
    std::shared_ptr<bool> gone = std::make_shared<bool>(false);  // set when the Conn ends
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // Also when the test ends with the connection still open and its coroutine is destroyed.
    ~Conn() {
      *gone = true;
      if (session) nghttp2_session_del(session);
    }
  };

  static std::string gunFrame(const std::string& data) {
    std::string msg = "\x0a";
    uint64_t v = data.size();
    while (v >= 0x80) {
      msg.push_back(char(uint8_t(v) | 0x80));
      v >>= 7;
    }
    msg.push_back(char(v));
    msg += data;
    std::string frame(5, '\0');
    for (int i = 0; i < 4; ++i) frame[1 + i] = char(uint8_t(msg.size() >> (24 - 8 * i)));
    return frame + msg;
  }

  // Takes complete gun messages off `in`, returning their data (tests send plain Hunks only).
  static std::string gunDecode(std::string& in) {
    std::string out;
    while (in.size() >= 5) {
      std::size_t len = std::size_t(uint8_t(in[1])) << 24 | std::size_t(uint8_t(in[2])) << 16 |
                        std::size_t(uint8_t(in[3])) << 8 | std::size_t(uint8_t(in[4]));
      if (in.size() < 5 + len) break;
      std::size_t pos = 6;  // after the tag
      uint64_t dlen = 0;
      for (int shift = 0;; shift += 7) {
        uint8_t b = uint8_t(in[pos++]);
        dlen |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
      }
      out.append(in, pos, dlen);
      in.erase(0, 5 + len);
    }
    return out;
  }

  static ssize_t readOut(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                         uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->reqs.find(id);
    if (it == c->reqs.end()) return NGHTTP2_ERR_DEFERRED;
    Req& r = *it->second;
    std::size_t n = std::min(length, r.out.size());
    std::memcpy(buf, r.out.data(), n);
    r.out.erase(0, n);
    const bool ended =
        c->server->forwardUntilUpstreamEnds_ && r.upstream ? r.upstreamEnded : r.clientEnded;
    if (r.out.empty() && ended && c->server->mode_ != Mode::kHugeMessage) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (c->server->grpc_) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_nv t[] = {nv("grpc-status", "0")};
        nghttp2_submit_trailer(session, id, t, 1);
      }
      return ssize_t(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return ssize_t(n);
  }

  static nghttp2_nv nv(const char* n, const char* v) {
    return {(uint8_t*)n, (uint8_t*)v, std::strlen(n), std::strlen(v), NGHTTP2_NV_FLAG_NONE};
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto r = std::make_shared<Req>();
      r->id = frame->hd.stream_id;
      c->reqs[r->id] = r;
      c->server->seen_.headers.clear();
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->server->seen_.headers[std::string((const char*)name, namelen)] =
          std::string((const char*)value, valuelen);
    }
    return 0;
  }

  static void respond(nghttp2_session* session, Conn* c, Req& r) {
    if (r.responded) return;
    r.responded = true;
    Mode m = c->server->mode_;
    nghttp2_data_provider body{};
    body.read_callback = readOut;
    if (m == Mode::kStatus404) {
      nghttp2_nv h[] = {nv(":status", "404")};
      nghttp2_submit_response(session, r.id, h, 1, nullptr);
    } else if (m == Mode::kGrpcRefused) {
      nghttp2_nv h[] = {nv(":status", "200"), nv("content-type", "application/grpc"),
                        nv("grpc-status", "12"), nv("grpc-message", "unimplemented")};
      nghttp2_submit_response(session, r.id, h, 4, nullptr);
    } else if (c->server->grpc_) {
      nghttp2_nv h[] = {nv(":status", "200"), nv("content-type", "application/grpc")};
      nghttp2_submit_response(session, r.id, h, 2, &body);
    } else {
      nghttp2_nv h[] = {nv(":status", "200")};
      nghttp2_submit_response(session, r.id, h, 1, &body);
    }
    if (m == Mode::kHugeMessage) r.out = std::string("\x00\x00\x50\x00\x00\x0a", 6);
    if (m == Mode::kReply && !c->server->replyFor_) {
      r.out = c->server->reply_;
      r.clientEnded = true;  // the answer does not wait for the request's end
    }
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->reqs.find(frame->hd.stream_id);
    if (it == c->reqs.end()) return 0;
    Req& r = *it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      const int limit = c->server->streamsPerConnection_;
      if (limit > 0 && ++c->streams > limit) {
        if (!c->wentAway) {
          c->wentAway = true;
          nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, c->lastServed, NGHTTP2_NO_ERROR,
                                nullptr, 0);
        }
        c->reqs.erase(it);  // never processed
        return 0;
      }
      c->lastServed = r.id;
      if (c->server->mode_ == Mode::kForward) c->server->startForward(c, it->second);
      respond(session, c, r);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (c->server->mode_ == Mode::kReply && c->server->replyFor_)
        r.out = c->server->replyFor_(r.in);
      r.clientEnded = true;
      if (r.upstream) {
        boost::system::error_code ec;
        r.upstream->shutdown(tcp::socket::shutdown_send, ec);
      } else {
        nghttp2_session_resume_data(session, r.id);
      }
    }
    return 0;
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->reqs.find(id);
    if (it == c->reqs.end()) return 0;
    Req& r = *it->second;
    switch (c->server->mode_) {
      case Mode::kReset:
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        return 0;
      case Mode::kGoAway:
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR, nullptr, 0);
        c->closeNow = true;
        return 0;
      case Mode::kReply:
        r.in.append((const char*)data, len);
        return 0;
      case Mode::kHugeMessage:
        return 0;
      case Mode::kForward:
        if (r.upstream) {
          std::string bytes((const char*)data, len);
          if (c->server->grpc_) {
            r.gunIn += bytes;
            bytes = gunDecode(r.gunIn);
          }
          boost::system::error_code ec;
          boost::asio::write(*r.upstream, boost::asio::buffer(bytes), ec);
        }
        return 0;
      default:
        r.out.append((const char*)data, len);
        nghttp2_session_resume_data(session, id);
        return 0;
    }
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->reqs.find(id);
    if (it != c->reqs.end() && it->second->upstream) {
      boost::system::error_code ec;
      it->second->upstream->close(ec);
    }
    const int limit = c->server->closeAfterStreams_;
    if (it != c->reqs.end() && limit > 0 && ++c->streamsOver >= limit) c->closeNow = true;
    c->reqs.erase(id);
    return 0;
  }

  // Relays what the upstream port sends back into the stream's response body.
  void startForward(Conn* c, std::shared_ptr<Req> r) {
    r->upstream = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    r->upstream->connect({boost::asio::ip::make_address("127.0.0.1"), forwardPort_}, ec);
    if (ec) return;
    auto wake = c->wake;
    auto gone = c->gone;
    boost::asio::co_spawn(
        io_,
        [this, c, r, wake, gone]() -> boost::asio::awaitable<void> {
          std::vector<char> buf(32768);
          for (;;) {
            boost::system::error_code rec;
            std::size_t n = co_await r->upstream->async_read_some(
                boost::asio::buffer(buf),
                boost::asio::redirect_error(boost::asio::use_awaitable, rec));
            if (*gone || c->reqs.count(r->id) == 0) break;
            if (rec || n == 0) {
              r->upstreamEnded = true;
              nghttp2_session_resume_data(c->session, r->id);
              c->dirty = true;
              wake->cancel();
              break;
            }
            std::string bytes(buf.data(), n);
            r->out += grpc_ ? gunFrame(bytes) : bytes;
            nghttp2_session_resume_data(c->session, r->id);
            c->dirty = true;
            wake->cancel();
          }
        },
        boost::asio::detached);
  }

  static tcp::socket& rawSocket(tcp::socket& s) { return s; }
  static tcp::socket& rawSocket(boost::asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

  template <class Sock>
  boost::asio::awaitable<void> serve(Sock& sock) {
    if (mode_ == Mode::kMute) {
      char byte;
      boost::system::error_code ec;
      auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
      co_await sock.async_read_some(boost::asio::buffer(&byte, 1), token);
      if (!ec) ++seen_.unanswered;
      while (!ec) co_await sock.async_read_some(boost::asio::buffer(&byte, 1), token);
      co_return;
    }
    Conn c;
    c.server = this;
    c.wake = std::make_shared<boost::asio::steady_timer>(io_);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    if (mode_ == Mode::kSilent) nghttp2_option_set_no_auto_ping_ack(opt, 1);
    nghttp2_session_server_new2(&c.session, cbs, &c, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry limit{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams_};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, &limit, maxStreams_ ? 1 : 0);
    std::vector<uint8_t> buf(65536);
    bool reading = false, readDone = false;
    std::size_t got = 0;
    boost::system::error_code rec;
    for (;;) {
      std::string out;
      const uint8_t* p;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(c.session, &p)) > 0) out.append((const char*)p, n);
      if (!out.empty()) {
        boost::system::error_code wec;
        co_await boost::asio::async_write(
            sock, boost::asio::buffer(out),
            boost::asio::redirect_error(boost::asio::use_awaitable, wec));
        if (wec) break;
      }
      if (c.closeNow) {
        // Going away: no more writes, and what the client still sends is read and dropped, so
        // the close does not turn into a reset that could overtake the GOAWAY.
        boost::system::error_code sec;
        rawSocket(sock).shutdown(tcp::socket::shutdown_send, sec);
        while (!sec) {
          co_await rawSocket(sock).async_read_some(
              boost::asio::buffer(buf),
              boost::asio::redirect_error(boost::asio::use_awaitable, sec));
        }
        break;
      }
      if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
      // Read, but let forwarded upstream bytes interrupt the wait (they set `dirty`).
      if (!reading) {
        reading = true;
        readDone = false;
        boost::asio::co_spawn(
            io_,
            [&]() -> boost::asio::awaitable<void> {
              got = co_await sock.async_read_some(
                  boost::asio::buffer(buf),
                  boost::asio::redirect_error(boost::asio::use_awaitable, rec));
              readDone = true;
              c.wake->cancel();
            },
            boost::asio::detached);
      }
      while (!readDone && !c.dirty) {
        c.wake->expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code tec;
        co_await c.wake->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, tec));
      }
      c.dirty = false;
      if (!readDone) continue;
      reading = false;
      if (rec || got == 0) break;
      if (nghttp2_session_mem_recv(c.session, buf.data(), got) < 0) break;
    }
    for (auto& [id, r] : c.reqs) {
      if (r->upstream) {
        boost::system::error_code ec;
        r->upstream->close(ec);
      }
    }
    c.reqs.clear();
    boost::system::error_code ec;
    sock.lowest_layer().close(ec);
    // A read still pending refers to `buf`, `got` and `rec`: let it finish before they go.
    while (reading && !readDone) {
      c.wake->expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code tec;
      co_await c.wake->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, tec));
    }
  }

  boost::asio::io_context& io_;
  Mode mode_;
  bool grpc_;
  std::string alpn_;
  tcp::acceptor acceptor_;
  boost::asio::ssl::context ssl_;
  bool tls_ = false;
  uint16_t forwardPort_ = 0;
  bool forwardUntilUpstreamEnds_ = false;
  std::string reply_;
  std::function<std::string(const std::string&)> replyFor_;
  uint32_t maxStreams_ = 0;  // 0: not announced
  int streamsPerConnection_ = 0;
  int closeAfterStreams_ = 0;
  Seen seen_;
};

}  // namespace engine::testkit
