// The server side of the VLESS "xtls-rprx-vision" flow for tests (header-only, blocking threads
// on OpenSSL), written apart from the client so the two check each other. A session reads the
// VLESS request from an accepted TLS connection, answers version 0, connects to the requested
// port on loopback and relays: with the flow, both directions start in padded frames (the user
// id in front of the first frame of each). Downstream it ends the padding on the first inner
// TLS application data record: with command 2 ("direct") when the inner server chose TLS 1.3,
// after which the rest goes raw on the TCP connection below its own TLS; with command 1 for an
// older TLS; and with command 1 after a few packets for traffic that is not TLS. Upstream it
// follows the client's commands. A multiplexed request (command 3, which carries XUDP) is relayed
// the same way to the port relayMuxTo() names, a plain TCP server speaking the multiplexed
// stream's server side. A wrong user id, a flow it does not know or a client that does not pad
// closes the connection.
//
// VisionTlsServer serves sessions behind a TLS certificate; RealityTestServer takes
// VisionSession::serve as its session handler. InnerTlsEchoServer is the inner TLS traffic's
// peer: it echoes what it reads.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"
#include "engine/testing/loopback_socket.h"

namespace engine::testing {

namespace vision_server_detail {

using loopback::connect;
using loopback::sendAll;
inline int listenLoopback(uint16_t& port) { return loopback::listen(port, "vision test server"); }

inline bool sslWriteAll(SSL* ssl, const uint8_t* p, std::size_t n) {
  return n == 0 || SSL_write(ssl, p, int(n)) == int(n);
}

inline bool sslReadExact(SSL* ssl, uint8_t* p, std::size_t n) {
  while (n > 0) {
    int r = SSL_read(ssl, p, int(n));
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

inline SSL_CTX* serverContext(const std::string& certPath, const std::string& keyPath,
                              int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_use_certificate_chain_file(ctx, certPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("vision test server: cannot load the certificate");
  }
  return ctx;
}

// Accepts on loopback and runs `serve(fd)` on a thread per connection; joins them all on
// destruction.
class Acceptor {
 public:
  template <class Serve>
  explicit Acceptor(Serve serve) : listener_(listenLoopback(port_)) {
    thread_ = std::thread([this, serve] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([serve, fd] {
          serve(fd);
          ::close(fd);
        });
      }
    });
  }
  ~Acceptor() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Owns a TLS server context and, once started, runs `serve(ssl, fd)` for each loopback
// connection whose handshake completes; stops accepting before the context is freed.
class TlsAcceptor {
 public:
  explicit TlsAcceptor(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsAcceptor() {
    acceptor_.reset();
    SSL_CTX_free(ctx_);
  }
  SSL_CTX* context() const { return ctx_; }
  template <class Serve>
  void start(Serve serve) {
    acceptor_ = std::make_unique<Acceptor>([ctx = ctx_, serve](int fd) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(ssl, fd);
      SSL_free(ssl);
      ERR_clear_error();
    });
  }
  uint16_t port() const { return acceptor_->port(); }

 private:
  SSL_CTX* ctx_;
  std::unique_ptr<Acceptor> acceptor_;
};

}  // namespace vision_server_detail

class VisionSession {
 public:
  explicit VisionSession(const std::string& uuid) : uuid_(crypto::parseUuid(uuid)) {
    // OpenSSL writes to its sockets without MSG_NOSIGNAL; a peer gone must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
  }

  int sessions() const { return sessions_; }
  int refused() const { return refused_; }
  // Sessions whose downstream went raw below the TLS (command 2).
  int directDownstreams() const { return directDownstreams_; }
  // Sessions whose client ended its padding with command 1 / command 2.
  int clientEnds() const { return clientEnds_; }
  int clientDirects() const { return clientDirects_; }
  // Sessions whose client padded its first bytes.
  int paddedUpstreams() const { return paddedUpstreams_; }
  // UDP requests (command 2) without and with a flow; the session serves neither further.
  int udpRequests() const { return udpRequests_; }
  int udpRequestsWithFlow() const { return udpRequestsWithFlow_; }
  // Multiplexed sessions (command 3) relayed to the relayMuxTo() port.
  int muxSessions() const { return muxSessions_; }
  // Where multiplexed sessions go (0: they are closed). Set before the first session.
  void relayMuxTo(uint16_t port) { muxPort_ = port; }

