// A Hysteria (protocol version 3) server for tests, on the tests' QUIC server
// (quic_test_server.h), ALPN "hysteria". The first stream a client opens is its control stream:
// the server reads the client hello (version 3, two rates, auth bytes) and answers with its hello,
// accepting only its own auth bytes (refusing with a message otherwise). Once accepted, each new
// stream is a request: a TCP one is relayed to the loopback destination it names; a UDP one gets
// a session id and one loopback UDP socket, and the session's messages (QUIC datagrams, fragmented
// both ways where a packet does not fit) go through that socket until the client closes the
// stream. With an obfs password every UDP packet is a 16-byte salt and the packet XORed with
// SHA-256(password || salt). Header-only; used only by *_test.cpp files.
#pragma once

#include <gnutls/crypto.h>

#include "engine/testing/quic_test_server.h"

namespace engine::testkit {

namespace hysteria_server {

enum class Kind { unknown, control, tcp, udp };

struct StreamExtra {
  Kind kind = Kind::unknown;
};

struct UdpSession {
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  int64_t stream = -1;
  uint16_t nextMessage = 0;
  uint16_t messageId = 0;
  DatagramPieces fragments;
};

struct ConnExtra {
  int64_t control = -1;
  bool authed = false;
  uint32_t nextSession = 1;
  std::map<uint32_t, UdpSession> sessions;
};

}  // namespace hysteria_server

class HysteriaTestServer final
    : public QuicTestServer<hysteria_server::ConnExtra, hysteria_server::StreamExtra> {
 public:
  struct Options {
    std::string auth;
    std::string obfs;  // empty: no obfuscation
    std::string refusal = "wrong auth, go away";
  };

  HysteriaTestServer(boost::asio::io_context& io, const std::string& certPath,
                     const std::string& keyPath, Options options)
      : QuicTestServer(io, certPath, keyPath, "hysteria"), options_(std::move(options)) {
    start();
  }
  std::size_t authAccepted() const { return authAccepted_; }
  std::size_t authRefused() const { return authRefused_; }
  std::size_t sessionsEnded() const { return sessionsEnded_; }
  // The rates of the last client hello (bytes per second).
  uint64_t clientSendRate() const { return sendRate_; }
  uint64_t clientReceiveRate() const { return receiveRate_; }
  // The largest UDP message a client sent, and how many fragments of packets came.
  std::size_t largestDatagram() const { return largestDatagram_; }
  std::size_t fragmentsSeen() const { return fragments_; }
  // The receive windows the last client announced: of each stream it opens, of the connection.
  uint64_t clientStreamWindow() const { return streamWindow_; }
  uint64_t clientConnectionWindow() const { return connectionWindow_; }
  // The idle limit the last client announced, in nanoseconds (0: none).
  uint64_t clientIdleTimeout() const { return idleTimeout_; }

 private:
  using Kind = hysteria_server::Kind;
  using UdpSession = hysteria_server::UdpSession;

  static uint64_t numberAt(const std::vector<uint8_t>& in, std::size_t pos, std::size_t bytes) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | in[pos + i];
    return v;
  }
  static void putNumber(std::vector<uint8_t>& out, uint64_t v, std::size_t bytes) {
    for (std::size_t i = bytes; i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
  }
  static bool endpointOf(const std::string& host, boost::asio::ip::address& addr) {
    boost::system::error_code ec;
    addr = boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    // Loopback only: the tests' destinations.
    return !ec && addr.is_loopback();
  }

  void xorWith(const uint8_t* salt, const uint8_t* in, std::size_t n, uint8_t* out) const {
    uint8_t key[32];
    std::vector<uint8_t> material(options_.obfs.begin(), options_.obfs.end());
    material.insert(material.end(), salt, salt + kSalt);
    gnutls_hash_fast(GNUTLS_DIG_SHA256, material.data(), material.size(), key);
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ key[i % 32];
  }

  bool unwrap(std::vector<uint8_t>& buf, std::size_t& n) override {
    if (options_.obfs.empty()) return true;
    if (n <= kSalt) return false;
    // In place: each byte is read before it is overwritten, and the key comes first.
    xorWith(buf.data(), buf.data() + kSalt, n - kSalt, buf.data());
    n -= kSalt;
    return true;
  }

  void sendRaw(const uint8_t* p, std::size_t n, const boost::asio::ip::udp::endpoint& to) override {
    if (options_.obfs.empty()) {
      QuicTestServer::sendRaw(p, n, to);
      return;
    }
    std::vector<uint8_t> out(n + kSalt);
    gnutls_rnd(GNUTLS_RND_NONCE, out.data(), kSalt);
    xorWith(out.data(), p, n, out.data() + kSalt);
    QuicTestServer::sendRaw(out.data(), out.size(), to);
  }

  void onHandshakeCompleted(Conn& c) override {
    if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn)) {
      streamWindow_ = p->initial_max_stream_data_bidi_local;
      connectionWindow_ = p->initial_max_data;
      idleTimeout_ = p->max_idle_timeout;
    }
  }

  // The client hello on the control stream: version, send and receive rates, auth.
  void onHello(Conn& c, Stream& s) {
    if (s.head.size() < 19) return;
    const std::size_t authLength = std::size_t(numberAt(s.head, 17, 2));
    if (s.head.size() < 19 + authLength) return;
    const std::string auth(s.head.begin() + 19, s.head.begin() + std::ptrdiff_t(19 + authLength));
    sendRate_ = numberAt(s.head, 1, 8);
    receiveRate_ = numberAt(s.head, 9, 8);
    const bool ok = s.head[0] == 3 && auth == options_.auth;
    s.head.clear();
    const std::string message = ok ? "welcome" : options_.refusal;
    std::vector<uint8_t> hello{uint8_t(ok ? 1 : 0)};
    putNumber(hello, receiveRate_, 8);  // what it sends: no more than the client takes
    putNumber(hello, sendRate_, 8);
    putNumber(hello, message.size(), 2);
    hello.insert(hello.end(), message.begin(), message.end());
    s.queue(hello.data(), hello.size());
    if (ok) {
      c.authed = true;
      ++authAccepted_;
    } else {
      ++authRefused_;
      s.fin = true;
    }
  }

  static std::vector<uint8_t> response(bool ok, uint32_t session, const std::string& message) {
    std::vector<uint8_t> out{uint8_t(ok ? 1 : 0)};
    putNumber(out, session, 4);
    putNumber(out, message.size(), 2);
    out.insert(out.end(), message.begin(), message.end());
    return out;
  }

  void onStreamBytes(const ConnPtr& cp, int64_t id, const uint8_t* data, std::size_t len,
                     bool fin) override {
    Conn& c = *cp;
    Stream& s = c.streams[id];
    if (s.kind == Kind::unknown && c.control < 0) {
      c.control = id;
      s.kind = Kind::control;
    }
    if (s.kind == Kind::control) {
      if (c.authed) return;  // nothing follows the hello on the control stream
      s.head.insert(s.head.end(), data, data + len);
      onHello(c, s);
      return;
    }
    if (s.kind == Kind::udp) return;  // the stream only holds the session open
    if (s.kind == Kind::tcp) {
      toRemote(cp, id, data, len, fin);
      return;
    }
    if (!c.authed) return;
    s.head.insert(s.head.end(), data, data + len);
    if (s.head.size() < 3) return;
    const std::size_t hostLength = std::size_t(numberAt(s.head, 1, 2));
    if (s.head.size() < 3 + hostLength + 2) return;
    const bool udp = s.head[0] != 0;
    const std::string host(s.head.begin() + 3, s.head.begin() + std::ptrdiff_t(3 + hostLength));
    const uint16_t port = uint16_t(numberAt(s.head, 3 + hostLength, 2));
    std::vector<uint8_t> rest(s.head.begin() + std::ptrdiff_t(3 + hostLength + 2), s.head.end());
    s.head.clear();
    if (udp) {
      s.kind = Kind::udp;
      const uint32_t session = c.nextSession++;
      UdpSession& u = c.sessions[session];
      u.socket = openUdpSocket(c);
      u.stream = id;
      boost::asio::co_spawn(io_, relayBack(cp, session, u.socket), boost::asio::detached);
      auto answer = response(true, session, "");
      s.queue(answer.data(), answer.size());
      return;
    }
    s.kind = Kind::tcp;
    if (!rest.empty()) s.toRemote.push_back(std::move(rest));
    if (fin) s.clientEnded = true;
    boost::asio::ip::address addr;
    if (!endpointOf(host, addr)) addr = boost::asio::ip::make_address("192.0.2.1");
    relayTcp(cp, id, {addr, port},
             [](const std::string& failure) { return response(failure.empty(), 0, failure); });
  }

  void onStreamClosed(Conn& c, int64_t id) override {
    for (auto it = c.sessions.begin(); it != c.sessions.end(); ++it) {
      if (it->second.stream != id) continue;
      boost::system::error_code ec;
      it->second.socket->close(ec);
      c.sessions.erase(it);
      ++sessionsEnded_;
      return;
    }
  }

  void onDatagram(const ConnPtr& cp, const uint8_t* data, std::size_t n) override {
    Conn& c = *cp;
    if (!c.authed) return;
    largestDatagram_ = std::max<std::size_t>(largestDatagram_, n);
    std::vector<uint8_t> in(data, data + n);
    if (in.size() < 6) return;
    const uint32_t session = uint32_t(numberAt(in, 0, 4));
    const std::size_t hostLength = std::size_t(numberAt(in, 4, 2));
    std::size_t pos = 6 + hostLength;
    if (in.size() < pos + 8) return;
    const std::string host(in.begin() + 6, in.begin() + std::ptrdiff_t(pos));
    const uint16_t port = uint16_t(numberAt(in, pos, 2));
    const uint16_t message = uint16_t(numberAt(in, pos + 2, 2));
    const uint8_t frag = in[pos + 4], count = in[pos + 5];
    const std::size_t dataLength = std::size_t(numberAt(in, pos + 6, 2));
    pos += 8;
    if (count == 0 || frag >= count || in.size() - pos != dataLength) return;
    std::vector<uint8_t> payload(in.begin() + std::ptrdiff_t(pos), in.end());
    auto it = c.sessions.find(session);
    if (it == c.sessions.end()) return;
    UdpSession& u = it->second;
    if (count > 1) {
      ++fragments_;
      if (u.fragments.pieces.size() != count || u.messageId != message) {
        u.messageId = message;
        u.fragments.reset(count);
      }
      if (!u.fragments.add(frag, std::move(payload))) return;
      payload = u.fragments.whole();
    }
    boost::asio::ip::address addr;
    if (!endpointOf(host, addr)) return;
    boost::system::error_code ec;
    u.socket->send_to(boost::asio::buffer(payload), {addr, port}, 0, ec);
  }

  boost::asio::awaitable<void> relayBack(ConnPtr c, uint32_t session,
                                         std::shared_ptr<boost::asio::ip::udp::socket> socket) {
    return readDatagrams(c, std::move(socket),
                         [this, c, session](const uint8_t* data, std::size_t n, const auto& from) {
                           auto it = c->sessions.find(session);
                           if (it == c->sessions.end()) return false;
                           const std::string host = from.address().to_string();
                           const std::size_t header = 4 + 2 + host.size() + 2 + 2 + 1 + 1 + 2;
                           const std::size_t room = datagramRoom(*c);
                           if (room <= header) return true;
                           const std::size_t piece = room - header;
                           const std::size_t count = n == 0 ? 1 : (n + piece - 1) / piece;
                           if (count > 255) return true;
                           const uint16_t message = count == 1 ? 0 : ++it->second.nextMessage;
                           for (std::size_t i = 0; i < count; ++i) {
                             const std::size_t at = i * piece, len = std::min(piece, n - at);
                             std::vector<uint8_t> d;
                             putNumber(d, session, 4);
                             putNumber(d, host.size(), 2);
                             d.insert(d.end(), host.begin(), host.end());
                             putNumber(d, from.port(), 2);
                             putNumber(d, message, 2);
                             d.push_back(uint8_t(i));
                             d.push_back(uint8_t(count));
                             putNumber(d, len, 2);
                             d.insert(d.end(), data + at, data + at + len);
                             c->datagrams.push_back(std::move(d));
                           }
                           return true;
                         });
  }

  static constexpr std::size_t kSalt = 16;
  Options options_;
  std::atomic<std::size_t> authAccepted_{0}, authRefused_{0}, sessionsEnded_{0};
  std::atomic<uint64_t> sendRate_{0}, receiveRate_{0};
  std::atomic<std::size_t> largestDatagram_{0}, fragments_{0};
  std::atomic<uint64_t> streamWindow_{0}, connectionWindow_{0}, idleTimeout_{0};
};

}  // namespace engine::testkit
