// A small shadowsocks server of the stream methods, for the methods no Debian server speaks and
// for the failure cases: on loopback, TCP and UDP on one port, in a thread of its own. A request
// is an IV, then the encrypted destination in SOCKS form and the payload; the response is the
// server's IV and the encrypted answer; a datagram is IV, destination and payload under a fresh
// key stream. It relays only to 127.0.0.1 and closes a connection whose destination does not
// parse or is elsewhere (what a wrong password gives: a random address), or that does not come
// whole within a second (a random address can announce more bytes than the client sends), as a
// server times out a request it cannot read. Header-only, for tests.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/wire/socksaddr_wire.h"
#include "engine/crypto/hash.h"
#include "engine/crypto/stream_cipher.h"

namespace engine::testing {

class ShadowsocksStreamServer {
 public:
  // How a refused connection ends: a plain close, or a reset (as a close with the client's bytes
  // still unread gives).
  enum class Refusal { kClose, kReset };

  ShadowsocksStreamServer(const std::string& method, const std::string& password,
                          Refusal refusal = Refusal::kClose)
      : spec_(*crypto::streamCipherByName(method)),
        refusal_(refusal),
        key_(crypto::evpBytesToKey(password, spec_.keyLen)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        udp_(io_, {boost::asio::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port()}) {
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    boost::asio::co_spawn(io_, udpLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ShadowsocksStreamServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Connections closed because the destination did not parse or was not loopback.
  int refused() const { return refused_; }

 private:
  using Tcp = boost::asio::ip::tcp;
  using Udp = boost::asio::ip::udp;
  using Direction = crypto::StreamCipher::Direction;
  template <class T>
  using Task = boost::asio::awaitable<T>;
  static constexpr auto kUse = boost::asio::use_awaitable;

  static bool loopbackOnly(const adapter::Socksaddr& a) {
    return a.hasAddr() && a.addr == boost::asio::ip::make_address("127.0.0.1");
  }

  Task<void> acceptLoop() {
    for (;;) {
      auto s = std::make_shared<Tcp::socket>(co_await acceptor_.async_accept(kUse));
      boost::asio::co_spawn(io_, serve(s), boost::asio::detached);
    }
  }

  // Copies `from` to `to`, applying `cipher`, until `from` ends; then half-closes `to`.
  static Task<void> pump(std::shared_ptr<Tcp::socket> from, std::shared_ptr<Tcp::socket> to,
                         std::shared_ptr<crypto::StreamCipher> cipher, std::string prefix) {
    try {
      if (!prefix.empty())
        co_await boost::asio::async_write(*to, boost::asio::buffer(prefix), kUse);
      std::vector<uint8_t> buf(32768);
      for (;;) {
        std::size_t n = co_await from->async_read_some(boost::asio::buffer(buf), kUse);
        cipher->apply(std::span(buf.data(), n));
        co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n), kUse);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    to->shutdown(Tcp::socket::shutdown_send, ec);
  }

  Task<void> serve(std::shared_ptr<Tcp::socket> client) {
    try {
      std::vector<uint8_t> iv(spec_.ivLen);
      co_await boost::asio::async_read(*client, boost::asio::buffer(iv), kUse);
      auto dec = std::make_shared<crypto::StreamCipher>(spec_, key_, iv, Direction::kDecrypt);
      std::vector<uint8_t> head;
      std::optional<adapter::Socksaddr> dest;
      std::size_t used = 0;
      // What the deadline found: still reading, too late, or read in time.
      enum class Wait { kReading, kLate, kDone };
      auto wait = std::make_shared<Wait>(Wait::kReading);
      boost::asio::steady_timer deadline(io_, std::chrono::seconds(1));
      deadline.async_wait([client, wait](boost::system::error_code ec) {
        if (ec || *wait != Wait::kReading) return;
        *wait = Wait::kLate;
        client->cancel();
      });
      while (!dest) {
        uint8_t buf[512];
        boost::system::error_code ec;
        std::size_t n = co_await client->async_read_some(boost::asio::buffer(buf),
                                                         boost::asio::redirect_error(kUse, ec));
        if (ec && *wait == Wait::kLate) break;
        if (ec) throw boost::system::system_error(ec);
        dec->apply(std::span(buf, n));
        head.insert(head.end(), buf, buf + n);
        const uint8_t type = head[0];
        if (type != 1 && type != 3 && type != 4) break;
        // The payload can come in the same read as the destination, so the length limit is on
        // what is still unparsed.
        dest = adapter::parseSocksaddr(head, used);
        if (!dest && head.size() > 300) break;
      }
      if (*wait == Wait::kReading) *wait = Wait::kDone;
      deadline.cancel();
      if (!dest || !loopbackOnly(*dest)) {
        ++refused_;
        if (refusal_ == Refusal::kReset) client->set_option(Tcp::socket::linger(true, 0));
        client->close();
        co_return;
      }
      auto remote = std::make_shared<Tcp::socket>(io_);
      co_await remote->async_connect({dest->addr, dest->port}, kUse);
      std::string early(head.begin() + std::ptrdiff_t(used), head.end());
      std::vector<uint8_t> replyIv(spec_.ivLen);
      crypto::randomBytes(replyIv);
      auto enc = std::make_shared<crypto::StreamCipher>(spec_, key_, replyIv, Direction::kEncrypt);
      boost::asio::co_spawn(io_, pump(client, remote, dec, early), boost::asio::detached);
      boost::asio::co_spawn(io_,
                            pump(remote, client, enc, std::string(replyIv.begin(), replyIv.end())),
                            boost::asio::detached);
    } catch (const std::exception&) {
    }
  }

  // One datagram at a time: opened, relayed to its loopback destination, the answer sealed back.
  Task<void> udpLoop() {
    Udp::socket relay(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::vector<uint8_t> buf(65536);
    for (;;) {
      Udp::endpoint client;
      std::size_t n = co_await udp_.async_receive_from(boost::asio::buffer(buf), client, kUse);
      if (n <= spec_.ivLen) continue;
      crypto::StreamCipher(spec_, key_, std::span(buf.data(), spec_.ivLen), Direction::kDecrypt)
          .apply(std::span(buf.data() + spec_.ivLen, n - spec_.ivLen));
      std::size_t used = 0;
      auto dest =
          adapter::parseSocksaddr(std::span(buf.data() + spec_.ivLen, n - spec_.ivLen), used);
      if (!dest || !loopbackOnly(*dest)) {
        ++refused_;
        continue;
      }
      co_await relay.async_send_to(
          boost::asio::buffer(buf.data() + spec_.ivLen + used, n - spec_.ivLen - used),
          Udp::endpoint(dest->addr, dest->port), kUse);
      std::vector<uint8_t> reply(65536);
      Udp::endpoint from;
      std::size_t m = co_await relay.async_receive_from(boost::asio::buffer(reply), from, kUse);
      std::vector<uint8_t> out(spec_.ivLen);
      crypto::randomBytes(out);
      adapter::appendSocksaddr(out, adapter::Socksaddr::fromEndpoint(from));
      out.insert(out.end(), reply.begin(), reply.begin() + std::ptrdiff_t(m));
      crypto::StreamCipher(spec_, key_, std::span(out.data(), spec_.ivLen), Direction::kEncrypt)
          .apply(std::span(out).subspan(spec_.ivLen));
      co_await udp_.async_send_to(boost::asio::buffer(out), client, kUse);
    }
  }

  const crypto::StreamCipherSpec& spec_;
  Refusal refusal_;
  crypto::Bytes key_;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_;
  Udp::socket udp_;
  std::atomic<int> refused_{0};
  std::thread thread_;
};

}  // namespace engine::testing
