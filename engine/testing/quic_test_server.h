// The QUIC server side of the tests' proxy servers (Hysteria2, TUIC), on ngtcp2's server side and
// GnuTLS, on loopback in the test's io_context (its own thread). It accepts connections, keeps
// what each stream sends until it is acknowledged, sends queued datagrams, runs the timers, and
// relays a stream to a loopback TCP destination (serveTcp). It may listen on further ports
// (listenAlso), as a server clients hop ports to does: a connection is the same whichever of
// them its packets come to, and what goes to a client leaves from the port its last packet came
// to. A protocol's server derives from it,
// adds its own state to each connection and stream (ConnExtra, StreamExtra) and gets the
// connection's events through the virtual hooks. Header-only; used only by *_test.cpp files. Its
// timers run on the system clock (it is the peer, not the code under test).
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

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
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/transport/quic/ngtcp2_memory.h"

namespace engine::testkit {

template <class ConnExtra, class StreamExtra>
class QuicTestServer {
 public:
  QuicTestServer(boost::asio::io_context& io, const std::string& certPath,
                 const std::string& keyPath, std::string alpn)
      : io_(io), socket_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), alpn_(alpn) {
    gnutls_certificate_allocate_credentials(&cred_);
    if (gnutls_certificate_set_x509_key_file(cred_, certPath.c_str(), keyPath.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0) {
      throw std::runtime_error("quic test server: the certificate does not load");
    }
  }
  virtual ~QuicTestServer() {
    boost::system::error_code ec;
    socket_.close(ec);
    for (auto& extra : extra_) extra->close(ec);
    for (auto& c : conns_) c->shut();
    conns_.clear();
    gnutls_certificate_free_credentials(cred_);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

  // Opens `count` more ports on loopback that take the connections' packets like port() does;
  // from any thread but the server's, returning them once they listen.
  std::vector<uint16_t> listenAlso(std::size_t count) {
    std::promise<std::vector<uint16_t>> done;
    boost::asio::post(io_, [this, count, &done] {
      std::vector<uint16_t> ports;
      for (std::size_t i = 0; i < count; ++i) {
        auto s = std::make_shared<boost::asio::ip::udp::socket>(
            io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        extra_.push_back(s);
        ports.push_back(s->local_endpoint().port());
        boost::asio::co_spawn(io_, receive(s.get()), boost::asio::detached);
      }
      done.set_value(std::move(ports));
    });
    return done.get_future().get();
  }
  // How many packets came in on `port` (one of port() and listenAlso's); from any thread.
  std::size_t packetsOn(uint16_t port) const {
    std::lock_guard lock(countMu_);
    auto it = packetsByPort_.find(port);
    return it == packetsByPort_.end() ? 0 : it->second;
  }

  // Closes every connection (CONNECTION_CLOSE, then forgets it), as a restarted server would;
  // from any thread but the server's, returning once done.
  void closeConnections() {
    std::promise<void> done;
    boost::asio::post(io_, [this, &done] {
      auto conns = conns_;
      for (auto& c : conns) closeConnection(c, 0, {});
      done.set_value();
    });
    done.get_future().wait();
  }

 protected:
  struct Stream : StreamExtra {
    std::deque<std::vector<uint8_t>> chunks;  // stay put until acknowledged
    uint64_t base = 0, queued = 0, handed = 0;
    bool fin = false, finHanded = false, blocked = false;
    std::vector<uint8_t> head;  // what came before the stream's request was whole
    std::shared_ptr<boost::asio::ip::tcp::socket> remote;
    std::deque<std::vector<uint8_t>> toRemote;
    bool writing = false, clientEnded = false;
    void queue(const uint8_t* p, std::size_t n) {
      if (n == 0) return;
      chunks.emplace_back(p, p + n);
      queued += n;
    }
  };

  struct Conn : ConnExtra {
    QuicTestServer* server = nullptr;
    transport::Ngtcp2Memory memory;  // what `conn` allocates; outlives ngtcp2_conn_del
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    boost::asio::ip::udp::endpoint peer;
    std::vector<uint8_t> local, remote;
    std::map<int64_t, Stream> streams;
    std::vector<std::shared_ptr<boost::asio::ip::udp::socket>> udpSockets;  // closed with it
    std::deque<std::vector<uint8_t>> datagrams;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool dead = false, flushQueued = false;
    void shut() {
      dead = true;
      boost::system::error_code ec;
      for (auto& [id, s] : streams)
        if (s.remote) s.remote->close(ec);
      for (auto& u : udpSockets) u->close(ec);
    }
    ~Conn() {
      if (timer) timer->cancel();
      if (conn) ngtcp2_conn_del(conn);
      if (tls) gnutls_deinit(tls);
    }
    ngtcp2_path path() {
      return {{reinterpret_cast<ngtcp2_sockaddr*>(local.data()), ngtcp2_socklen(local.size())},
              {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), ngtcp2_socklen(remote.size())},
              nullptr};
    }
  };
  using ConnPtr = std::shared_ptr<Conn>;

  // The hooks of the protocol on top.
  virtual void onAccepted(Conn&) {}
  virtual void onHandshakeCompleted(Conn&) {}
  virtual void onStreamBytes(const ConnPtr& c, int64_t id, const uint8_t* data, std::size_t len,
                             bool fin) = 0;
  virtual void onDatagram(const ConnPtr&, const uint8_t*, std::size_t) {}
  virtual void onStreamClosed(Conn&, int64_t) {}
  // A UDP packet of the connections as it goes out and as it came in (the first `n` bytes of the
  // buffer, changed in place): an obfuscation layer changes them. false drops a received one.
  virtual void sendRaw(const uint8_t* p, std::size_t n, const boost::asio::ip::udp::endpoint& to) {
    boost::system::error_code ec;
    auto via = lastVia_.find(to);
    auto& socket = via == lastVia_.end() ? socket_ : *via->second;
    socket.send_to(boost::asio::buffer(p, n), to, 0, ec);
  }
  virtual bool unwrap(std::vector<uint8_t>&, std::size_t&) { return true; }

  // Starts receiving; the derived server calls it last in its constructor.
  void start() { boost::asio::co_spawn(io_, receive(&socket_), boost::asio::detached); }

  static uint64_t nowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  }
  static Conn& of(void* user) { return *static_cast<Conn*>(user); }

  // Sends CONNECTION_CLOSE (an application error when `code` is not 0) and forgets `c`.
  void closeConnection(const ConnPtr& c, uint64_t code, const std::string& reason) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (code != 0) {
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::vector<uint8_t> pkt(1452);
    auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, pkt.data(), pkt.size(),
                                                &ccerr, nowNs());
    if (n > 0) sendRaw(pkt.data(), std::size_t(n), c->peer);
    drop(c);
  }

