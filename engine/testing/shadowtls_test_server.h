// A ShadowTLS server of versions 1, 2 and 3 for tests, written from the protocol's description
// apart from the client: it listens on loopback, relays each connection's TLS handshake to a
// "site" (a TLS server the test started) and, once the client has switched, relays the client's
// bytes to a "data" server (the inner proxy) and back.
//   v1: the switch is the end of the TLS 1.2 handshake (each side's Finished after its
//       change_cipher_spec); then bytes go raw both ways.
//   v2: a client application data record opening with 8 bytes of HMAC-SHA1(password) over all
//       the site's bytes sent so far switches; then records carry bare bytes both ways.
//   v3: a ClientHello whose session id ends in its signature is served, any other relayed to the
//       site untouched. The site's application data records are XORed with
//       SHA-256(password || ServerRandom) and opened by a running HMAC's 4 bytes; a client record
//       opening with its running "C" HMAC switches; then each record carries 4 bytes of the
//       sender's running HMAC, and one that fails its check is answered with an alert.
// Header-only; runs on the test's io_context.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/crypto/hash.h"
#include "engine/protocol/shadowtls/hmac_sha1.h"

namespace engine::testkit {

class ShadowTlsTestServer {
 public:
  ShadowTlsTestServer(boost::asio::io_context& io, int version, std::string password,
                      uint16_t sitePort, uint16_t dataPort)
      : version_(version),
        password_(std::move(password)),
        sitePort_(sitePort),
        dataPort_(dataPort),
        acceptor_(io, Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io, accept(), boost::asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Connections switched to the data server, and those handed to the site for good.
  int switched() const { return switched_; }
  int handedToSite() const { return handedToSite_; }

 private:
  using Tcp = boost::asio::ip::tcp;
  using Bytes = std::vector<uint8_t>;
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  using Hmac = engine::protocol::shadowtls::HmacSha1;

  struct Conn {
    explicit Conn(const boost::asio::any_io_executor& ex) : client(ex), site(ex), data(ex) {}
    Tcp::socket client, site, data;
    bool switched = false;
    bool siteDone = false;  // the site-to-client relay has ended
    // v3
    std::array<uint8_t, 32> random{}, key{};
    std::unique_ptr<Hmac> hmacSite, hmacC, hmacS;
    // v2: the digest of the site's bytes sent so far
    std::optional<std::array<uint8_t, 20>> v2Mac;
    void closeAll() {
      boost::system::error_code ec;
      client.close(ec);
      site.close(ec);
      data.close(ec);
    }
  };
  using ConnPtr = std::shared_ptr<Conn>;

  static Awaitable<Bytes> readRecord(Tcp::socket& s) {
    Bytes r(5);
    co_await boost::asio::async_read(s, boost::asio::buffer(r), boost::asio::use_awaitable);
    const std::size_t len = std::size_t(r[3]) << 8 | r[4];
    r.resize(5 + len);
    co_await boost::asio::async_read(s, boost::asio::buffer(r.data() + 5, len),
                                     boost::asio::use_awaitable);
    co_return r;
  }
  static Awaitable<void> write(Tcp::socket& s, const Bytes& b) {
    co_await boost::asio::async_write(s, boost::asio::buffer(b), boost::asio::use_awaitable);
  }
  static Bytes record(uint8_t type, std::span<const uint8_t> prefix,
                      std::span<const uint8_t> body) {
    const std::size_t len = prefix.size() + body.size();
    Bytes r = {type, 3, 3, uint8_t(len >> 8), uint8_t(len)};
    r.insert(r.end(), prefix.begin(), prefix.end());
    r.insert(r.end(), body.begin(), body.end());
    return r;
  }
  static std::array<uint8_t, 4> first4(const std::array<uint8_t, 20>& d) {
    return {d[0], d[1], d[2], d[3]};
  }

  Awaitable<void> accept() {
    for (;;) {
      auto conn = std::make_shared<Conn>(acceptor_.get_executor());
      conn->client = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(acceptor_.get_executor(), serve(conn), boost::asio::detached);
    }
  }

  Awaitable<void> connect(Tcp::socket& s, uint16_t port) {
    co_await s.async_connect(Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                             boost::asio::use_awaitable);
  }

  Awaitable<void> serve(ConnPtr c) {
    try {
      co_await connect(c->site, sitePort_);
      co_await connect(c->data, dataPort_);
      auto ex = acceptor_.get_executor();
      if (version_ == 3) {
        Bytes hello = co_await readRecord(c->client);
        co_await write(c->site, hello);
        if (!helloSigned(hello)) {
          ++handedToSite_;
          boost::asio::co_spawn(ex, rawRelay(c, c->client, c->site), boost::asio::detached);
          boost::asio::co_spawn(ex, rawRelay(c, c->site, c->client), boost::asio::detached);
          co_return;
        }
        Bytes serverHello = co_await readRecord(c->site);
        std::memcpy(c->random.data(), serverHello.data() + 5 + 6, 32);
        Bytes keyInput(password_.begin(), password_.end());
        keyInput.insert(keyInput.end(), c->random.begin(), c->random.end());
        c->key = crypto::sha256(keyInput);
        auto started = [&](const char* label) {
          auto h = std::make_unique<Hmac>(password_);
          h->update(c->random);
          h->update(crypto::asBytes(label));
          return h;
        };
        c->hmacSite = started("");
        c->hmacC = started("C");
        c->hmacS = started("S");
        co_await write(c->client, serverHello);
      }
      boost::asio::co_spawn(ex, siteToClient(c), boost::asio::detached);
      boost::asio::co_spawn(ex, clientToSite(c), boost::asio::detached);
    } catch (const std::exception&) {
      c->closeAll();
    }
  }

  // The session id's last 4 bytes against HMAC(password) over the hello with them zeroed.
  bool helloSigned(Bytes hello) const {
    constexpr std::size_t kId = 5 + 4 + 2 + 32;  // record, handshake header, version, random
    if (hello.size() < kId + 33 || hello[0] != 22 || hello[5] != 1 || hello[kId] != 32)
      return false;
    uint8_t* sig = hello.data() + kId + 1 + 28;
    uint8_t want[4];
    std::memcpy(want, sig, 4);
    std::memset(sig, 0, 4);
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha1(), password_.data(), int(password_.size()), hello.data() + 5, hello.size() - 5,
         mac, &len);
    return std::memcmp(mac, want, 4) == 0;
  }

