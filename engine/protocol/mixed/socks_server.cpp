#include "engine/exec/coro_warnings.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "engine/exec/async.h"
#include "engine/wire/socksaddr_wire.h"
#include "engine/protocol/mixed/proxy_server.h"
#include "engine/protocol/socks/socks_address.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::protocol::mixed {

namespace asio = boost::asio;
using adapter::Task;
using asio::ip::udp;

bool ServerSettings::checkUser(const std::string& user, const std::string& password) const {
  if (users.empty()) return true;
  bool ok = false;
  for (const auto& [u, p] : users) {
    // Compare in constant time so the reply time tells nothing about the password.
    bool same = u.size() == user.size() && p.size() == password.size() &&
                CRYPTO_memcmp(u.data(), user.data(), u.size()) == 0 &&
                CRYPTO_memcmp(p.data(), password.data(), p.size()) == 0;
    ok = ok || same;
  }
  return ok;
}

namespace {

// Datagrams between the SOCKS5 client and the router. Only datagrams from the client's own
// address are accepted; the first one fixes the client's port.
class AssociatePacketConn final : public adapter::PacketConn {
 public:
  AssociatePacketConn(udp::socket s, asio::ip::address client)
      : socket_(std::move(s)), client_(client) {}
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  Task<std::size_t> readFrom(asio::mutable_buffer buf, adapter::Socksaddr& to) override {
    for (;;) {
      udp::endpoint from;
      std::size_t n =
          co_await socket_.async_receive_from(asio::buffer(scratch_), from, asio::use_awaitable);
      auto a = adapter::Socksaddr::fromEndpoint(from);
      if (a.addr != client_) continue;
      if (!peerKnown_) {
        peer_ = from;
        peerKnown_ = true;
      } else if (from != peer_) {
        continue;
      }
      std::size_t h = socks::parseUdpHeader(std::string_view(scratch_.data(), n), to);
      if (!h) continue;
      std::size_t len = std::min(buf.size(), n - h);
      std::memcpy(buf.data(), scratch_.data() + h, len);
      co_return len;
    }
  }
  Task<void> writeTo(asio::const_buffer buf, const adapter::Socksaddr& from) override {
    if (!peerKnown_) co_return;
    out_.clear();
    socks::appendUdpHeader(out_, from);
    out_.append(static_cast<const char*>(buf.data()), buf.size());
    co_await socket_.async_send_to(asio::buffer(out_), peer_, asio::use_awaitable);
  }
  void close() noexcept override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  udp::socket socket_;
  asio::ip::address client_;
  udp::endpoint peer_;
  bool peerKnown_ = false;
  std::vector<char> scratch_ = std::vector<char>(65536);
  std::string out_;
};

std::string socks5Reply(uint8_t code, const adapter::Socksaddr& bound) {
  std::string r{5, static_cast<char>(code), 0};
  adapter::appendSocksaddr(r, bound);
  return r;
}

uint8_t replyCodeFor(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == asio::error::connection_refused) return 5;
    if (x.code() == asio::error::host_unreachable || x.code() == asio::error::host_not_found ||
        x.code() == asio::error::timed_out)
      return 4;
    if (x.code() == asio::error::network_unreachable) return 3;
  } catch (...) {
  }
  return 1;
}

// Reads `n` bytes of a handshake field through the reader's buffer: one read brings in whatever
// the client sent with them (its request behind the greeting, the address behind the header).
Task<void> readField(adapter::StreamReader& r, void* dst, std::size_t n) {
  co_await r.fill(n);
  r.take(asio::buffer(dst, n));
}

adapter::Socksaddr anyV4() {
  adapter::Socksaddr a;
  a.addr = asio::ip::address_v4::any();
  return a;
}

Task<std::optional<Routing>> serveSocks4(adapter::StreamPtr stream, adapter::StreamReader& r,
                                         adapter::Metadata m, const ServerSettings& settings,
                                         HandOff handOff) {
  uint8_t head[8];
  co_await readField(r, head, 8);  // VN CD DSTPORT(2) DSTIP(4)
  std::string user = co_await r.readUntil(std::string_view("\0", 1), 256);
  user.pop_back();
  uint16_t port = static_cast<uint16_t>((head[2] << 8) | head[3]);
  bool socks4a = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;
  if (socks4a) {
    std::string host = co_await r.readUntil(std::string_view("\0", 1), 256);
    host.pop_back();
    m.destination = adapter::Socksaddr::fromHostPort(host, port);
  } else {
    asio::ip::address_v4::bytes_type b{head[4], head[5], head[6], head[7]};
    m.destination.addr = asio::ip::address_v4(b);
    m.destination.port = port;
  }
  auto reject = std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);
  // SOCKS4 carries no password, so it is refused when the inbound has users.
  if (head[1] != 1 || !settings.users.empty()) {
    co_await stream->writeAll(asio::buffer(reject));
    co_return std::nullopt;
  }
  m.user = user;
  std::string rest = r.takeBuffered();
  handOff();
  auto reply = [reject](adapter::Stream& s, std::exception_ptr e) -> Task<void> {
    if (e) {
      co_await s.writeAll(asio::buffer(reject));
    } else {
      co_await s.writeAll(asio::buffer(std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8)));
    }
  };
  co_return Routing{adapter::withPrefix(std::move(rest), std::move(stream)), std::move(m),
                    std::move(reply)};
}

