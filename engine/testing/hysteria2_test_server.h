// A Hysteria2 server for tests, on ngtcp2's server side, GnuTLS and nghttp3, on loopback in the
// test's io_context (its own thread): it answers the HTTP/3 POST to "/auth" with 233 when
// Hysteria-Auth carries its password (404 otherwise, like a web server), then serves TCP
// requests (bidirectional streams opening with varint 0x401) by connecting to the loopback
// destination they name, and relays UDP messages (QUIC datagrams, fragmented both ways where a
// packet does not fit) through one loopback UDP socket per session. With a salamander password
// every UDP packet is obfuscated both ways. Header-only; used only by *_test.cpp files. Its
// timers run on the system clock (it is the peer, not the code under test).
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::testkit {

class Hysteria2TestServer {
 public:
  struct Options {
    std::string password;
    std::string salamander;  // empty: no obfuscation
  };

  Hysteria2TestServer(boost::asio::io_context& io, const std::string& certPath,
                      const std::string& keyPath, Options options)
      : io_(io),
        socket_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        options_(std::move(options)) {
    gnutls_certificate_allocate_credentials(&cred_);
    if (gnutls_certificate_set_x509_key_file(cred_, certPath.c_str(), keyPath.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0) {
      throw std::runtime_error("hysteria2 test server: the certificate does not load");
    }
    boost::asio::co_spawn(io_, receive(), boost::asio::detached);
  }
  ~Hysteria2TestServer() {
    boost::system::error_code ec;
    socket_.close(ec);
    for (auto& c : conns_) c->shut();
    conns_.clear();
    gnutls_certificate_free_credentials(cred_);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  std::size_t authAccepted() const { return authAccepted_; }
  // Closes every connection (CONNECTION_CLOSE, then forgets it), as a restarted server would;
  // from any thread but the server's, returning once done.
  void closeConnections() {
    std::promise<void> done;
    boost::asio::post(io_, [this, &done] {
      auto conns = conns_;
      for (auto& c : conns) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        std::vector<uint8_t> pkt(1452);
        auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, pkt.data(), pkt.size(),
                                                    &ccerr, nowNs());
        if (n > 0) send(pkt.data(), std::size_t(n), c->peer);
        drop(c);
      }
      done.set_value();
    });
    done.get_future().wait();
  }
  std::size_t authRefused() const { return authRefused_; }

 private:
  struct Conn;
  enum class Kind { unknown, h3, tcp };

  struct Stream {
    std::deque<std::vector<uint8_t>> chunks;  // stay put until acknowledged
    uint64_t base = 0, queued = 0, handed = 0;
    bool fin = false, finHanded = false, blocked = false;
    Kind kind = Kind::unknown;
    std::vector<uint8_t> head;  // what came before the stream's kind was known, or its request
    std::shared_ptr<boost::asio::ip::tcp::socket> remote;
    std::deque<std::vector<uint8_t>> toRemote;
    bool writing = false, clientEnded = false;
    std::map<std::string, std::string> headers;  // of an HTTP/3 request
    void queue(const uint8_t* p, std::size_t n) {
      if (n == 0) return;
      chunks.emplace_back(p, p + n);
      queued += n;
    }
  };

  struct UdpSession {
    std::shared_ptr<boost::asio::ip::udp::socket> socket;
    uint16_t nextPacket = 0;
    uint16_t packetId = 0;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<bool> have;
    std::size_t missing = 0;
  };

  struct Conn {
    Hysteria2TestServer* server = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    nghttp3_conn* h3 = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    boost::asio::ip::udp::endpoint peer;
    std::vector<uint8_t> local, remote;
    std::map<int64_t, Stream> streams;
    std::map<uint32_t, UdpSession> sessions;
    std::deque<std::vector<uint8_t>> datagrams;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool dead = false, authed = false, flushQueued = false;
    void shut() {
      dead = true;
      boost::system::error_code ec;
      for (auto& [id, s] : streams)
        if (s.remote) s.remote->close(ec);
      for (auto& [id, u] : sessions) u.socket->close(ec);
    }
    ~Conn() {
      if (timer) timer->cancel();
      if (h3) nghttp3_conn_del(h3);
      if (conn) ngtcp2_conn_del(conn);
      if (tls) gnutls_deinit(tls);
    }
    ngtcp2_path path() {
      return {{reinterpret_cast<ngtcp2_sockaddr*>(local.data()), ngtcp2_socklen(local.size())},
              {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), ngtcp2_socklen(remote.size())},
              nullptr};
    }
  };

  static uint64_t nowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  }
  static std::vector<uint8_t> addrBytes(const boost::asio::ip::udp::endpoint& ep) {
    auto* p = reinterpret_cast<const uint8_t*>(ep.data());
    return {p, p + ep.size()};
  }
  static std::string cidKey(const uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  static Conn& of(void* user) { return *static_cast<Conn*>(user); }

  // Wire helpers of the server's own.
  static void putVarint(std::vector<uint8_t>& out, uint64_t v) {
    if (v < 64) {
      out.push_back(uint8_t(v));
    } else if (v < 16384) {
      out.push_back(uint8_t(0x40 | v >> 8));
      out.push_back(uint8_t(v));
    } else {
      out.push_back(uint8_t(0x80 | v >> 24));
      out.push_back(uint8_t(v >> 16));
      out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
    }
  }
  // -1 while incomplete.
  static int64_t getVarint(const std::vector<uint8_t>& in, std::size_t& pos) {
    if (pos >= in.size()) return -1;
    std::size_t len = std::size_t(1) << (in[pos] >> 6);
    if (in.size() - pos < len) return -1;
    uint64_t v = in[pos] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = v << 8 | in[pos + i];
    pos += len;
    return int64_t(v);
  }
  static bool endpointOf(const std::string& text, boost::asio::ip::address& addr, uint16_t& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    addr = boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    port = uint16_t(std::stoi(text.substr(colon + 1)));
    // Loopback only: the tests' destinations.
    return !ec && addr.is_loopback();
  }

  void xorWith(const uint8_t* salt, const uint8_t* in, std::size_t n, uint8_t* out) const {
    uint8_t key[32];
    std::vector<uint8_t> material(options_.salamander.begin(), options_.salamander.end());
    material.insert(material.end(), salt, salt + 8);
    crypto_generichash(key, sizeof key, material.data(), material.size(), nullptr, 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ key[i % 32];
  }

  boost::asio::awaitable<void> receive() {
    std::vector<uint8_t> buf(65536), plain(65536);
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      std::size_t n = 0;
      try {
        n = co_await socket_.async_receive_from(boost::asio::buffer(buf), from,
                                                boost::asio::use_awaitable);
      } catch (...) {
        co_return;
      }
      if (options_.salamander.empty()) {
        onPacket(buf.data(), n, from);
      } else if (n > 8) {
        xorWith(buf.data(), buf.data() + 8, n - 8, plain.data());
        onPacket(plain.data(), n - 8, from);
      }
    }
  }

  void send(const uint8_t* p, std::size_t n, const boost::asio::ip::udp::endpoint& to) {
    boost::system::error_code ec;
    if (options_.salamander.empty()) {
      socket_.send_to(boost::asio::buffer(p, n), to, 0, ec);
      return;
    }
    std::vector<uint8_t> out(n + 8);
    gnutls_rnd(GNUTLS_RND_NONCE, out.data(), 8);
    xorWith(out.data(), p, n, out.data() + 8);
    socket_.send_to(boost::asio::buffer(out), to, 0, ec);
  }

  void onPacket(const uint8_t* data, std::size_t n, const boost::asio::ip::udp::endpoint& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen) != 0) return;
    auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen));
    std::shared_ptr<Conn> c;
    if (it != byCid_.end()) c = it->second.lock();
    if (!c) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, data, n) != 0) return;
      c = accept(hd, from);
      if (!c) return;
    }
    ngtcp2_path path = c->path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, n, nowNs());
    if (rv != 0) {
      drop(c);
      return;
    }
    flush(c);
  }

  // Moves what nghttp3 has to send into the QUIC streams (copied, so acknowledged for it at once).
  static void pumpH3(Conn& c) {
    if (!c.h3) return;
    for (;;) {
      int64_t id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize n = nghttp3_conn_writev_stream(c.h3, &id, &fin, vec, 16);
      if (n < 0 || id < 0) return;
      std::size_t total = 0;
      Stream& s = c.streams[id];
      for (nghttp3_ssize i = 0; i < n; ++i) {
        s.queue(vec[i].base, vec[i].len);
        total += vec[i].len;
      }
      if (fin) s.fin = true;
      nghttp3_conn_add_write_offset(c.h3, id, total);
      if (total > 0) nghttp3_conn_add_ack_offset(c.h3, id, total);
      if (total == 0 && !fin) return;
    }
  }

  static void feedH3(Conn& c, int64_t id, const uint8_t* data, std::size_t len, bool fin) {
    if (!c.h3) return;
    if (nghttp3_conn_read_stream(c.h3, id, data, len, fin) < 0) {
      c.dead = true;
      return;
    }
    pumpH3(c);
  }

  void answerAuth(Conn& c, int64_t id) {
    Stream& s = c.streams[id];
    const bool ok = s.headers[":method"] == "POST" && s.headers[":path"] == "/auth" &&
                    s.headers["hysteria-auth"] == options_.password;
    std::vector<std::pair<std::string, std::string>> fields;
    if (ok) {
      c.authed = true;
      ++authAccepted_;
      fields = {{":status", "233"},
                {"hysteria-udp", "true"},
                {"hysteria-cc-rx", "auto"},
                {"hysteria-padding", std::string(37, 'p')}};
    } else {
      ++authRefused_;
      fields = {{":status", "404"}};
    }
    std::vector<nghttp3_nv> nva;
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_conn_submit_response(c.h3, id, nva.data(), nva.size(), nullptr);
    pumpH3(c);
  }

  void setUpH3(Conn& c) {
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void* user, void*) {
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      of(user).streams[id].headers[std::string(reinterpret_cast<const char*>(n.base), n.len)] =
          std::string(reinterpret_cast<const char*>(v.base), v.len);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t id, void* user, void*) {
      Conn& c = of(user);
      c.server->answerAuth(c, id);
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    nghttp3_conn_server_new(&c.h3, &cb, &settings, nghttp3_mem_default(), &c);
    nghttp3_conn_set_max_client_streams_bidi(c.h3, 100);
  }

  static void bindH3(Conn& c) {
    int64_t control = -1, encoder = -1, decoder = -1;
    if (ngtcp2_conn_open_uni_stream(c.conn, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(c.conn, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(c.conn, &decoder, nullptr) != 0) {
      c.dead = true;
      return;
    }
    c.streams[control].kind = c.streams[encoder].kind = c.streams[decoder].kind = Kind::h3;
    nghttp3_conn_bind_control_stream(c.h3, control);
    nghttp3_conn_bind_qpack_streams(c.h3, encoder, decoder);
    pumpH3(c);
  }

  // A request stream's first bytes decide what it is: an authenticated client's TCP request
  // opens with varint 0x401, anything else is HTTP/3.
  void onStreamBytes(const std::shared_ptr<Conn>& cp, int64_t id, const uint8_t* data,
                     std::size_t len, bool fin) {
    Conn& c = *cp;
    Stream& s = c.streams[id];
    const bool uni = (id & 0x2) != 0;
    if (s.kind == Kind::unknown && uni) s.kind = Kind::h3;
    if (s.kind == Kind::unknown) {
      s.head.insert(s.head.end(), data, data + len);
      std::size_t pos = 0;
      int64_t type = getVarint(s.head, pos);
      if (type < 0 && !fin) return;
      if (c.authed && type == 0x401) {
        s.kind = Kind::tcp;
      } else {
        s.kind = Kind::h3;
        auto head = std::move(s.head);
        s.head.clear();
        feedH3(c, id, head.data(), head.size(), fin);
        return;
      }
      data = nullptr;
      len = 0;
    }
    if (s.kind == Kind::h3) {
      feedH3(c, id, data, len, fin);
      return;
    }
    if (!s.remote) {
      s.head.insert(s.head.end(), data, data + len);
      std::size_t pos = 0;
      if (getVarint(s.head, pos) < 0) return;
      int64_t alen = getVarint(s.head, pos);
      if (alen < 0 || s.head.size() - pos < std::size_t(alen)) return;
      std::string address(reinterpret_cast<const char*>(s.head.data() + pos), std::size_t(alen));
      pos += std::size_t(alen);
      int64_t plen = getVarint(s.head, pos);
      if (plen < 0 || s.head.size() - pos < std::size_t(plen)) return;
      pos += std::size_t(plen);
      std::vector<uint8_t> rest(s.head.begin() + std::ptrdiff_t(pos), s.head.end());
      s.head.clear();
      s.remote = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      if (!rest.empty()) s.toRemote.push_back(std::move(rest));
      if (fin) s.clientEnded = true;
      boost::asio::co_spawn(io_, serveTcp(cp, id, address), boost::asio::detached);
      return;
    }
    if (len > 0) s.toRemote.emplace_back(data, data + len);
    if (fin) s.clientEnded = true;
    if (!s.writing) boost::asio::co_spawn(io_, writeRemote(cp, id), boost::asio::detached);
  }

  boost::asio::awaitable<void> serveTcp(std::shared_ptr<Conn> c, int64_t id, std::string address) {
    auto it = c->streams.find(id);
    if (it == c->streams.end()) co_return;
    auto remote = it->second.remote;
    boost::asio::ip::address addr;
    uint16_t port = 0;
    std::string failure;
    if (!endpointOf(address, addr, port)) {
      failure = "not a loopback destination";
    } else {
      try {
        co_await remote->async_connect({addr, port}, boost::asio::use_awaitable);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    it = c->streams.find(id);
    if (c->dead || it == c->streams.end()) co_return;
    std::vector<uint8_t> answer{uint8_t(failure.empty() ? 0 : 1)};
    putVarint(answer, failure.size());
    answer.insert(answer.end(), failure.begin(), failure.end());
    putVarint(answer, 5);
    answer.insert(answer.end(), {'p', 'a', 'd', 'd', 'y'});
    it->second.queue(answer.data(), answer.size());
    if (!failure.empty()) {
      it->second.fin = true;
      flush(c);
      co_return;
    }
    flush(c);
    boost::asio::co_spawn(io_, writeRemote(c, id), boost::asio::detached);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      std::size_t n = 0;
      boost::system::error_code ec;
      n = co_await remote->async_read_some(
          boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      it = c->streams.find(id);
      if (c->dead || it == c->streams.end()) co_return;
      if (n > 0) it->second.queue(buf.data(), n);
      if (ec) it->second.fin = true;
      flush(c);
      if (ec) co_return;
    }
  }

  boost::asio::awaitable<void> writeRemote(std::shared_ptr<Conn> c, int64_t id) {
    auto it = c->streams.find(id);
    if (it == c->streams.end() || it->second.writing || !it->second.remote ||
        !it->second.remote->is_open())
      co_return;
    it->second.writing = true;
    auto remote = it->second.remote;
    for (;;) {
      it = c->streams.find(id);
      if (c->dead || it == c->streams.end()) co_return;
      Stream& s = it->second;
      if (s.toRemote.empty()) {
        s.writing = false;
        if (s.clientEnded) {
          boost::system::error_code ec;
          remote->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        }
        co_return;
      }
      std::vector<uint8_t> piece = std::move(s.toRemote.front());
      s.toRemote.pop_front();
      boost::system::error_code ec;
      co_await boost::asio::async_write(
          *remote, boost::asio::buffer(piece),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  std::size_t datagramRoom(Conn& c) {
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn);
    if (!p || p->max_datagram_frame_size == 0) return 0;
    std::size_t room = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    room = room > 46 ? room - 46 : 0;
    return std::min<std::size_t>(room, p->max_datagram_frame_size - 8);
  }

  void onDatagram(const std::shared_ptr<Conn>& cp, const uint8_t* data, std::size_t n) {
    Conn& c = *cp;
    if (!c.authed || n < 9) return;
    std::vector<uint8_t> in(data, data + n);
    uint32_t session = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
    uint16_t packet = uint16_t(in[4] << 8 | in[5]);
    uint8_t frag = in[6], count = in[7];
    std::size_t pos = 8;
    int64_t alen = getVarint(in, pos);
    if (count == 0 || frag >= count || alen <= 0 || in.size() - pos < std::size_t(alen)) return;
    std::string address(reinterpret_cast<const char*>(in.data() + pos), std::size_t(alen));
    pos += std::size_t(alen);
    std::vector<uint8_t> payload(in.begin() + std::ptrdiff_t(pos), in.end());
    auto [it, fresh] = c.sessions.try_emplace(session);
    UdpSession& u = it->second;
    if (fresh) {
      u.socket = std::make_shared<boost::asio::ip::udp::socket>(
          io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      boost::asio::co_spawn(io_, relayBack(cp, session, u.socket), boost::asio::detached);
    }
    if (count > 1) {
      if (u.pieces.size() != count || u.packetId != packet) {
        u.packetId = packet;
        u.pieces.assign(count, {});
        u.have.assign(count, false);
        u.missing = count;
      }
      if (u.have[frag]) return;
      u.have[frag] = true;
      u.pieces[frag] = std::move(payload);
      if (--u.missing > 0) return;
      payload.clear();
      for (auto& p : u.pieces) payload.insert(payload.end(), p.begin(), p.end());
      u.pieces.clear();
    }
    boost::asio::ip::address addr;
    uint16_t port = 0;
    if (!endpointOf(address, addr, port)) return;
    boost::system::error_code ec;
    u.socket->send_to(boost::asio::buffer(payload), {addr, port}, 0, ec);
  }

  boost::asio::awaitable<void> relayBack(std::shared_ptr<Conn> c, uint32_t session,
                                         std::shared_ptr<boost::asio::ip::udp::socket> socket) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await socket->async_receive_from(
          boost::asio::buffer(buf), from,
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || c->dead) co_return;
      auto it = c->sessions.find(session);
      if (it == c->sessions.end()) co_return;
      std::string address = from.address().to_string() + ":" + std::to_string(from.port());
      std::size_t header = 8 + 1 + address.size();
      std::size_t room = datagramRoom(*c);
      if (room <= header) continue;
      std::size_t piece = room - header;
      std::size_t count = n == 0 ? 1 : (n + piece - 1) / piece;
      if (count > 255) continue;
      uint16_t packet = it->second.nextPacket++;
      for (std::size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> d{uint8_t(session >> 24),
                               uint8_t(session >> 16),
                               uint8_t(session >> 8),
                               uint8_t(session),
                               uint8_t(packet >> 8),
                               uint8_t(packet),
                               uint8_t(i),
                               uint8_t(count)};
        putVarint(d, address.size());
        d.insert(d.end(), address.begin(), address.end());
        std::size_t at = i * piece, len = std::min(piece, n - at);
        d.insert(d.end(), buf.begin() + std::ptrdiff_t(at), buf.begin() + std::ptrdiff_t(at + len));
        c->datagrams.push_back(std::move(d));
      }
      flush(c);
    }
  }

  std::shared_ptr<Conn> accept(const ngtcp2_pkt_hd& hd,
                               const boost::asio::ip::udp::endpoint& from) {
    auto c = std::make_shared<Conn>();
    c->server = this;
    c->peer = from;
    c->remote = addrBytes(from);
    c->local = addrBytes(socket_.local_endpoint());
    c->timer = std::make_unique<boost::asio::steady_timer>(io_);
    gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    ngtcp2_crypto_gnutls_configure_server_session(c->tls);
    gnutls_priority_set_direct(
        c->tls,
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
        "%DISABLE_TLS13_COMPAT_MODE",
        nullptr);
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred_);
    static const char kAlpn[] = "h3";
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 2};
    gnutls_alpn_set_protocols(c->tls, &proto, 1,
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Conn*>(r->user_data)->conn;
    };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    setUpH3(*c);

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                  void* user) {
      Conn& c = of(user);
      cid->datalen = len;
      gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      c.server->register_(cidKey(cid->data, cid->datalen), c);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      bindH3(of(user));
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                             const uint8_t* data, size_t len, void* user, void*) {
      Conn& c = of(user);
      c.server->onStreamBytes(c.server->owner(c), id, data, len,
                              flags & NGTCP2_STREAM_DATA_FLAG_FIN);
      // Everything is taken in at once (a test peer buffers without bound).
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                     void* user, void*) {
      Conn& c = of(user);
      auto it = c.streams.find(id);
      if (it == c.streams.end()) return 0;
      Stream& s = it->second;
      while (!s.chunks.empty() && s.base + s.chunks.front().size() <= offset + len) {
        s.base += s.chunks.front().size();
        s.chunks.pop_front();
      }
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
      Conn& c = of(user);
      if (auto it = c.streams.find(id); it != c.streams.end()) {
        boost::system::error_code ec;
        if (it->second.remote) it->second.remote->close(ec);
        c.streams.erase(it);
      }
      if (c.h3) nghttp3_conn_close_stream(c.h3, id, NGHTTP3_H3_NO_ERROR);
      if ((id & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t, void*, void*) {
      ngtcp2_conn_shutdown_stream(conn, id, 0);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
      auto& c = of(user);
      if (auto it = c.streams.find(id); it != c.streams.end()) it->second.blocked = false;
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
      Conn& c = of(user);
      c.server->onDatagram(c.server->owner(c), data, len);
      return 0;
    };

    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowNs();
    s.max_tx_udp_payload_size = 1452;
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = 1 << 20;
    p.initial_max_stream_data_bidi_remote = 1 << 20;
    p.initial_max_stream_data_uni = 1 << 20;
    p.initial_max_data = 8 << 20;
    p.initial_max_streams_bidi = 100;
    p.initial_max_streams_uni = 100;
    p.max_idle_timeout = 30ull * 1'000'000'000;
    p.max_datagram_frame_size = 65535;
    p.original_dcid = hd.dcid;
    p.stateless_reset_token_present = 1;
    gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token, sizeof p.stateless_reset_token);
    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_path path = c->path();
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr,
                               c.get()) != 0) {
      return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    conns_.push_back(c);
    register_(cidKey(hd.dcid.data, hd.dcid.datalen), *c);
    register_(cidKey(scid.data, scid.datalen), *c);
    return c;
  }

  std::shared_ptr<Conn> owner(Conn& c) {
    for (auto& owned : conns_)
      if (owned.get() == &c) return owned;
    return nullptr;
  }

  void register_(const std::string& cid, Conn& c) {
    if (auto owned = owner(c)) byCid_[cid] = owned;
  }

  void drop(const std::shared_ptr<Conn>& c) {
    c->shut();
    std::erase(conns_, c);
  }

  long writeOne(Conn& c, uint8_t* dest, std::size_t cap, uint64_t ts) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    while (!c.datagrams.empty()) {
      auto& d = c.datagrams.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      auto n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, dest, cap, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) c.datagrams.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (n != 0) return long(n);
      break;
    }
    std::vector<std::pair<int64_t, Stream*>> ready;
    for (auto& [id, s] : c.streams) {
      if (!s.blocked && (s.handed < s.queued || (s.fin && !s.finHanded)))
        ready.emplace_back(id, &s);
    }
    for (std::size_t i = 0;; ++i) {
      Stream* s = i < ready.size() ? ready[i].second : nullptr;
      int64_t id = s ? ready[i].first : -1;
      ngtcp2_vec vecs[8];
      std::size_t nv = 0;
      uint32_t flags = 0;
      if (s) {
        uint64_t start = s->base, off = s->handed;
        for (auto& ch : s->chunks) {
          uint64_t end = start + ch.size();
          if (off < end && nv < 8) {
            vecs[nv++] = {ch.data() + (off - start), std::size_t(end - off)};
            off = end;
          }
          start = end;
        }
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s->fin && off == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize datalen = -1;
      auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, cap, &datalen, flags, id,
                                         nv ? vecs : nullptr, nv, ts);
      if (s && datalen >= 0) {
        s->handed += uint64_t(datalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->handed == s->queued) s->finHanded = true;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        continue;
      }
      if (n < 0 && s && !ngtcp2_err_is_fatal(int(n))) {
        s->blocked = true;
        continue;
      }
      return long(n);
    }
  }

  void flush(const std::shared_ptr<Conn>& c) {
    if (c->dead) {
      drop(c);
      return;
    }
    std::vector<uint8_t> pkt(1452);
    int sent = 0;
    for (; sent < 64; ++sent) {
      long n = writeOne(*c, pkt.data(), pkt.size(), nowNs());
      if (n < 0) {
        drop(c);
        return;
      }
      if (n == 0) break;
      send(pkt.data(), std::size_t(n), c->peer);
    }
    ngtcp2_conn_update_pkt_tx_time(c->conn, nowNs());
    if (sent == 64 && !c->flushQueued) {
      // More may be ready: go on after what else is waiting on the loop.
      c->flushQueued = true;
      std::weak_ptr<Conn> weak = c;
      boost::asio::post(io_, [this, weak] {
        auto c = weak.lock();
        if (!c) return;
        c->flushQueued = false;
        flush(c);
      });
    }
    uint64_t expiry = ngtcp2_conn_get_expiry(c->conn);
    if (expiry == UINT64_MAX) return;
    uint64_t now = nowNs();
    c->timer->expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    std::weak_ptr<Conn> weak = c;
    c->timer->async_wait([this, weak](boost::system::error_code ec) {
      auto c = weak.lock();
      if (ec || !c || c->dead) return;
      if (ngtcp2_conn_handle_expiry(c->conn, nowNs()) != 0) {
        drop(c);
        return;
      }
      flush(c);
    });
  }

  static constexpr std::size_t kScidLen = 18;
  boost::asio::io_context& io_;
  boost::asio::ip::udp::socket socket_;
  Options options_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::weak_ptr<Conn>> byCid_;
  std::atomic<std::size_t> authAccepted_{0}, authRefused_{0};
};

}  // namespace engine::testkit