  // Serves one session on `ssl` (accepted, blocking, on socket `fd`).
  void serve(SSL* ssl, int fd) {
    namespace d = vision_server_detail;
    uint8_t head[18];
    if (!d::sslReadExact(ssl, head, 18)) return;
    if (head[0] != 0 || std::memcmp(head + 1, uuid_.data(), 16) != 0) {
      ++refused_;
      return;
    }
    std::vector<uint8_t> addons(head[17]);
    if (!d::sslReadExact(ssl, addons.data(), addons.size())) return;
    std::string flow;
    if (addons.size() >= 2 && addons[0] == 0x0a && addons[1] + 2u <= addons.size()) {
      flow.assign(addons.begin() + 2, addons.begin() + 2 + addons[1]);
    }
    if (!flow.empty() && flow != "xtls-rprx-vision") {
      ++refused_;
      return;
    }
    uint8_t cmd[4];  // command, then (but for command 3) port and address type
    if (!d::sslReadExact(ssl, cmd, 1)) return;
    const bool mux = cmd[0] == 3;
    uint16_t port = muxPort_;
    if (!mux) {
      if (!d::sslReadExact(ssl, cmd + 1, 3)) return;
      if (cmd[0] == 2) {
        ++(flow.empty() ? udpRequests_ : udpRequestsWithFlow_);
        return;
      }
      if (cmd[0] != 1) return;
      port = uint16_t(cmd[1] << 8 | cmd[2]);
      std::size_t addrLen = cmd[3] == 1 ? 4 : cmd[3] == 3 ? 16 : 0;
      if (cmd[3] == 2) {
        uint8_t n = 0;
        if (!d::sslReadExact(ssl, &n, 1)) return;
        addrLen = n;
      }
      std::vector<uint8_t> addr(addrLen);
      if (!d::sslReadExact(ssl, addr.data(), addr.size())) return;
    }
    int dest = port ? d::connect(port) : -1;
    if (dest < 0) return;
    ++(mux ? muxSessions_ : sessions_);
    const uint8_t response[2] = {0, 0};
    if (d::sslWriteAll(ssl, response, 2)) relay(ssl, fd, dest, !flow.empty());
    ::close(dest);
  }

 private:
  // One direction's frames, taken apart byte by byte (the padded part is short).
  struct Unpad {
    const crypto::Bytes& uuid;
    int stage = 0;  // 0 user id, 1 header, 2 content, 3 padding, 4 raw after the last frame
    std::size_t pos = 0, content = 0, padding = 0;
    uint8_t header[5] = {};
    // Appends the content (and, after the last frame, the raw bytes) of `p` to `out`.
    void feed(const uint8_t* p, std::size_t n, std::string& out) {
      for (std::size_t i = 0; i < n; ++i) {
        if (stage == 4) {
          out.append(reinterpret_cast<const char*>(p + i), n - i);
          return;
        }
        if (stage == 0) {
          if (p[i] != uuid[pos]) throw std::runtime_error("client does not pad");
          if (++pos == 16) stage = 1, pos = 0;
          continue;
        }
        if (stage == 1) {
          header[pos++] = p[i];
          if (pos < 5) continue;
          pos = 0;
          if (header[0] > 2) throw std::runtime_error("bad command");
          content = std::size_t(header[1]) << 8 | header[2];
          padding = std::size_t(header[3]) << 8 | header[4];
          stage = 2;
        } else if (stage == 2) {
          out.push_back(char(p[i]));
          --content;
        } else {
          --padding;
        }
        if (stage == 2 && content == 0) stage = 3;
        if (stage == 3 && padding == 0) stage = header[0] == 0 ? 1 : 4;
      }
    }
  };

