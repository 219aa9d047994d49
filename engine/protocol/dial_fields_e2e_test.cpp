// Dialer fields end to end. "domain_resolver" (text and object forms, and the route's
// "default_domain_resolver"): an instance whose DNS section holds a server answering the test's
// names with the loopback peers and, as its final server, one answering them with an address
// nobody listens on; random payloads through the mixed inbound come back whole only when the
// named server resolved the names the outbound dialled. "udp_fragment", the TCP keep-alive
// members and "bind_address_no_port": the sockets carry them, and payloads arrive whole.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/ip/udp.hpp>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/option/codec.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/registry.h"
#include "engine/testing/box_config.h"
#include "engine/testing/random_payload.h"
#include "engine/testing/shadowsocks_stream_server.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// "named" answers the test's names with 127.0.0.1, where the peers listen; "elsewhere", the
// final server, with 127.0.0.2, where nothing does.
json dnsSection() {
  const json names = {"echo.vexlane.test", "ss.vexlane.test"};
  json named = {{"type", "hosts"}, {"tag", "named"}, {"predefined", json::object()}};
  json elsewhere = {{"type", "hosts"}, {"tag", "elsewhere"}, {"predefined", json::object()}};
  for (const auto& n : names) {
    named["predefined"][n.get<std::string>()] = "127.0.0.1";
    elsewhere["predefined"][n.get<std::string>()] = "127.0.0.2";
  }
  return {{"servers", {named, elsewhere}}, {"final", "elsewhere"}};
}

// An instance with a mixed inbound, `outbound` and `route`, and a socks client at its inbound.
class Instance {
 public:
  Instance(asio::io_context& io, const json& outbound, const json& route) {
    json document = {
        {"log", {{"disabled", true}}},
        {"dns", dnsSection()},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port_}}}},
        {"outbounds", {outbound}}};
    if (!route.is_null()) document["route"] = route;
    auto decoded = option::decodeOptions(document.dump());
    if (!decoded) throw std::runtime_error(decoded.error().path + ": " + decoded.error().message);
    box_ = Box::create(*decoded, {});
    box_->start();
    ctx_.executor = io.get_executor();
    ctx_.registry = &builtinRegistry();
    installDialers(ctx_);
    const json socks = {
        {"type", "socks"}, {"tag", "client"}, {"server", "127.0.0.1"}, {"server_port", port_}};
    client_ = ctx_.registry->outbound("socks")->factory(engine::testing::outboundFrom(socks), ctx_);
  }
  ~Instance() { box_->close(); }
  adapter::Outbound& client() { return *client_; }

 private:
  uint16_t port_ = base::testing::freePort();
  std::shared_ptr<Box> box_;
  BuildContext ctx_;
  std::shared_ptr<adapter::Outbound> client_;
};

