// A QUIC server for tests on ngtcp2 and GnuTLS, on loopback in the test's io_context: it echoes
// every bidirectional stream (bytes and end) and every datagram back to the client, or, given a
// responder, answers each stream's whole request once it ended with the responder's reply (a
// DNS over QUIC server, say). Header-only;
// used only by *_test.cpp files. Its timers run on the system clock (it is the peer, not the
// code under test).
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::testkit {

class QuicEchoServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;

  QuicEchoServer(boost::asio::io_context& io, const std::string& certPath,
                 const std::string& keyPath, std::string alpn, Responder respond = nullptr)
      : io_(io),
        socket_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        alpn_(std::move(alpn)),
        respond_(std::move(respond)) {
    gnutls_certificate_allocate_credentials(&cred_);
    if (gnutls_certificate_set_x509_key_file(cred_, certPath.c_str(), keyPath.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0) {
      throw std::runtime_error("quic echo server: the certificate does not load");
    }
    boost::asio::co_spawn(io_, receive(), boost::asio::detached);
  }
  ~QuicEchoServer() {
    boost::system::error_code ec;
    socket_.close(ec);
    conns_.clear();
    gnutls_certificate_free_credentials(cred_);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  // Datagrams received so far, over all connections.
  std::size_t datagramsSeen() const { return datagramsSeen_; }

 private:
  struct Stream {
    std::deque<std::vector<uint8_t>> chunks;  // stay put until acknowledged
    uint64_t base = 0, queued = 0, handed = 0;
    bool fin = false, finHanded = false, blocked = false;
    std::string request;  // with a responder: what came so far
  };

  struct Conn {
    QuicEchoServer* server = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    boost::asio::ip::udp::endpoint peer;
    std::vector<uint8_t> local, remote;
    std::map<int64_t, Stream> streams;
    std::deque<std::vector<uint8_t>> datagrams;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool dead = false;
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

  boost::asio::awaitable<void> receive() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      std::size_t n = 0;
      try {
        n = co_await socket_.async_receive_from(boost::asio::buffer(buf), from,
                                                boost::asio::use_awaitable);
      } catch (...) {
        co_return;
      }
      onPacket(buf.data(), n, from);
    }
  }

  void onPacket(const uint8_t* data, std::size_t n, const boost::asio::ip::udp::endpoint& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen) != 0) return;
    auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen));
    std::shared_ptr<Conn> c;
    if (it != byCid_.end()) {
      c = it->second.lock();
    }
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
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()), unsigned(alpn_.size())};
    gnutls_alpn_set_protocols(c->tls, &proto, 1,
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Conn*>(r->user_data)->conn;
    };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);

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
    cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                             const uint8_t* data, size_t len, void* user, void*) {
      Conn& c = of(user);
      Stream& s = c.streams[id];
      const bool end = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
      if (c.server->respond_) {
        s.request.append(reinterpret_cast<const char*>(data), len);
        if (end) {
          std::string reply = c.server->respond_(s.request);
          s.chunks.emplace_back(reply.begin(), reply.end());
          s.queued += reply.size();
          s.fin = true;
        }
      } else {
        if (len > 0) {
          s.chunks.emplace_back(data, data + len);
          s.queued += len;
        }
        if (end) s.fin = true;
      }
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
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
      of(user).streams.erase(id);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
      auto& c = of(user);
      if (auto it = c.streams.find(id); it != c.streams.end()) it->second.blocked = false;
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
      Conn& c = of(user);
      ++c.server->datagramsSeen_;
      c.datagrams.emplace_back(data, data + len);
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

  void register_(const std::string& cid, Conn& c) {
    for (auto& owned : conns_) {
      if (owned.get() == &c) byCid_[cid] = owned;
    }
  }

  void drop(const std::shared_ptr<Conn>& c) {
    c->dead = true;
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
    if (c->dead) return;
    std::vector<uint8_t> pkt(1452);
    for (int i = 0; i < 64; ++i) {
      long n = writeOne(*c, pkt.data(), pkt.size(), nowNs());
      if (n < 0) {
        drop(c);
        return;
      }
      if (n == 0) break;
      boost::system::error_code ec;
      socket_.send_to(boost::asio::buffer(pkt.data(), std::size_t(n)), c->peer, 0, ec);
    }
    ngtcp2_conn_update_pkt_tx_time(c->conn, nowNs());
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
  std::string alpn_;
  Responder respond_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::weak_ptr<Conn>> byCid_;
  std::size_t datagramsSeen_ = 0;
};

}  // namespace engine::testkit