  // Both directions' view of the inner traffic's first packets.
  struct Filter {
    int packetsLeft = 8;
    bool tls = false, tls12 = false, tls13 = false;
    void observe(const uint8_t* p, std::size_t n) {
      if (packetsLeft <= 0) return;
      --packetsLeft;
      if (n < 6 || p[0] != 0x16 || p[1] != 3) return;
      if (p[5] == 1) tls = true;
      if (p[2] == 3 && p[5] == 2) {
        tls = tls12 = true;
        packetsLeft = 0;
        std::size_t end = std::min(n, 5 + (std::size_t(p[3]) << 8 | p[4]));
        const uint8_t version13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
        tls13 = std::search(p, p + end, version13, version13 + 6) != p + end;
      }
    }
  };

  // Follows the downstream's TLS records byte by byte across reads.
  struct Records {
    std::size_t bodyLeft = 0, headerAt = 0;
    uint8_t header[5] = {};
    bool over = false;  // found, or the bytes are not TLS records
    // Where in p[0..n) the first application data record starts (0 when its header began in
    // an earlier read), or n.
    std::size_t applicationData(const uint8_t* p, std::size_t n) {
      for (std::size_t i = 0; i < n && !over; ++i) {
        if (bodyLeft > 0) {
          --bodyLeft;
          continue;
        }
        header[headerAt++] = p[i];
        if (headerAt < 5) continue;
        headerAt = 0;
        if (header[1] != 3 || header[0] < 20 || header[0] > 23) {
          over = true;
        } else if (header[0] == 23) {
          over = true;
          return i >= 4 ? i - 4 : 0;
        } else {
          bodyLeft = std::size_t(header[3]) << 8 | header[4];
        }
      }
      return n;
    }
  };

  void frame(std::vector<uint8_t>& out, bool& idSent, uint8_t command, const uint8_t* p,
             std::size_t n, bool longPadding) {
    if (!idSent) out.insert(out.end(), uuid_.begin(), uuid_.end());
    idSent = true;
    uint32_t r = 0;
    crypto::randomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    std::size_t pad = longPadding && n < 900 ? 900 - n + r % 500 : r % 256;
    const uint8_t h[5] = {command, uint8_t(n >> 8), uint8_t(n), uint8_t(pad >> 8), uint8_t(pad)};
    out.insert(out.end(), h, h + 5);
    out.insert(out.end(), p, p + n);
    out.insert(out.end(), pad, uint8_t(0));
  }

