#include "engine/exec/coro_warnings.h"
#include "engine/protocol/socks/socks_outbound.h"

#include <stdexcept>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/exec/async.h"
#include "engine/wire/socksaddr_wire.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/socks/socks_address.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::protocol::socks {

namespace asio = boost::asio;
using adapter::Task;

ClientSettings ClientSettings::fromOptions(const option::SocksOutboundOptions& o) {
  ClientSettings s;
  if (o.server.server.empty()) throw std::invalid_argument("missing server");
  s.server = adapter::Socksaddr::fromHostPort(o.server.server,
                                              o.server.serverPort ? o.server.serverPort : 1080);
  s.version = o.version.empty() ? "5" : o.version;
  if (s.version != "4" && s.version != "4a" && s.version != "5") {
    throw std::invalid_argument("version: unknown SOCKS version " + s.version);
  }
  s.username = o.username;
  s.password = o.password;
  if (o.network == "tcp") s.udp = false;
  if (o.network == "udp") s.tcp = false;
  if (s.version != "5") s.udp = false;
  return s;
}

namespace {

std::string socks5Reply(uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "reply " + std::to_string(code);
  }
}

Task<void> socks5Greeting(adapter::Stream& s, adapter::StreamReader& r, const ClientSettings& c) {
  bool auth = !c.username.empty() || !c.password.empty();
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await s.writeAll(asio::buffer(hello));
  uint8_t ver = co_await r.readByte();
  uint8_t method = co_await r.readByte();
  if (ver != 5) throw std::runtime_error("socks: server is not SOCKS5");
  if (method == 0xff) throw std::runtime_error("socks: no acceptable authentication method");
  if (method == 2) {
    if (c.username.size() > 255 || c.password.size() > 255)
      throw std::runtime_error("socks: user name or password too long");
    std::string req;
    req.push_back(1);
    req.push_back(static_cast<char>(c.username.size()));
    req += c.username;
    req.push_back(static_cast<char>(c.password.size()));
    req += c.password;
    co_await s.writeAll(asio::buffer(req));
    co_await r.readByte();
    uint8_t status = co_await r.readByte();
    if (status != 0) throw std::runtime_error("socks: authentication failed");
  } else if (method != 0) {
    throw std::runtime_error("socks: server chose unsupported method " + std::to_string(method));
  }
}

// Sends a SOCKS5 request and reads the reply's bound address.
Task<adapter::Socksaddr> socks5Request(adapter::Stream& s, adapter::StreamReader& r, uint8_t cmd,
                                       const adapter::Socksaddr& dest) {
  std::string req{5, static_cast<char>(cmd), 0};
  adapter::appendSocksaddr(req, dest);
  co_await s.writeAll(asio::buffer(req));
  uint8_t ver = co_await r.readByte();
  uint8_t rep = co_await r.readByte();
  co_await r.readByte();
  if (ver != 5) throw std::runtime_error("socks: bad reply");
  if (rep != 0) throw std::runtime_error("socks: " + socks5Reply(rep));
  co_return co_await adapter::readSocksaddr(r);
}

}  // namespace

Task<void> clientConnect(adapter::Stream& s, const ClientSettings& c,
                         const adapter::Socksaddr& dest) {
  adapter::StreamReader r(s);
  if (c.version == "5") {
    co_await socks5Greeting(s, r, c);
    co_await socks5Request(s, r, 1, dest);
  } else {
    std::string req{4, 1, static_cast<char>(dest.port >> 8), static_cast<char>(dest.port & 0xff)};
    bool byName = !dest.hasAddr();
    if (byName && c.version == "4") {
      throw std::runtime_error("socks4: a domain destination needs SOCKS4a");
    }
    if (dest.hasAddr() && !dest.addr.is_v4()) throw std::runtime_error("socks4: IPv4 only");
    if (byName) {
      req.append("\0\0\0\x01", 4);
    } else {
      auto b = dest.addr.to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), 4);
    }
    req += c.username;
    req.push_back(0);
    if (byName) {
      req += dest.domain;
      req.push_back(0);
    }
    co_await s.writeAll(asio::buffer(req));
    uint8_t reply[8];
    co_await r.readExact(reply, 8);
    if (reply[1] != 0x5a) {
      throw std::runtime_error("socks4: request rejected (" + std::to_string(reply[1]) + ")");
    }
  }
  if (r.available()) throw std::runtime_error("socks: unexpected data after reply");
}

