// The 2022 methods against a minimal server written here from the published protocol
// description (the Debian server does not speak them).
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstring>

#include "engine/wire/socksaddr_wire.h"
#include "engine/crypto/aead.h"
#include "engine/crypto/blake3.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/shadowsocks/shadowsocks_outbound.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::shadowsocks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using crypto::Aead;
using crypto::AeadKind;
using crypto::Bytes;

constexpr uint64_t kNow = 1'700'000'000;

struct ServerBehaviour {
  bool wrongRequestSalt = false;
  uint64_t timestamp = kNow;
};

Bytes subkey(const Bytes& psk, std::span<const uint8_t> salt) {
  Bytes material = psk;
  material.insert(material.end(), salt.begin(), salt.end());
  auto k = crypto::blake3DeriveKey("shadowsocks 2022 session subkey", material);
  return Bytes(k.begin(), k.begin() + psk.size());
}

struct Sealer {
  Aead aead;
  Bytes nonce = Bytes(12, 0);
  Bytes seal(std::span<const uint8_t> plain) {
    Bytes out(plain.size() + 16);
    aead.seal(nonce, plain, out.data());
    crypto::incrementNonceLe(nonce);
    return out;
  }
  Bytes open(Bytes sealed) {
    Bytes out(sealed.size() - 16);
    if (!aead.open(nonce, sealed, out.data())) throw std::runtime_error("server: bad chunk");
    crypto::incrementNonceLe(nonce);
    return out;
  }
};

// Accepts one connection, checks the request header, then echoes every chunk back.
asio::awaitable<void> tcpServer(tcp::acceptor& acceptor, AeadKind kind, Bytes psk,
                                ServerBehaviour behaviour, std::string& seenTarget) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  auto readN = [&](std::size_t n) -> asio::awaitable<Bytes> {
    Bytes b(n);
    co_await asio::async_read(s, asio::buffer(b), asio::use_awaitable);
    co_return b;
  };
  Bytes salt = co_await readN(psk.size());
  Sealer in{Aead(kind, subkey(psk, salt))};
  Bytes fixed = in.open(co_await readN(11 + 16));
  EXPECT_EQ(fixed[0], 0);  // client stream
  std::size_t varLen = std::size_t(fixed[9]) << 8 | fixed[10];
  Bytes var = in.open(co_await readN(varLen + 16));
  std::size_t used = 0;
  auto target = adapter::parseSocksaddr(var, used);
  EXPECT_TRUE(target.has_value());
  if (target) seenTarget = target->toString();
  std::size_t padding = std::size_t(var[used]) << 8 | var[used + 1];
  EXPECT_TRUE(padding > 0 || var.size() > used + 2) << "neither padding nor payload";
  EXPECT_LE(padding, 900u);

  Bytes replySalt(psk.size());
  crypto::randomBytes(replySalt);
  Sealer out{Aead(kind, subkey(psk, replySalt))};
  bool first = true;
  for (;;) {
    Bytes lenChunk(18);
    boost::system::error_code ec;
    co_await asio::async_read(s, asio::buffer(lenChunk),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    Bytes len = in.open(lenChunk);
    Bytes payload = in.open(co_await readN((std::size_t(len[0]) << 8 | len[1]) + 16));
    Bytes wire;
    if (first) {
      wire = replySalt;
      Bytes header = {1};
      putU64(header, behaviour.timestamp);
      Bytes echoedSalt = salt;
      if (behaviour.wrongRequestSalt) echoedSalt[0] ^= 1;
      header.insert(header.end(), echoedSalt.begin(), echoedSalt.end());
      header.push_back(uint8_t(payload.size() >> 8));
      header.push_back(uint8_t(payload.size()));
      auto h = out.seal(header);
      wire.insert(wire.end(), h.begin(), h.end());
      first = false;
    } else {
      uint8_t l[2] = {uint8_t(payload.size() >> 8), uint8_t(payload.size())};
      auto c = out.seal(l);
      wire.insert(wire.end(), c.begin(), c.end());
    }
    auto p = out.seal(payload);
    wire.insert(wire.end(), p.begin(), p.end());
    co_await asio::async_write(s, asio::buffer(wire), asio::use_awaitable);
  }
  s.shutdown(tcp::socket::shutdown_send);
}

struct Method2022 {
  const char* name;
  AeadKind kind;
  std::size_t keyLen;
};

class Ss2022 : public ::testing::TestWithParam<Method2022> {
 protected:
  Bytes psk = Bytes(GetParam().keyLen);
  std::string password;
  void SetUp() override {
    for (std::size_t i = 0; i < psk.size(); ++i) psk[i] = uint8_t(i * 7 + 3);
    std::string b64(sodium_base64_ENCODED_LEN(psk.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), psk.data(), psk.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    password = b64.c_str();
  }
  std::unique_ptr<ShadowsocksOutbound> outbound(uint16_t port, uint64_t now = kNow) {
    ShadowsocksSettings s;
    s.server = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
    s.method = GetParam().name;
    s.password = password;
    return std::make_unique<ShadowsocksOutbound>(
        "ss", s, std::make_shared<transport::PlainDialer>(), [now] { return now; });
  }
  // Runs one TCP exchange against the in-test server and returns what came back (or throws).
  std::string exchange(ServerBehaviour behaviour, const std::string& payload,
                       std::string& seenTarget, uint64_t clientNow = kNow) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto out = outbound(acceptor.local_endpoint().port(), clientNow);
    asio::co_spawn(io, tcpServer(acceptor, GetParam().kind, psk, behaviour, seenTarget),
                   asio::detached);
    return engine::testkit::tcpEchoThrough(
        io, *out, adapter::Socksaddr::fromHostPort("example.org", 443), payload);
  }
};