  void relay(SSL* ssl, int fd, int dest, bool vision) {
    namespace d = vision_server_detail;
    Unpad up{uuid_};
    if (!vision) up.stage = 4;
    Filter filter;
    Records records;
    bool downPadding = vision, downDirect = false, idSent = false, upDirect = false;
    bool clientOpen = true, destOpen = true, counted = false;
    std::vector<uint8_t> buf(16384), out;
    std::string content;
    while (clientOpen || destOpen) {
      pollfd p[2] = {{clientOpen ? fd : -1, POLLIN, 0}, {destOpen ? dest : -1, POLLIN, 0}};
      bool pending = clientOpen && !upDirect && SSL_pending(ssl) > 0;
      if (!pending && ::poll(p, 2, 30000) <= 0) return;
      if (clientOpen && (p[0].revents || pending)) {
        int n = upDirect ? int(::recv(fd, buf.data(), buf.size(), 0))
                         : SSL_read(ssl, buf.data(), int(buf.size()));
        if (n > 0) {
          content.clear();
          int stageBefore = up.stage;
          try {
            up.feed(buf.data(), std::size_t(n), content);
          } catch (const std::exception&) {
            return;
          }
          if (vision && !counted) ++paddedUpstreams_, counted = true;
          if (stageBefore != 4 && up.stage == 4) {
            if (up.header[0] == 2) {
              ++clientDirects_;
              upDirect = true;
            } else {
              ++clientEnds_;
            }
          }
          filter.observe(reinterpret_cast<const uint8_t*>(content.data()), content.size());
          if (!d::sendAll(dest, reinterpret_cast<const uint8_t*>(content.data()), content.size()))
            return;
        } else if (upDirect || SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
          clientOpen = false;
          ::shutdown(dest, SHUT_WR);
        }
      }
      if (destOpen && p[1].revents) {
        ssize_t n = ::recv(dest, buf.data(), buf.size(), 0);
        if (n <= 0) {
          destOpen = false;
          if (downDirect) {
            ::shutdown(fd, SHUT_WR);
          } else {
            SSL_shutdown(ssl);
          }
          continue;
        }
        const uint8_t* data = buf.data();
        std::size_t len = std::size_t(n);
        if (downDirect) {
          if (!d::sendAll(fd, data, len)) return;
          continue;
        }
        if (!downPadding) {
          if (!d::sslWriteAll(ssl, data, len)) return;
          continue;
        }
        filter.observe(data, len);
        // The padding ends at the inner TLS application data, or soon for traffic not TLS.
        std::size_t split = records.applicationData(data, len);
        uint8_t command = 0;
        if (filter.tls && split < len) {
          command = filter.tls13 ? 2 : 1;
        } else if (!filter.tls12 && filter.packetsLeft <= 1) {
          command = 1;
          split = 0;
        }
        out.clear();
        std::size_t at = 0;
        for (;;) {
          const std::size_t stop = command != 0 && at < split ? split : len;
          if (at == stop && (command == 0 || at != split)) break;
          std::size_t piece = std::min<std::size_t>(stop - at, 8000);
          const bool last = command != 0 && at == split;
          frame(out, idSent, last ? command : 0, data + at, piece, filter.tls && !last);
          at += piece;
          if (last) break;
        }
        if (!d::sslWriteAll(ssl, out.data(), out.size())) return;
        if (command == 0) continue;
        downPadding = false;
        if (command == 2) {
          downDirect = true;
          ++directDownstreams_;
          if (!d::sendAll(fd, data + at, len - at)) return;
        } else if (!d::sslWriteAll(ssl, data + at, len - at)) {
          return;
        }
      }
    }
  }

  crypto::Bytes uuid_;
  std::atomic<uint16_t> muxPort_{0};
  std::atomic<int> sessions_{0}, refused_{0}, directDownstreams_{0}, clientEnds_{0},
      clientDirects_{0}, paddedUpstreams_{0}, udpRequests_{0}, udpRequestsWithFlow_{0},
      muxSessions_{0};
};

// VLESS (with or without the flow) behind TLS with the given certificate, on loopback.
class VisionTlsServer {
 public:
  VisionTlsServer(VisionSession& session, const std::string& certPath, const std::string& keyPath)
      : tls_(vision_server_detail::serverContext(certPath, keyPath, 0)) {
    // nothing of its own TLS follows a raw downstream
    SSL_CTX_set_num_tickets(tls_.context(), 0);
    tls_.start([&session](SSL* ssl, int fd) { session.serve(ssl, fd); });
  }
  uint16_t port() const { return tls_.port(); }

 private:
  vision_server_detail::TlsAcceptor tls_;
};

// The inner TLS traffic's peer: a TLS server (at most `maxVersion`, 0 for any) that echoes.
class InnerTlsEchoServer {
 public:
  InnerTlsEchoServer(const std::string& certPath, const std::string& keyPath, int maxVersion)
      : tls_(vision_server_detail::serverContext(certPath, keyPath, maxVersion)) {
    ::signal(SIGPIPE, SIG_IGN);
    tls_.start([](SSL* ssl, int) {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        int n = SSL_read(ssl, buf.data(), int(buf.size()));
        if (n <= 0 || SSL_write(ssl, buf.data(), n) != n) break;
      }
      SSL_shutdown(ssl);
    });
  }
  uint16_t port() const { return tls_.port(); }

 private:
  vision_server_detail::TlsAcceptor tls_;
};

}  // namespace engine::testing