Task<std::optional<Routing>> serveSocks5(adapter::StreamPtr stream, adapter::StreamReader& r,
                                         adapter::Metadata m, const ServerSettings& settings,
                                         adapter::Router& router, log::Logger& logger,
                                         HandOff handOff) {
  co_await r.readByte();  // version
  uint8_t n = co_await r.readByte();
  std::string methods(n, '\0');
  co_await readField(r, methods.data(), n);
  uint8_t wanted = settings.users.empty() ? 0 : 2;
  if (methods.find(static_cast<char>(wanted)) == std::string::npos) {
    co_await stream->writeAll(asio::buffer(std::string("\x05\xff", 2)));
    co_return std::nullopt;
  }
  std::string choice{5, static_cast<char>(wanted)};
  co_await stream->writeAll(asio::buffer(choice));
  if (wanted == 2) {
    co_await r.readByte();
    uint8_t ulen = co_await r.readByte();
    std::string user(ulen, '\0');
    co_await readField(r, user.data(), ulen);
    uint8_t plen = co_await r.readByte();
    std::string pass(plen, '\0');
    co_await readField(r, pass.data(), plen);
    bool ok = settings.checkUser(user, pass);
    co_await stream->writeAll(asio::buffer(std::string(ok ? "\x01\x00" : "\x01\x01", 2)));
    if (!ok) {
      logger.warn("inbound/" + m.inboundType + "[" + m.inbound + "] " + m.source.toString() +
                  ": socks authentication failed");
      co_return std::nullopt;
    }
    m.user = user;
  }
  uint8_t req[3];
  co_await readField(r, req, 3);
  if (req[0] != 5) throw std::runtime_error("socks5: bad request version");
  adapter::Socksaddr dest;
  std::string badAddress;
  try {
    dest = co_await adapter::readSocksaddr(r);
  } catch (const std::runtime_error& e) {
    badAddress = e.what();
  }
  if (!badAddress.empty()) {
    co_await stream->writeAll(asio::buffer(socks5Reply(8, anyV4())));
    throw std::runtime_error("socks5: " + badAddress);
  }
  if (req[1] == 1) {  // CONNECT
    m.destination = dest;
    std::string rest = r.takeBuffered();
    handOff();
    auto reply = [](adapter::Stream& s, std::exception_ptr e) -> Task<void> {
      adapter::Socksaddr bound = anyV4();
      if (auto* tcp = dynamic_cast<transport::TcpStream*>(&s)) {
        boost::system::error_code ec;
        auto ep = tcp->localEndpoint(ec);
        if (!ec) bound = adapter::Socksaddr::fromEndpoint(ep);
      }
      co_await s.writeAll(asio::buffer(socks5Reply(e ? replyCodeFor(e) : 0, bound)));
    };
    co_return Routing{adapter::withPrefix(std::move(rest), std::move(stream)), std::move(m),
                      std::move(reply)};
  } else if (req[1] == 3) {  // UDP ASSOCIATE
    auto* tcp = dynamic_cast<transport::TcpStream*>(stream.get());
    if (!tcp) throw std::runtime_error("socks5: UDP needs a TCP control connection");
    auto local = tcp->socket().local_endpoint();
    udp::socket sock(stream->executor(), udp::endpoint(local.address(), 0));
    auto bound = adapter::Socksaddr::fromEndpoint(sock.local_endpoint());
    route::OwnListeners::Registration listed;
    if (settings.ownListeners)
      listed = settings.ownListeners->add(adapter::Network::kUdp, bound.addr, bound.port);
    co_await stream->writeAll(asio::buffer(socks5Reply(0, bound)));
    handOff();
    auto conn = std::make_unique<AssociatePacketConn>(std::move(sock), m.source.addr);
    auto* connRaw = conn.get();
    auto ex = co_await asio::this_coro::executor;
    adapter::Signal routed(ex);
    bool routerDone = false;
    m.network = adapter::Network::kUdp;
    m.sourceIsControlConnection = true;
    // The association ends when the control connection ends, or when the router lets go.
    asio::co_spawn(ex, router.routePacketConnection(std::move(conn), m), [&](std::exception_ptr) {
      routerDone = true;
      routed.set();
    });
    char buf[512];
    try {
      while (!routerDone) {
        std::size_t k = co_await stream->readSome(asio::buffer(buf));
        if (k == 0) break;
      }
    } catch (...) {
    }
    if (!routerDone) connRaw->close();
    stream->close();
    co_await routed.wait();
  } else {
    co_await stream->writeAll(asio::buffer(socks5Reply(7, anyV4())));
  }
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<Routing>> serveSocks(adapter::StreamPtr stream, adapter::StreamReader& reader,
                                        adapter::Metadata metadata, const ServerSettings& settings,
                                        adapter::Router& router, log::Logger& logger,
                                        HandOff handOff) {
  uint8_t version = co_await reader.peekByte();
  if (version == 4) {
    co_return co_await serveSocks4(std::move(stream), reader, std::move(metadata), settings,
                                   std::move(handOff));
  }
  if (version == 5) {
    co_return co_await serveSocks5(std::move(stream), reader, std::move(metadata), settings, router,
                                   logger, std::move(handOff));
  }
  throw std::runtime_error("not a SOCKS request");
}

}  // namespace engine::protocol::mixed