TEST(DomainResolver, TheNamedServerResolvesWhatTheOutboundDials) {
  asio::io_context io;
  const uint16_t echo = engine::testkit::startTcpEcho(io);
  engine::testing::ShadowsocksStreamServer ss("aes-256-cfb", "resolver-pw");
  const json direct = {{"type", "direct"}, {"tag", "out"}};
  const json shadowsocks = {{"type", "shadowsocks"},       {"tag", "out"},
                            {"server", "ss.vexlane.test"}, {"server_port", ss.port()},
                            {"method", "aes-256-cfb"},     {"password", "resolver-pw"}};
  const auto with = [](json entry, const char* key, json value) {
    entry[key] = std::move(value);
    return entry;
  };
  const struct Row {
    const char* name;
    json outbound;
    json route;
    bool arrives;
  } rows[] = {
      {"direct, resolved by the final server", direct, nullptr, false},
      {"direct, text form", with(direct, "domain_resolver", "named"), nullptr, true},
      {"direct, object form with a strategy",
       with(direct, "domain_resolver", {{"server", "named"}, {"strategy", "ipv4_only"}}), nullptr,
       true},
      {"direct, the route's default", direct, {{"default_domain_resolver", "named"}}, true},
      {"direct, its own server before the route's default",
       with(direct, "domain_resolver", "elsewhere"),
       {{"default_domain_resolver", "named"}},
       false},
      {"shadowsocks server, resolved by the final server", shadowsocks, nullptr, false},
      {"shadowsocks server, text form", with(shadowsocks, "domain_resolver", "named"), nullptr,
       true},
      {"shadowsocks server, the route's default",
       shadowsocks,
       {{"default_domain_resolver", {{"server", "named"}}}},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Instance instance(io, row.outbound, row.route);
    const std::string payload = engine::testing::randomBytes(200000);
    // The direct outbound dials the destination's name; the shadowsocks server (which relays to
    // 127.0.0.1 only) gets the address, its own name being what the outbound resolves.
    const auto dest = row.outbound["type"] == "direct"
                          ? adapter::Socksaddr::fromHostPort("echo.vexlane.test", echo)
                          : engine::testkit::loopback(echo);
    std::string back;
    try {
      back = engine::testkit::tcpEchoThrough(io, instance.client(), dest, payload);
    } catch (const std::exception&) {
      back.clear();  // the dial failed: nothing came back
    }
    EXPECT_EQ(engine::testing::sha256(back) == engine::testing::sha256(payload), row.arrives)
        << back.size() << " bytes came back";
  }
}

// The members of "domain_resolver" that tune the lookups (cache, TTL, client subnet) build, on an
// outbound and on a DNS server alike (their effect: DnsRouter.DomainResolverTuning...); a client
// subnet that is no prefix is refused naming it.
TEST(DomainResolver, TheTuningMembersBuild) {
  const struct Row {
    const char* key;
    json value;
    std::string error;
  } rows[] = {
      {"disable_cache", true, ""},
      {"rewrite_ttl", 60, ""},
      {"client_subnet", "10.0.0.0/24", ""},
      {"client_subnet", "10.0.0.0/40", "client_subnet"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    for (const bool onServer : {false, true}) {
      json dns = dnsSection();
      json resolver = {{"server", "named"}, {row.key, row.value}};
      json outbound = {{"type", "direct"}, {"tag", "out"}};
      if (onServer) {
        dns["servers"].push_back({{"type", "udp"},
                                  {"tag", "far"},
                                  {"server", "far.vexlane.test"},
                                  {"domain_resolver", resolver}});
      } else {
        outbound["domain_resolver"] = resolver;
      }
      // An outbound the engine cannot build is left out: routing to it makes that refuse the
      // start.
      json document = {{"log", {{"disabled", true}}},
                       {"dns", dns},
                       {"outbounds", {outbound}},
                       {"route", {{"final", "out"}}}};
      auto decoded = option::decodeOptions(document.dump());
      ASSERT_TRUE(decoded) << decoded.error().message;
      std::string error;
      try {
        Box::create(*decoded, {})->close();
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (row.error.empty()) {
        EXPECT_EQ(error, "") << (onServer ? "server" : "outbound");
      } else {
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
      }
    }
  }
}

// "udp_fragment" lets the kernel fragment the dialer's datagrams. A datagram near the largest
// size goes through either way.
TEST(UdpFragment, SetsTheSocketsFragmentationAndCarriesLargeDatagrams) {
  asio::io_context io;
  const uint16_t echo = engine::testkit::startUdpEcho(io);
  for (bool fragment : {false, true}) {
    SCOPED_TRACE(fragment ? "udp_fragment" : "default");
    BuildContext ctx;
    ctx.executor = io.get_executor();
    ctx.registry = &builtinRegistry();
    installDialers(ctx);
    option::DialerOptions options;
    options.udpFragment = fragment;
    auto dialer = ctx.makeDialer(options);
    const auto dest = engine::testkit::loopback(echo);
    const std::string datagram = engine::testing::randomBytes(60000);
    auto [back, mode] =
        engine::testkit::runTask(io, [&]() -> asio::awaitable<std::pair<std::string, int>> {
          adapter::Metadata md;
          md.network = adapter::Network::kUdp;
          auto conn = co_await dialer->listenPacket(dest, md);
          int value = -1;
          socklen_t len = sizeof value;
          ::getsockopt(conn->udpSocket()->native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value,
                       &len);
          co_await conn->writeTo(asio::buffer(datagram), dest);
          std::string got(65536, '\0');
          adapter::Socksaddr from;
          got.resize(co_await conn->readFrom(asio::buffer(got), from));
          conn->close();
          co_return std::pair{got, value};
        }());
    EXPECT_EQ(engine::testing::sha256(back), engine::testing::sha256(datagram));
    // Without the member the machine's own setting stays, whatever it is.
    if (fragment) {
      EXPECT_EQ(mode, IP_PMTUDISC_DONT);
    }
  }
}

// The socket options the TCP members set, read back from the connected socket.
TEST(TcpDialFields, SetKeepAliveAndSourcePortReservation) {
  asio::io_context io;
  const uint16_t echo = engine::testkit::startTcpEcho(io);
  const auto readOption = [](asio::ip::tcp::socket& s, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(s.native_handle(), level, name, &value, &len);
    return value;
  };
  struct Want {
    int level, name, value;
  };
  const struct Row {
    const char* name;
    json fields;
    std::vector<Want> want;
  } rows[] = {
      {"keep-alive times",
       {{"tcp_keep_alive", "1m"}, {"tcp_keep_alive_interval", "15s"}},
       {{SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, 60},
        {IPPROTO_TCP, TCP_KEEPINTVL, 15}}},
      {"keep-alive below a second",
       {{"tcp_keep_alive", "500ms"}},
       {{SOL_SOCKET, SO_KEEPALIVE, 1}, {IPPROTO_TCP, TCP_KEEPIDLE, 1}}},
      {"keep-alive off", {{"disable_tcp_keep_alive", true}}, {{SOL_SOCKET, SO_KEEPALIVE, 0}}},
      {"source address without a reserved port",
       {{"inet4_bind_address", "127.0.0.1"}, {"bind_address_no_port", true}},
       {{IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BuildContext ctx;
    ctx.executor = io.get_executor();
    ctx.registry = &builtinRegistry();
    installDialers(ctx);
    json entry = {{"type", "direct"}, {"tag", "out"}};
    entry.update(row.fields);
    auto out = engine::testing::outboundFrom(entry);
    auto dialer = ctx.makeDialer(out.as<option::DirectOutboundOptions>()->dialer);
    const std::string payload = engine::testing::randomBytes(100000);
    std::vector<int> got;
    const std::string back = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      adapter::Metadata md;
      auto stream = co_await dialer->dialTcp(engine::testkit::loopback(echo), md);
      auto* tcp = dynamic_cast<transport::TcpStream*>(stream.get());
      if (tcp != nullptr)
        for (const auto& w : row.want) got.push_back(readOption(tcp->socket(), w.level, w.name));
      co_return co_await engine::testkit::echoThrough(*stream, payload);
    }());
    EXPECT_EQ(engine::testing::sha256(back), engine::testing::sha256(payload));
    ASSERT_EQ(got.size(), row.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], row.want[i].value) << i;
  }
}

}  // namespace
}  // namespace engine::protocol