TEST_P(Ss2022, TcpRoundTripThroughServerWrittenFromTheProtocol) {
  std::string seen;
  std::string payload = engine::testkit::randomText(200000, 3);  // several 0xFFFF chunks
  EXPECT_TRUE(exchange({}, payload, seen) == payload);
  EXPECT_EQ(seen, "example.org:443");
}

TEST_P(Ss2022, RejectsResponsesThatDoNotAnswerTheRequestOrAreStale) {
  std::string seen;
  ServerBehaviour wrongSalt;
  wrongSalt.wrongRequestSalt = true;
  EXPECT_THROW(
      try { exchange(wrongSalt, "ping", seen); } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not answer this request"), std::string::npos);
        throw;
      },
      std::runtime_error);
  ServerBehaviour stale;
  stale.timestamp = kNow - 31;
  EXPECT_THROW(
      try { exchange(stale, "ping", seen); } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("too old"), std::string::npos);
        throw;
      },
      std::runtime_error);
  ServerBehaviour edge;
  edge.timestamp = kNow + 30;  // inside the 30 s window
  EXPECT_EQ(exchange(edge, "ping", seen), "ping");
}

// One UDP request and its answer, with the server side built from the packet layout.
TEST_P(Ss2022, UdpSessionPacketsBothWays) {
  const bool chacha = GetParam().kind == AeadKind::kChaCha20Poly1305;
  asio::io_context io;
  udp::socket server(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto out = outbound(server.local_endpoint().port());
  auto target = adapter::Socksaddr::fromHostPort("10.1.2.3", 53);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Bytes buf(65536);
        udp::endpoint client;
        std::size_t n =
            co_await server.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
        buf.resize(n);
        Bytes body, sessionId;
        if (chacha) {
          Aead x(AeadKind::kXChaCha20Poly1305, psk);
          Bytes plain(n - 24 - 16);
          EXPECT_TRUE(x.open(std::span(buf).first(24), std::span(buf).subspan(24), plain.data()));
          sessionId.assign(plain.begin(), plain.begin() + 8);
          EXPECT_EQ(plain[15], 0) << "first packet id is 0";
          body.assign(plain.begin() + 16, plain.end());
        } else {
          uint8_t header[16];
          crypto::aesDecryptBlock(psk, buf.data(), header);
          sessionId.assign(header, header + 8);
          EXPECT_EQ(header[15], 0) << "first packet id is 0";
          Aead a(GetParam().kind, subkey(psk, sessionId));
          body.resize(n - 16 - 16);
          EXPECT_TRUE(a.open(std::span(header + 4, 12), std::span(buf).subspan(16), body.data()));
        }
        EXPECT_EQ(body[0], 0);  // client packet
        std::size_t padding = std::size_t(body[9]) << 8 | body[10];
        std::size_t used = 0;
        auto dest = adapter::parseSocksaddr(std::span(body).subspan(11 + padding), used);
        EXPECT_TRUE(dest && *dest == target);
        std::string payload(body.begin() + 11 + padding + used, body.end());
        EXPECT_EQ(payload, "query");

        // Reply: server session 0x55.., packet 0, type 1, time, client session, no padding, source.
        Bytes serverSession(8, 0x55);
        Bytes reply = {1};
        putU64(reply, kNow);
        reply.insert(reply.end(), sessionId.begin(), sessionId.end());
        reply.push_back(0);
        reply.push_back(0);
        adapter::appendSocksaddr(reply, target);
        std::string answer = "answer";
        reply.insert(reply.end(), answer.begin(), answer.end());
        Bytes wire;
        if (chacha) {
          Bytes plain = serverSession;
          putU64(plain, 0);
          plain.insert(plain.end(), reply.begin(), reply.end());
          wire.resize(24);
          crypto::randomBytes(wire);
          Bytes nonce = wire;
          wire.resize(24 + plain.size() + 16);
          Aead(AeadKind::kXChaCha20Poly1305, psk).seal(nonce, plain, wire.data() + 24);
        } else {
          Bytes header = serverSession;
          putU64(header, 0);
          wire.resize(16 + reply.size() + 16);
          Aead(GetParam().kind, subkey(psk, serverSession))
              .seal(std::span(header).subspan(4, 12), reply, wire.data() + 16);
          crypto::aesEncryptBlock(psk, header.data(), wire.data());
        }
        Bytes garbage(40, 0x11);  // must be dropped, not delivered
        co_await server.async_send_to(asio::buffer(garbage), client, asio::use_awaitable);
        co_await server.async_send_to(asio::buffer(wire), client, asio::use_awaitable);
      },
      asio::detached);

  auto [got, from] = engine::testkit::udpEchoThrough(io, *out, target, "query");
  EXPECT_EQ(got, "answer");
  EXPECT_EQ(from, target);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Ss2022,
    ::testing::Values(Method2022{"2022-blake3-aes-128-gcm", AeadKind::kAes128Gcm, 16},
                      Method2022{"2022-blake3-aes-256-gcm", AeadKind::kAes256Gcm, 32},
                      Method2022{"2022-blake3-chacha20-poly1305", AeadKind::kChaCha20Poly1305, 32}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& c : n)
        if (c == '-') c = '_';
      return "m" + n;
    });

}  // namespace
}  // namespace engine::protocol::shadowsocks