namespace {

// Datagrams through a SOCKS5 UDP relay; the association lives as long as its control stream.
class SocksPacketConn final : public adapter::PacketConn {
 public:
  SocksPacketConn(adapter::StreamPtr control, asio::ip::udp::socket socket)
      : control_(std::move(control)), socket_(std::move(socket)) {}
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  Task<std::size_t> readFrom(asio::mutable_buffer buf, adapter::Socksaddr& from) override {
    for (;;) {
      std::size_t n = co_await socket_.async_receive(asio::buffer(scratch_), asio::use_awaitable);
      std::size_t h = parseUdpHeader(std::string_view(scratch_.data(), n), from);
      if (!h) continue;  // not a datagram of this association
      std::size_t len = std::min(buf.size(), n - h);
      std::memcpy(buf.data(), scratch_.data() + h, len);
      co_return len;
    }
  }
  Task<void> writeTo(asio::const_buffer buf, const adapter::Socksaddr& to) override {
    out_.clear();
    appendUdpHeader(out_, to);
    out_.append(static_cast<const char*>(buf.data()), buf.size());
    co_await socket_.async_send(asio::buffer(out_), asio::use_awaitable);
  }
  void close() noexcept override {
    boost::system::error_code ec;
    socket_.close(ec);
    control_->close();
  }

 private:
  adapter::StreamPtr control_;
  asio::ip::udp::socket socket_;
  std::vector<char> scratch_ = std::vector<char>(65536);
  std::string out_;
};

class SocksOutbound final : public adapter::Outbound {
 public:
  SocksOutbound(std::string tag, ClientSettings s, adapter::DialerPtr dialer,
                adapter::DnsResolver* resolver, BuildContext& ctx)
      : tag_(std::move(tag)),
        s_(std::move(s)),
        dialer_(std::move(dialer)),
        timeout_(ctx.limits.handshakeTimeout),
        resolver_(resolver) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  bool supportsTcp() const override { return s_.tcp; }
  bool supportsUdp() const override { return s_.udp; }

  Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& dest,
                                   const adapter::Metadata& m) override {
    if (!s_.tcp) throw std::runtime_error("outbound/socks[" + tag_ + "]: TCP is disabled");
    auto stream = co_await dialer_->dialTcp(s_.server, m);
    auto ex = co_await asio::this_coro::executor;
    adapter::Deadline deadline(ex, timeout_, [s = stream.get()] { s->close(); });
    try {
      co_await clientConnect(*stream, s_, dest);
    } catch (const std::exception& e) {
      if (deadline.expired()) throw std::runtime_error("socks handshake timed out");
      throw;
    }
    co_return stream;
  }

  Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&,
                                            const adapter::Metadata& m) override {
    if (!s_.udp) throw std::runtime_error("outbound/socks[" + tag_ + "]: UDP is disabled");
    auto control = co_await dialer_->dialTcp(s_.server, m);
    auto ex = co_await asio::this_coro::executor;
    adapter::Socksaddr relay;
    {
      adapter::Deadline deadline(ex, timeout_, [s = control.get()] { s->close(); });
      adapter::StreamReader r(*control);
      co_await socks5Greeting(*control, r, s_);
      adapter::Socksaddr any;
      any.addr = asio::ip::address_v4::any();
      relay = co_await socks5Request(*control, r, 3, any);
    }
    // A relay bound to the unspecified address is reached at the server's own address.
    if (!relay.hasAddr() || relay.addr.is_unspecified()) {
      auto port = relay.port;
      relay = s_.server;
      relay.port = port;
    }
    asio::ip::address addr = relay.addr;
    if (!relay.hasAddr()) {
      auto addrs = co_await resolver_->lookup(relay.domain, adapter::DomainStrategy::kAsIs);
      addr = addrs.front();
    }
    asio::ip::udp::socket sock(ex);
    sock.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
    co_await sock.async_connect(asio::ip::udp::endpoint(addr, relay.port), asio::use_awaitable);
    co_return std::make_unique<SocksPacketConn>(std::move(control), std::move(sock));
  }

 private:
  std::string tag_;
  std::string type_ = "socks";
  ClientSettings s_;
  adapter::DialerPtr dialer_;
  std::chrono::milliseconds timeout_;
  adapter::DnsResolver* resolver_;
};

}  // namespace

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  const auto* options = entry.as<option::SocksOutboundOptions>();
  if (options == nullptr)
    throw std::invalid_argument("socks: the entry holds another kind's options");
  return std::make_shared<SocksOutbound>(entry.tag, ClientSettings::fromOptions(*options),
                                         ctx.makeDialer(options->dialer),
                                         resolverFor(options->dialer, ctx), ctx);
}

const std::set<std::string, std::less<>>& usedKeys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> k{"server",   "server_port", "version",
                                         "username", "password",    "network"};
    k.insert(tcpDialerKeys().begin(), tcpDialerKeys().end());
    return k;
  }();
  return keys;
}

}  // namespace engine::protocol::socks