  Awaitable<void> rawRelay(ConnPtr c, Tcp::socket& from, Tcp::socket& to) {
    std::vector<uint8_t> buf(16384);
    try {
      for (;;) {
        std::size_t n =
            co_await from.async_read_some(boost::asio::buffer(buf), boost::asio::use_awaitable);
        co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n),
                                          boost::asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    c->closeAll();
  }

  Awaitable<void> siteToClient(ConnPtr c) {
    Hmac v2Hash(password_);
    bool sawChangeCipherSpec = false;
    try {
      for (;;) {
        Bytes r = co_await readRecord(c->site);
        if (c->switched) break;  // the client has moved on: the rest of the site's bytes drop
        if (version_ == 2) v2Hash.update(r);
        if (version_ == 3 && r[0] == 23) {
          Bytes body(r.begin() + 5, r.end());
          for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= c->key[i % 32];
          c->hmacSite->update(body);
          r = record(23, first4(c->hmacSite->digest()), body);
        }
        co_await write(c->client, r);
        if (version_ == 2) c->v2Mac = v2Hash.digest();
        if (version_ == 1) {
          if (r[0] == 20) sawChangeCipherSpec = true;
          if (r[0] == 22 && sawChangeCipherSpec) break;  // the site's Finished
        }
      }
    } catch (const std::exception&) {
    }
    c->siteDone = true;
    if (!c->switched && version_ != 1) {
      c->closeAll();  // the site ended before the client switched
      co_return;
    }
    if (version_ == 1) {
      boost::asio::co_spawn(acceptor_.get_executor(), rawRelay(c, c->data, c->client),
                            boost::asio::detached);
      co_return;
    }
    co_await dataToClient(c);
  }

  Awaitable<void> clientToSite(ConnPtr c) {
    bool sawChangeCipherSpec = false;
    try {
      for (;;) {
        Bytes r = co_await readRecord(c->client);
        std::span<const uint8_t> body(r.data() + 5, r.size() - 5);
        if (version_ == 2 && r[0] == 23 && body.size() >= 8 && c->v2Mac &&
            std::memcmp(body.data(), c->v2Mac->data(), 8) == 0) {
          co_await switchTo(c, body.subspan(8));
          break;
        }
        if (version_ == 3 && r[0] == 23 && takeClientRecord(*c, body)) {
          co_await switchTo(c, body.subspan(4));
          break;
        }
        co_await write(c->site, r);
        if (version_ == 1) {
          if (r[0] == 20) sawChangeCipherSpec = true;
          if (r[0] == 22 && sawChangeCipherSpec) {  // the client's Finished
            ++switched_;
            co_await rawRelay(c, c->client, c->data);
            co_return;
          }
        }
      }
      // Switched (v2, v3): the client's records carry bytes for the data server.
      for (;;) {
        Bytes r = co_await readRecord(c->client);
        std::span<const uint8_t> body(r.data() + 5, r.size() - 5);
        if (r[0] != 23) break;
        if (version_ == 3) {
          if (!takeClientRecord(*c, body)) {
            static const Bytes kBadRecordMac = {21, 3, 3, 0, 2, 2, 20};
            co_await write(c->client, kBadRecordMac);
            break;
          }
          body = body.subspan(4);
        }
        co_await boost::asio::async_write(c->data, boost::asio::buffer(body.data(), body.size()),
                                          boost::asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    c->closeAll();
  }

  // v3: whether a client record opens with its running HMAC's 4 bytes; if so they and the
  // record's bytes go into it.
  static bool takeClientRecord(Conn& c, std::span<const uint8_t> body) {
    if (body.size() < 4) return false;
    const auto mac = c.hmacC->peek4(body.subspan(4));
    if (std::memcmp(mac.data(), body.data(), 4) != 0) return false;
    c.hmacC->update(body.subspan(4));
    c.hmacC->update(mac);
    return true;
  }

  Awaitable<void> switchTo(ConnPtr c, std::span<const uint8_t> first) {
    c->switched = true;
    ++switched_;
    boost::system::error_code ec;
    c->site.close(ec);  // ends siteToClient, which then starts dataToClient
    co_await boost::asio::async_write(c->data, boost::asio::buffer(first.data(), first.size()),
                                      boost::asio::use_awaitable);
  }

  Awaitable<void> dataToClient(ConnPtr c) {
    std::vector<uint8_t> buf(16000);
    try {
      for (;;) {
        std::size_t n =
            co_await c->data.async_read_some(boost::asio::buffer(buf), boost::asio::use_awaitable);
        std::span<const uint8_t> chunk(buf.data(), n);
        if (version_ == 3) {
          c->hmacS->update(chunk);
          const auto mac = first4(c->hmacS->digest());
          c->hmacS->update(mac);
          co_await write(c->client, record(23, mac, chunk));
        } else {
          co_await write(c->client, record(23, {}, chunk));
        }
      }
    } catch (const std::exception&) {
    }
    c->closeAll();
  }

  int version_;
  std::string password_;
  uint16_t sitePort_, dataPort_;
  Tcp::acceptor acceptor_;
  int switched_ = 0, handedToSite_ = 0;
};

}  // namespace engine::testkit