  // The largest datagram payload the client takes now; 0 when it takes none.
  std::size_t datagramRoom(Conn& c) {
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn);
    if (!p || p->max_datagram_frame_size == 0) return 0;
    std::size_t room = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    room = room > 46 ? room - 46 : 0;
    return std::min<std::size_t>(room, p->max_datagram_frame_size - 8);
  }

  // Opens a stream of the server's own towards the client; -1 when the client allows no more.
  int64_t openUniStream(Conn& c) {
    int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr) != 0) return -1;
    c.streams[id];
    return id;
  }

  // A UDP socket on loopback for one of `c`'s sessions, closed with the connection.
  std::shared_ptr<boost::asio::ip::udp::socket> openUdpSocket(Conn& c) {
    auto s = std::make_shared<boost::asio::ip::udp::socket>(
        io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    c.udpSockets.push_back(s);
    return s;
  }

  // Relays stream `id` to `target` once the stream's request was read: `answer(failure)` gives
  // what the stream sends first (failure empty once connected); a failed connect ends the
  // stream after it. Bytes already in the stream's toRemote go first. Loopback targets only.
  void relayTcp(const ConnPtr& c, int64_t id, boost::asio::ip::tcp::endpoint target,
                std::function<std::vector<uint8_t>(const std::string&)> answer) {
    auto& s = c->streams[id];
    s.remote = std::make_shared<boost::asio::ip::tcp::socket>(io_);
    boost::asio::co_spawn(io_, serveTcp(c, id, target, std::move(answer)), boost::asio::detached);
  }
  // More of the client's bytes for a relayed stream.
  void toRemote(const ConnPtr& c, int64_t id, const uint8_t* data, std::size_t len, bool fin) {
    Stream& s = c->streams[id];
    if (len > 0) s.toRemote.emplace_back(data, data + len);
    if (fin) s.clientEnded = true;
    if (!s.writing) boost::asio::co_spawn(io_, writeRemote(c, id), boost::asio::detached);
  }

  void flush(const ConnPtr& c) {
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
      sendRaw(pkt.data(), std::size_t(n), c->peer);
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

  // Reads one of `c`'s UDP sockets until it closes or `c` ends: `each` gets every datagram with
  // its sender and answers false once the session it serves is gone; what it queued is sent.
  using DatagramHandler = std::function<bool(const uint8_t* data, std::size_t n,
                                             const boost::asio::ip::udp::endpoint& from)>;
  boost::asio::awaitable<void> readDatagrams(ConnPtr c,
                                             std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                             DatagramHandler each) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await socket->async_receive_from(
          boost::asio::buffer(buf), from,
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || c->dead) co_return;
      if (!each(buf.data(), n, from)) co_return;
      flush(c);
    }
  }

  ConnPtr owner(Conn& c) {
    for (auto& owned : conns_)
      if (owned.get() == &c) return owned;
    return nullptr;
  }

  void drop(const ConnPtr& c) {
    c->shut();
    std::erase(conns_, c);
  }

  boost::asio::io_context& io_;
  boost::asio::ip::udp::socket socket_;

 private:
  static std::vector<uint8_t> addrBytes(const boost::asio::ip::udp::endpoint& ep) {
    auto* p = reinterpret_cast<const uint8_t*>(ep.data());
    return {p, p + ep.size()};
  }
  static std::string cidKey(const uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // Reads `socket` (socket_ or one of extra_, which outlive it) until it closes.
  boost::asio::awaitable<void> receive(boost::asio::ip::udp::socket* socket) {
    std::vector<uint8_t> buf(65536);
    boost::system::error_code ec;
    const uint16_t port = socket->local_endpoint(ec).port();
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      std::size_t n = 0;
      try {
        n = co_await socket->async_receive_from(boost::asio::buffer(buf), from,
                                                boost::asio::use_awaitable);
      } catch (...) {
        co_return;
      }
      {
        std::lock_guard lock(countMu_);
        ++packetsByPort_[port];
      }
      lastVia_[from] = socket;
      if (!unwrap(buf, n) || n == 0) continue;
      onPacket(buf.data(), n, from);
    }
  }

  void onPacket(const uint8_t* data, std::size_t n, const boost::asio::ip::udp::endpoint& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen) != 0) return;
    auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen));
    ConnPtr c;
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

  boost::asio::awaitable<void> serveTcp(
      ConnPtr c, int64_t id, boost::asio::ip::tcp::endpoint target,
      std::function<std::vector<uint8_t>(const std::string&)> answer) {
    auto it = c->streams.find(id);
    if (it == c->streams.end()) co_return;
    auto remote = it->second.remote;
    std::string failure;
    if (!target.address().is_loopback()) {
      failure = "not a loopback destination";
    } else {
      try {
        co_await remote->async_connect(target, boost::asio::use_awaitable);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    it = c->streams.find(id);
    if (c->dead || it == c->streams.end()) co_return;
    auto first = answer(failure);
    it->second.queue(first.data(), first.size());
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

  boost::asio::awaitable<void> writeRemote(ConnPtr c, int64_t id) {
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

  ConnPtr accept(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& from) {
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
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()), unsigned(alpn_.size())};
    gnutls_alpn_set_protocols(c->tls, &proto, 1,
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Conn*>(r->user_data)->conn;
    };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    onAccepted(*c);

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
      Conn& c = of(user);
      c.server->onHandshakeCompleted(c);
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
      c.server->onStreamClosed(c, id);
      if ((id & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      if ((id & 0x3) == 2) ngtcp2_conn_extend_max_streams_uni(conn, 1);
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
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p,
                               c->memory.mem(), c.get()) != 0) {
      return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    conns_.push_back(c);
    register_(cidKey(hd.dcid.data, hd.dcid.datalen), *c);
    register_(cidKey(scid.data, scid.datalen), *c);
    return c;
  }

  void register_(const std::string& cid, Conn& c) {
    if (auto owned = owner(c)) byCid_[cid] = owned;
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

  static constexpr std::size_t kScidLen = 18;
  std::string alpn_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<ConnPtr> conns_;
  std::map<std::string, std::weak_ptr<Conn>> byCid_;
  std::vector<std::shared_ptr<boost::asio::ip::udp::socket>> extra_;  // listenAlso's
  // The port each client's last packet came to, which answers it.
  std::map<boost::asio::ip::udp::endpoint, boost::asio::ip::udp::socket*> lastVia_;
  mutable std::mutex countMu_;
  std::map<uint16_t, std::size_t> packetsByPort_;
};

// The pieces of one datagram sent in fragments, taken as they come in any order; a piece seen
// before is ignored.
struct DatagramPieces {
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<bool> have;
  std::size_t missing = 0;

  // Starts over for a datagram of `count` pieces.
  void reset(std::size_t count) {
    pieces.assign(count, {});
    have.assign(count, false);
    missing = count;
  }
  bool has(std::size_t index) const { return have[index]; }
  // Takes piece `index`; true once every piece is in.
  bool add(std::size_t index, std::vector<uint8_t> piece) {
    if (have[index]) return false;
    have[index] = true;
    pieces[index] = std::move(piece);
    return --missing == 0;
  }
  // The datagram the pieces make, which are let go.
  std::vector<uint8_t> whole() {
    std::vector<uint8_t> out;
    for (auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    pieces.clear();
    have.clear();
    return out;
  }
};

}  // namespace engine::testkit
