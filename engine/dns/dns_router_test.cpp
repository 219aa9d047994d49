// The DNS side against real peers on loopback: dnsmasq as the udp/tcp upstream, a DNS-over-HTTPS
// endpoint written here, dig against the dns-in inbound (routed by hijack-dns), and the router's
// fake-IP and rule-set decisions.
#include "engine/exec/coro_warnings.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/peers.h"
#include "engine/dns/client_subnet.h"
#include "engine/dns/dns_router.h"
#include "engine/testing/box_config.h"
#include "engine/protocol/block/block_outbound.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/direct/direct_inbound.h"
#include "engine/protocol/direct/direct_outbound.h"
#include "engine/route/router.h"
#include "engine/route/ruleset_store.h"
#include "engine/testing/box_config.h"
#include "engine/route/sniff.h"
#include "engine/testing/dropping_udp_peer.h"
#include "engine/testing/manual_clock.h"
#include "engine/transport/testing/h2_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::dns {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using nlohmann::json;

using base::testing::freePort;

// The standard output of a command line the test builds itself.
std::string runCommand(const std::string& cmd) { return base::testing::run(cmd).out; }

class Dnsmasq {
 public:
  // Started with posix_spawn, not fork(): this process has threads of the tests before.
  Dnsmasq()
      : port(freePort()),
        proc_(std::make_unique<base::testing::Process>(std::vector<std::string>{
            "/usr/sbin/dnsmasq", "--no-daemon", "--port=" + std::to_string(port),
            "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
            "--local-ttl=300", "--address=/example.test/127.0.0.9",
            "--address=/other.test/127.0.0.8", "-C", "/dev/null", "--pid-file=", "--user="})) {
    // Ready when it answers over TCP (or gone); a loaded machine may take seconds to start it.
    base::testing::waitFor([&] { return base::testing::canConnect(port) || !proc_->running(); },
                           std::chrono::seconds(60));
  }
  void stop() { proc_.reset(); }
  uint16_t port;

 private:
  std::unique_ptr<base::testing::Process> proc_;
};

bool haveDnsmasq() { return access("/usr/sbin/dnsmasq", X_OK) == 0; }

// The instance pieces the DNS side plugs into, on a real I/O thread.
struct Harness {
  Harness() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {
    system = std::make_unique<protocol::SystemResolver>(io.get_executor());
    ctx.executor = io.get_executor();
    ctx.logger = &logger;
    ctx.resolver = system.get();
    ctx.registry = &protocol::builtinRegistry();
    ctx.findOutbound = [this](const std::string& tag) -> std::shared_ptr<adapter::Outbound> {
      for (auto& o : outbounds)
        if (o->tag() == tag) return o;
      return nullptr;
    };
    protocol::installDialers(ctx);
  }
  ~Harness() {
    for (auto& i : inbounds) i->close();
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  // `cacheClock`: the time of the answer cache too (the steady clock without one).
  std::unique_ptr<DnsRouter> dns(const json& section,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(3),
                                 const adapter::Clock* timers = nullptr,
                                 const adapter::Clock* cacheClock = nullptr) {
    DnsRouterDeps d;
    d.timers = timers;
    if (cacheClock) d.clock = [cacheClock] { return cacheClock->now(); };
    d.executor = io.get_executor();
    d.makeDialer = ctx.makeDialer;
    d.system = system.get();
    d.ruleSets = ruleSets;
    d.timeout = timeout;
    return std::make_unique<DnsRouter>(engine::testing::dnsFrom(section), d);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  log::Logger logger;
  std::unique_ptr<protocol::SystemResolver> system;
  protocol::BuildContext ctx;
  std::vector<std::shared_ptr<adapter::Outbound>> outbounds;
  std::vector<std::shared_ptr<adapter::Inbound>> inbounds;
  const route::RuleSetLookup* ruleSets = nullptr;
};

std::vector<std::string> lookupText(Harness& h, DnsRouter& r, const std::string& name,
                                    adapter::DomainStrategy s = adapter::DomainStrategy::kAsIs) {
  std::vector<std::string> out;
  for (auto& a : h.run(r.lookup(name, s))) out.push_back(a.to_string());
  return out;
}

TEST(DnsRouter, UdpAndTcpUpstreamsWithCache) {
  if (!haveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  Dnsmasq up;
  Harness h;
  for (const char* type : {"udp", "tcp"}) {
    auto r = h.dns(
        {{"servers",
          {{{"type", type}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", up.port}}}}});
    EXPECT_EQ(lookupText(h, *r, "example.test"), std::vector<std::string>{"127.0.0.9"}) << type;
    EXPECT_EQ(lookupText(h, *r, "a.other.test", adapter::DomainStrategy::kIpv4Only),
              std::vector<std::string>{"127.0.0.8"});
  }
  // The address form, with the shared cache: answers survive the upstream going away.
  auto cached = h.dns(
      {{"servers", {{{"tag", "up"}, {"address", "udp://127.0.0.1:" + std::to_string(up.port)}}}}});
  auto uncached = h.dns(
      {{"disable_cache", true},
       {"servers", {{{"tag", "up"}, {"address", "tcp://127.0.0.1:" + std::to_string(up.port)}}}}},
      std::chrono::milliseconds(300));
  EXPECT_EQ(lookupText(h, *cached, "example.test", adapter::DomainStrategy::kIpv4Only).size(), 1u);
  EXPECT_EQ(lookupText(h, *uncached, "example.test", adapter::DomainStrategy::kIpv4Only).size(),
            1u);
  up.stop();
  EXPECT_EQ(lookupText(h, *cached, "example.test", adapter::DomainStrategy::kIpv4Only),
            std::vector<std::string>{"127.0.0.9"});
  EXPECT_THROW(lookupText(h, *uncached, "example.test", adapter::DomainStrategy::kIpv4Only),
               boost::system::system_error);
}

TEST(DnsRouter, ServersThatNeverAnswerTimeOut) {
  Harness h;
  asio::io_context io;
  udp::socket silentUdp(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor silentTcp(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (auto [type, port] : {std::pair{"udp", silentUdp.local_endpoint().port()},
                            std::pair{"tcp", silentTcp.local_endpoint().port()}}) {
    auto r = h.dns(
        {{"servers",
          {{{"type", type}, {"tag", "dead"}, {"server", "127.0.0.1"}, {"server_port", port}}}}},
        std::chrono::milliseconds(150));
    auto q = makeQuery("example.test", rr::kA);
    try {
      h.run(r->exchange(q, {}));
      ADD_FAILURE() << type << ": expected a time-out";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("dead"), std::string::npos) << e.what();
    }
    // A client query still gets an answer: SERVFAIL.
    auto wire = h.run(r->exchangeWire(serializeMessage(q), {}));
    ASSERT_TRUE(wire);
    EXPECT_EQ(parseMessage(*wire)->rcode, rcode::kServFail);
  }
}

TEST(DnsRouter, RulesActionsAndStrategies) {
  Harness h;
  auto r = h.dns({
      {"servers", json::array({
                      {{"tag", "refuse"}, {"address", "rcode://refused"}},
                      {{"tag", "nx"}, {"address", "rcode://name_error"}},
                      {{"type", "hosts"},
                       {"tag", "hosts"},
                       {"predefined", {{"h.test", json::array({"127.0.0.5", "::5"})}}}},
                      {{"type", "fakeip"},
                       {"tag", "fake"},
                       {"inet4_range", "198.18.0.0/15"},
                       {"inet6_range", "fc00::/18"}},
                  })},
      {"rules", json::array({
                    {{"domain_suffix", "blocked.test"}, {"action", "reject"}},
                    {{"domain", "dropped.test"}, {"action", "reject"}, {"method", "drop"}},
                    {{"domain", "fixed.test"},
                     {"action", "predefined"},
                     {"answer", "fixed.test. 60 IN A 10.1.1.1"}},
                    {{"domain_keyword", "fake"}, {"server", "fake"}},
                    {{"domain_suffix", "h.test"},
                     {"query_type", "AAAA"},
                     {"action", "route"},
                     {"server", "hosts"},
                     {"rewrite_ttl", 7}},
                    {{"domain_suffix", "h.test"}, {"server", "hosts"}, {"strategy", "ipv6_only"}},
                    {{"type", "logical"},
                     {"mode", "or"},
                     {"rules", json::array({{{"domain", "n1.test"}}, {{"domain", "n2.test"}}})},
                     {"server", "nx"}},
                })},
      {"final", "refuse"},
  });
  auto ask = [&](const std::string& name, uint16_t type) {
    return h.run(r->exchange(makeQuery(name, type), {}));
  };
  EXPECT_EQ(ask("x.blocked.test", rr::kA)->rcode, rcode::kRefused);
  EXPECT_FALSE(ask("dropped.test", rr::kA).has_value());
  auto fixed = ask("fixed.test", rr::kA);
  ASSERT_EQ(fixed->addresses().size(), 1u);
  EXPECT_EQ(fixed->addresses()[0].to_string(), "10.1.1.1");
  EXPECT_EQ(fixed->answers[0].ttl, 60u);
  auto v6 = ask("h.test", rr::kAaaa);
  ASSERT_EQ(v6->addresses().size(), 1u);
  EXPECT_EQ(v6->answers[0].ttl, 7u);
  EXPECT_TRUE(ask("h.test", rr::kA)->answers.empty());  // ipv6_only leaves A out
  EXPECT_EQ(ask("n2.test", rr::kA)->rcode, rcode::kNxDomain);
  EXPECT_EQ(ask("final.test", rr::kA)->rcode, rcode::kRefused);
  // Fake IP: stable per domain, mapped back to it.
  auto f1 = ask("one.fake.test", rr::kA)->addresses(),
       f2 = ask("two.fake.test", rr::kA)->addresses();
  ASSERT_EQ(f1.size(), 1u);
  ASSERT_EQ(f2.size(), 1u);
  EXPECT_NE(f1[0], f2[0]);
  EXPECT_EQ(ask("one.fake.test", rr::kA)->addresses(), f1);
  EXPECT_EQ(r->fakeIpDomain(f1[0]), "one.fake.test");
  auto f6 = ask("one.fake.test", rr::kAaaa)->addresses();
  ASSERT_EQ(f6.size(), 1u);
  EXPECT_EQ(r->fakeIpDomain(f6[0]), "one.fake.test");
  EXPECT_FALSE(r->fakeIpDomain(asio::ip::make_address("1.2.3.4")));
  // Malformed queries get FORMERR (or nothing when not even a header is there).
  EXPECT_EQ(
      parseMessage(*h.run(r->exchangeWire(
                       std::string("\x12\x34\x01\x00\x00\x05\x00\x00\x00\x00\x00\x00", 12), {})))
          ->rcode,
      rcode::kFormErr);
  EXPECT_FALSE(h.run(r->exchangeWire("xx", {})));
}

TEST(DnsRouter, ConfigurationErrorsAreClear) {
  Harness h;
  struct Case {
    json dns;
    const char* want;
  } cases[] = {
      {{{"servers", {{{"type", "dhcp"}, {"tag", "d"}}}}}, "dhcp is not supported"},
      {{{"servers", {{{"tag", "d"}, {"address", "dhcp://auto"}}}}}, "dhcp is not supported"},
      {{{"servers", {{{"tag", "r"}, {"address", "rcode://bogus"}}}}}, "dns.servers[0].address"},
      {{{"servers", {{{"type", "fakeip"}, {"tag", "f"}, {"inet4_range", "198.18.0.0"}}}}},
       "prefix"},
      {{{"servers", {{{"tag", "a"}, {"address", "local"}}}},
        {"rules", {{{"domain", "x"}, {"server", "nope"}}}}},
       "dns.rules[0].server: unknown server nope"},
      {{{"servers", {{{"tag", "a"}, {"address", "local"}}}}, {"final", "zz"}}, "dns.final"},
      // utls runs on the own TLS 1.3 client, which speaks no older version; QUIC runs neither.
      {{{"servers",
         {{{"type", "tls"},
           {"tag", "t"},
           {"server", "127.0.0.1"},
           {"tls", {{"max_version", "1.2"}, {"utls", {{"enabled", true}}}}}}}}},
       "dns.servers[0].tls max_version 1.2 does not fit utls, reality or ech"},
      {{{"servers",
         {{{"type", "https"},
           {"tag", "t"},
           {"server", "127.0.0.1"},
           {"tls", {{"utls", {{"enabled", true}, {"fingerprint", "netscape"}}}}}}}}},
       "utls fingerprint \"netscape\" is not known"},
      {{{"servers",
         {{{"type", "quic"},
           {"tag", "q"},
           {"server", "127.0.0.1"},
           {"tls", {{"utls", {{"enabled", true}}}}}}}}},
       "dns.servers[0].tls.utls is not supported over QUIC"},
      {{{"servers",
         {{{"type", "h3"},
           {"tag", "q"},
           {"server", "127.0.0.1"},
           {"tls", {{"reality", {{"enabled", true}, {"public_key", "x"}}}}}}}}},
       "dns.servers[0].tls.reality is not supported over QUIC"},
      {{{"servers",
         {{{"type", "quic"},
           {"tag", "q"},
           {"server", "127.0.0.1"},
           {"tls", {{"ech", {{"enabled", true}, {"config_path", "/nonexistent"}}}}}}}}},
       "dns.servers[0].tls.ech is not supported over QUIC"},
      // The rules are judged in order, on the query alone: none races, none looks at an answer.
      {{{"servers", {{{"tag", "a"}, {"address", "local"}}}},
        {"rules", {{{"domain", "x"}, {"server", "a"}, {"race", true}}}}},
       "not supported: dns.rules[0].race"},
      {{{"servers", {{{"tag", "a"}, {"address", "local"}}}},
        {"rules", {{{"domain", "x"}, {"server", "a"}, {"speculative", true}}}}},
       "not supported: dns.rules[0].speculative"},
      {{{"servers", {{{"tag", "a"}, {"address", "local"}}}},
        {"rules", {{{"domain", "x"}, {"server", "a"}, {"match_response", true}}}}},
       "not supported: dns.rules[0].match_response"},
      {{{"servers", {{{"tag", "a"}, {"address", "local"}}}},
        {"rules", {{{"domain", "x"}, {"server", "a"}, {"remove_client_subnet", true}}}}},
       "not supported: dns.rules[0].remove_client_subnet"},
  };
  for (const auto& c : cases) {
    try {
      h.dns(c.dns);
      ADD_FAILURE() << "accepted: " << c.dns.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
}

// A TLS endpoint on loopback with a certificate made for the test and an I/O thread of its own;
// serve() runs for each accepted connection once start() is called. Subclasses call stop()
// first thing in their destructors, before the state their connections use goes.
class TlsTestEndpoint {
 public:
  uint16_t port;
  std::atomic<int> accepted{0};

 protected:
  using TlsSocket = asio::ssl::stream<tcp::socket>;
  explicit TlsTestEndpoint(const engine::testkit::TestCertificate& made)
      : ctx_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain_file(made.certPath);
    ctx_.use_private_key_file(made.keyPath, asio::ssl::context::pem);
    port = acceptor_.local_endpoint().port();
  }
  virtual ~TlsTestEndpoint() = default;
  virtual asio::awaitable<void> serve(std::shared_ptr<TlsSocket> tls) = 0;
  // The TLS handshake picks `alpn` when the client offers it.
  void pickAlpn(std::string alpn) {
    alpn_ = std::move(alpn);
    SSL_CTX_set_alpn_select_cb(
        ctx_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void* arg) {
          const std::string& want = *static_cast<const std::string*>(arg);
          for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
              *out = in + i + 1;
              *outlen = in[i];
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        &alpn_);
  }
  void start() {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    io_.stop();
    thread_.join();
  }
  asio::io_context io_;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      co_await acceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io_, serve(std::make_shared<TlsSocket>(std::move(s), ctx_)), asio::detached);
    }
  }
  asio::ssl::context ctx_;
  std::string alpn_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A DNS-over-HTTPS endpoint: TLS with a certificate made for the test, HTTP/1.1 POST, an A
// answer per query (127.0.0.44, or `answerFor` the name asked). It keeps connections open for
// more requests or ends them after each answer, and counts what it accepted and still holds.
class DohServer final : public TlsTestEndpoint {
 public:
  enum class Mode {
    kKeepAlive,         // many requests per connection
    kCloseAfterAnswer,  // closes the connection after each answer, without saying so before
    kConnectionClose,   // answers with "Connection: close", then closes
  };
  explicit DohServer(const engine::testkit::TestCertificate& made, Mode mode = Mode::kKeepAlive)
      : TlsTestEndpoint(made), mode_(mode) {
    cert = made.certPath;
    start();
  }
  ~DohServer() override { stop(); }
  // Ends every connection open now once it waits for its next request, as a server ending idle
  // ones does. A connection may still be finishing its last answer when the client has read it,
  // so those not yet waiting are ended when they get there.
  void dropIdle() {
    std::promise<void> done;
    asio::post(io_, [&] {
      for (auto* s : open_) {
        if (idle_.contains(s)) {
          boost::system::error_code ec;
          s->close(ec);
        } else {
          dropWhenIdle_.insert(s);
        }
      }
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string lastHead() {
    std::lock_guard lock(mu_);
    return lastHead_;
  }
  std::string cert;
  std::atomic<int> queries{0}, open{0};
  std::function<std::string(const std::string&)> answerFor;  // set before the first query

 private:
  asio::awaitable<void> serve(std::shared_ptr<TlsSocket> tls) override {
    ++open;
    boost::system::error_code ec;
    co_await tls->async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
    asio::streambuf buf;
    tcp::socket* raw = &tls->next_layer();
    open_.insert(raw);
    while (!ec) {
      if (dropWhenIdle_.erase(raw)) break;
      idle_.insert(&tls->next_layer());
      std::size_t headLen = co_await asio::async_read_until(
          *tls, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
      idle_.erase(&tls->next_layer());
      if (ec) break;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + headLen);
      {
        std::lock_guard lock(mu_);
        lastHead_ = head;
      }
      auto cl = head.find("Content-Length: ");
      std::size_t len = std::stoul(head.substr(cl + 16));
      if (buf.size() < headLen + len)
        co_await asio::async_read(*tls, buf, asio::transfer_exactly(headLen + len - buf.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string all(asio::buffers_begin(buf.data()),
                      asio::buffers_begin(buf.data()) + headLen + len);
      buf.consume(headLen + len);
      auto q = parseMessage(all.substr(headLen));
      Message reply = makeReply(*q);
      const std::string& name = q->questions[0].name;
      reply.answers.push_back(Record::fromAddress(
          name, asio::ip::make_address(answerFor ? answerFor(name) : "127.0.0.44"), 60));
      std::string body = serializeMessage(reply);
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n" +
          (mode_ == Mode::kConnectionClose ? "Connection: close\r\n" : "") + "\r\n" + body;
      ++queries;
      co_await asio::async_write(*tls, asio::buffer(resp),
                                 asio::redirect_error(asio::use_awaitable, ec));
      {
        asio::steady_timer t(io_, std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
      }
      if (mode_ != Mode::kKeepAlive) break;
    }
    open_.erase(raw);
    dropWhenIdle_.erase(raw);
    tls->next_layer().close(ec);
    --open;
  }
  Mode mode_;
  // On the server's thread only: connections being served, those waiting for a request, and
  // those to end when they next wait.
  std::set<tcp::socket*> open_, idle_, dropWhenIdle_;
  std::mutex mu_;
  std::string lastHead_;
};

// A DNS-over-TLS endpoint: TLS with a certificate made for the test, length-prefixed queries on
// kept-open connections, each answered with an A record of 127.0.0.46.
class DotServer final : public TlsTestEndpoint {
 public:
  explicit DotServer(const engine::testkit::TestCertificate& made) : TlsTestEndpoint(made) {
    start();
  }
  ~DotServer() override { stop(); }

 private:
  asio::awaitable<void> serve(std::shared_ptr<TlsSocket> tls) override {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await tls->async_handshake(asio::ssl::stream_base::server, token);
    while (!ec) {
      uint8_t len[2];
      co_await asio::async_read(*tls, asio::buffer(len), token);
      if (ec) break;
      std::string wire(std::size_t(len[0]) << 8 | len[1], '\0');
      co_await asio::async_read(*tls, asio::buffer(wire), token);
      auto q = parseMessage(wire);
      if (ec || !q) break;
      Message reply = makeReply(*q);
      reply.answers.push_back(
          Record::fromAddress(q->questions[0].name, asio::ip::make_address("127.0.0.46"), 60));
      std::string body = serializeMessage(reply);
      std::string out{char(body.size() >> 8), char(body.size() & 0xff)};
      co_await asio::async_write(*tls, asio::buffer(out + body), token);
    }
  }
};

TEST(DnsRouter, DnsOverHttpsEndpoint) {
  base::testing::TempDir dir("dns-router");
  DohServer doh(engine::testkit::makeCertificate(dir, "doh.test"));
  Harness h;
  auto trusted =
      h.dns({{"servers",
              {{{"type", "https"},
                {"tag", "doh"},
                {"server", "127.0.0.1"},
                {"server_port", doh.port},
                {"tls", {{"server_name", "doh.test"}, {"certificate_path", doh.cert}}}}}}});
  EXPECT_EQ(lookupText(h, *trusted, "example.test", adapter::DomainStrategy::kIpv4Only),
            std::vector<std::string>{"127.0.0.44"});
  // An unknown certificate is refused unless "insecure" says otherwise.
  auto unknown =
      h.dns({{"servers",
              {{{"tag", "doh"},
                {"address", "https://127.0.0.1:" + std::to_string(doh.port) + "/dns-query"}}}}});
  EXPECT_THROW(h.run(unknown->exchange(makeQuery("x.test", rr::kA), {})), std::runtime_error);
  auto insecure = h.dns({{"servers",
                          {{{"type", "https"},
                            {"tag", "doh"},
                            {"server", "127.0.0.1"},
                            {"server_port", doh.port},
                            {"tls", {{"insecure", true}}}}}}});
  EXPECT_EQ(h.run(insecure->exchange(makeQuery("x.test", rr::kA), {}))->addresses().size(), 1u);
}

// DNS over TLS and over HTTPS with "utls" or "reality" run on the own TLS 1.3 client, as an
// outbound's TLS does: browser-shaped hellos get their answers, and REALITY against a server
// that is not one fails saying so.
TEST(DnsRouter, EncryptedServersRunShapedTls) {
  base::testing::TempDir dir("dns-router");
  auto cert = engine::testkit::makeCertificate(dir, "dns.test");
  DotServer dot(cert);
  DohServer doh(cert);
  const json reality = {{"reality",
                         {{"enabled", true},
                          {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                          {"short_id", "0123abcd"}}}};
  struct Case {
    const char* name;
    const char* type;
    uint16_t port;
    json tls;
    const char* answer;  // null: the query fails
  } cases[] = {
      {"tls chrome",
       "tls",
       dot.port,
       {{"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}},
       "127.0.0.46"},
      {"tls firefox",
       "tls",
       dot.port,
       {{"utls", {{"enabled", true}, {"fingerprint", "firefox"}}}},
       "127.0.0.46"},
      {"https safari",
       "https",
       doh.port,
       {{"utls", {{"enabled", true}, {"fingerprint", "safari"}}}},
       "127.0.0.44"},
      {"tls reality", "tls", dot.port, reality, nullptr},
      {"https reality", "https", doh.port, reality, nullptr},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json tls = c.tls;
    tls["server_name"] = "dns.test";
    tls["certificate_path"] = cert.certPath;
    auto dns = h.dns({{"servers",
                       {{{"type", c.type},
                         {"tag", "enc"},
                         {"server", "127.0.0.1"},
                         {"server_port", c.port},
                         {"tls", tls}}}}});
    if (c.answer) {
      EXPECT_EQ(lookupText(h, *dns, "example.test", adapter::DomainStrategy::kIpv4Only),
                std::vector<std::string>{c.answer});
      continue;
    }
    try {
      h.run(dns->exchange(makeQuery("x.test", rr::kA), {}));
      ADD_FAILURE() << "answered";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("reality: the server answered as the real site"),
                std::string::npos)
          << e.what();
    }
  }
}

// A server whose TLS handshake picks "h2" is asked over HTTP/2; the answer is read from its
// stream, and a refusal by status is an error naming the server.
TEST(DnsRouter, DnsOverHttpsSpeaksHttp2WhenTheServerPicksIt) {
  base::testing::TempDir dir;
  auto cert = engine::testkit::makeCertificate(dir, "doh2.test");
  Message query = makeQuery("x.test", rr::kA);
  query.id = 0;  // what DNS over HTTPS sends
  Message answer = makeReply(query);
  answer.answers.push_back(Record::fromAddress("x.test", asio::ip::make_address("127.0.0.45"), 60));

  struct Case {
    const char* name;
    engine::testkit::H2TestServer::Mode mode;
    bool ok;
  };
  const Case cases[] = {
      {"answer", engine::testkit::H2TestServer::Mode::kReply, true},
      {"status 404", engine::testkit::H2TestServer::Mode::kStatus404, false},
      {"stream reset", engine::testkit::H2TestServer::Mode::kReset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context serverIo;
    auto server = std::make_unique<engine::testkit::H2TestServer>(
        serverIo, c.mode, false, cert.certPath, cert.keyPath, "h2");
    server->setReply(serializeMessage(answer));
    std::thread serving([&] { serverIo.run(); });
    {
      Harness h;
      auto dns = h.dns(
          {{"servers",
            {{{"type", "https"},
              {"tag", "doh2"},
              {"server", "127.0.0.1"},
              {"server_port", server->port()},
              {"tls", {{"server_name", "doh2.test"}, {"certificate_path", cert.certPath}}}}}}});
      if (c.ok) {
        auto got = h.run(dns->exchange(makeQuery("x.test", rr::kA), {}));
        ASSERT_EQ(got->addresses().size(), 1u);
        EXPECT_EQ(got->addresses()[0].to_string(), "127.0.0.45");
        EXPECT_EQ(server->seen().headers.at(":method"), "POST");
        EXPECT_EQ(server->seen().headers.at(":path"), "/dns-query");
        EXPECT_EQ(server->seen().headers.at("content-type"), "application/dns-message");
      } else {
        try {
          h.run(dns->exchange(makeQuery("x.test", rr::kA), {}));
          ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("doh2"), std::string::npos) << e.what();
        }
      }
    }
    serverIo.stop();
    serving.join();
  }
}

// Names "n<k>.test" are answered with 127.0.1.<k>, so every query can check it got its own answer.
std::string addressFor(const std::string& name) {
  return "127.0.1." + name.substr(1, name.find('.') - 1);
}

std::string answerWire(const std::string& queryWire) {
  auto q = parseMessage(queryWire);
  Message reply = makeReply(*q);
  const std::string& name = q->questions[0].name;
  reply.answers.push_back(Record::fromAddress(name, asio::ip::make_address(addressFor(name)), 60));
  return serializeMessage(reply);
}

// Asks for n<from>.test .. n<to-1>.test all at once and checks each answer.
void askAtOnce(Harness& h, DnsRouter& dns, int from, int to) {
  std::vector<std::future<std::optional<Message>>> answers;
  for (int k = from; k < to; ++k)
    answers.push_back(
        asio::co_spawn(h.io, dns.exchange(makeQuery("n" + std::to_string(k) + ".test", rr::kA), {}),
                       asio::use_future));
  for (int k = from; k < to; ++k) {
    try {
      auto got = answers[k - from].get();
      ASSERT_TRUE(got && got->addresses().size() == 1) << k;
      EXPECT_EQ(got->addresses()[0].to_string(), "127.0.1." + std::to_string(k));
    } catch (const std::exception& e) {
      ADD_FAILURE() << k << ": " << e.what();
    }
  }
}

json dohSection(uint16_t port, const std::string& cert, const std::string& name) {
  return {{"servers",
           {{{"type", "https"},
             {"tag", "doh"},
             {"server", "127.0.0.1"},
             {"server_port", port},
             {"tls", {{"server_name", name}, {"certificate_path", cert}}}}}}};
}

// A DNS-over-HTTPS endpoint that never answers: it leaves the client's TLS handshake unanswered,
// or takes the handshake and reads a request's head, then says nothing, or picks "h2" in the
// handshake and leaves the client's preface and SETTINGS unanswered. It counts the request heads
// (or HTTP/2 prefaces) it read and the connections the client ended.
class MuteDohServer final : public TlsTestEndpoint {
 public:
  enum class Mode { kNoHandshake, kNoAnswer, kNoSettings };
  MuteDohServer(const engine::testkit::TestCertificate& made, Mode mode)
      : TlsTestEndpoint(made), mode_(mode) {
    if (mode == Mode::kNoSettings) pickAlpn("h2");
    start();
  }
  ~MuteDohServer() override { stop(); }
  std::atomic<int> requests{0}, ended{0};

 private:
  asio::awaitable<void> serve(std::shared_ptr<TlsSocket> tls) override {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    char byte;
    if (mode_ == Mode::kNoHandshake) {
      while (!ec) co_await tls->next_layer().async_read_some(asio::buffer(&byte, 1), token);
    } else if (mode_ == Mode::kNoSettings) {
      co_await tls->async_handshake(asio::ssl::stream_base::server, token);
      asio::streambuf preface;
      if (!ec) co_await asio::async_read_until(*tls, preface, "\r\n\r\nSM\r\n\r\n", token);
      if (!ec) ++requests;
      while (!ec) co_await tls->async_read_some(asio::buffer(&byte, 1), token);
    } else {
      co_await tls->async_handshake(asio::ssl::stream_base::server, token);
      asio::streambuf head;
      if (!ec) co_await asio::async_read_until(*tls, head, "\r\n\r\n", token);
      if (!ec) ++requests;
      while (!ec) co_await tls->async_read_some(asio::buffer(&byte, 1), token);
    }
    ++ended;
  }
  Mode mode_;
};

// Closing the router ends the look-ups in flight on a server that does not answer, whatever
// their time-out: one waiting for its connection's TLS handshake or for its HTTP/2 session's
// start (and one more waiting for that connection, which it would share), or one waiting for its
// HTTP/1.1 answer. They fail naming the close, and the server sees the connection end.
TEST(DnsOverHttpsClose, EndsTheLookupsInFlight) {
  base::testing::TempDir dir("doh-close");
  auto made = engine::testkit::makeCertificate(dir, "doh.test");
  struct Case {
    const char* name;
    MuteDohServer::Mode mode;
    int lookups;
  } cases[] = {
      {"TLS handshake unanswered", MuteDohServer::Mode::kNoHandshake, 2},
      {"HTTP/1.1 request unanswered", MuteDohServer::Mode::kNoAnswer, 1},
      {"HTTP/2 SETTINGS unanswered", MuteDohServer::Mode::kNoSettings, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuteDohServer doh(made, c.mode);
    Harness h;
    auto dns = h.dns(dohSection(doh.port, made.certPath, "doh.test"), std::chrono::hours(1));
    const std::vector<std::string> names{"n0.test", "n1.test"};  // outlive the look-ups
    std::vector<std::future<std::vector<asio::ip::address>>> pending;
    for (int k = 0; k < c.lookups; ++k)
      pending.push_back(asio::co_spawn(
          h.io, dns->lookup(names[k], adapter::DomainStrategy::kIpv4Only), asio::use_future));
    ASSERT_TRUE(base::testing::waitFor([&] {
      return c.mode == MuteDohServer::Mode::kNoHandshake ? doh.accepted == 1 : doh.requests == 1;
    }));
    // Every look-up has gone as far as it can on the router's thread.
    h.run([]() -> asio::awaitable<void> { co_return; }());
    dns->close();
    for (auto& f : pending) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      try {
        f.get();
        ADD_FAILURE() << "answered";
      } catch (const std::exception& e) {
        const std::string why =
            "dns server doh (127.0.0.1:" + std::to_string(doh.port) + "): closed";
        EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
      }
    }
    EXPECT_TRUE(base::testing::waitFor([&] { return doh.ended == 1; }));
    EXPECT_EQ(doh.accepted, 1);
  }
}

// DNS over QUIC and over HTTP/3 open one connection for the look-ups that come while it is being
// opened: the others wait for it rather than open their own, as a dial whose dialer looks the
// server's own name up through it would otherwise open connection after connection. Closing the
// router ends that connection's handshake, which the server never answers, and the look-ups
// waiting for it, whatever their time-out; they fail naming the close.
TEST(QuicDnsClose, SharesOneDialAndEndsItsHandshake) {
  for (const char* type : {"quic", "h3"}) {
    SCOPED_TRACE(type);
    engine::testing::DroppingUdpPeer server;
    Harness h;
    json section = {{"servers",
                     {{{"type", type},
                       {"tag", "doq"},
                       {"server", "127.0.0.1"},
                       {"server_port", server.port()},
                       {"tls", {{"server_name", "doq.test"}}}}}}};
    auto dns = h.dns(section, std::chrono::hours(1));
    const std::vector<std::string> names{"n0.test", "n1.test", "n2.test"};  // outlive the look-ups
    std::vector<std::future<std::vector<asio::ip::address>>> pending;
    for (const auto& name : names)
      pending.push_back(asio::co_spawn(h.io, dns->lookup(name, adapter::DomainStrategy::kIpv4Only),
                                       asio::use_future));
    ASSERT_TRUE(base::testing::waitFor([&] { return server.datagrams() > 0; }));
    // Every look-up has gone as far as it can on the router's thread.
    for (int round = 0; round < 10; ++round) h.run([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(server.senders(), 1u);
    dns->close();
    for (auto& f : pending) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      try {
        f.get();
        ADD_FAILURE() << "answered";
      } catch (const std::exception& e) {
        const std::string why =
            "dns server doq (127.0.0.1:" + std::to_string(server.port()) + "): closed";
        EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(server.senders(), 1u);
  }
}

// HTTP/1.1: one kept-alive connection carries query after query; a server that ends its
// connections after each answer, saying so or not, still answers every query, each on a new
// connection. Closing the router closes the connection it kept.
TEST(DnsRouter, DnsOverHttpsKeepsItsHttp1ConnectionOpen) {
  base::testing::TempDir dir("doh-keep");
  auto made = engine::testkit::makeCertificate(dir, "doh.test");
  struct Case {
    const char* name;
    DohServer::Mode mode;
    int connections;  // for five queries
  } cases[] = {
      {"keep-alive", DohServer::Mode::kKeepAlive, 1},
      {"closes after each answer", DohServer::Mode::kCloseAfterAnswer, 5},
      {"Connection: close", DohServer::Mode::kConnectionClose, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DohServer doh(made, c.mode);
    doh.answerFor = addressFor;
    Harness h;
    auto dns = h.dns(dohSection(doh.port, doh.cert, "doh.test"));
    for (int k = 0; k < 5; ++k) {
      std::string name = "n" + std::to_string(k) + ".test";
      EXPECT_EQ(lookupText(h, *dns, name, adapter::DomainStrategy::kIpv4Only),
                std::vector<std::string>{addressFor(name)});
    }
    EXPECT_EQ(doh.queries, 5);
    EXPECT_EQ(doh.accepted, c.connections);
    EXPECT_EQ(doh.lastHead().find("Connection"), std::string::npos) << doh.lastHead();
    dns->close();
    EXPECT_TRUE(base::testing::waitFor([&] { return doh.open == 0; }));
  }
}

// A kept connection the server dropped while it was idle: the next query notices before any
// answer byte and goes once more on a new connection. An idle connection closes after the idle
// time-out (on the instance's clock) and the next query opens a new one.
TEST(DnsRouter, DnsOverHttpsReplacesDroppedAndIdleHttp1Connections) {
  base::testing::TempDir dir("doh-idle");
  DohServer doh(engine::testkit::makeCertificate(dir, "doh.test"));
  doh.answerFor = addressFor;
  engine::testing::ManualClock clock;
  Harness h;
  auto dns = h.dns(dohSection(doh.port, doh.cert, "doh.test"), std::chrono::seconds(3), &clock);
  auto ask = [&](const std::string& name) {
    EXPECT_EQ(lookupText(h, *dns, name, adapter::DomainStrategy::kIpv4Only),
              std::vector<std::string>{addressFor(name)});
  };
  ask("n1.test");
  doh.dropIdle();
  ASSERT_TRUE(base::testing::waitFor([&] { return doh.open == 0; }));
  ask("n2.test");
  EXPECT_EQ(doh.accepted, 2);
  ask("n3.test");
  EXPECT_EQ(doh.accepted, 2);

  clock.advance(std::chrono::seconds(29));
  ask("n4.test");  // not idle long enough: the same connection
  EXPECT_EQ(doh.accepted, 2);
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(base::testing::waitFor([&] { return doh.open == 0; }));
  ask("n5.test");
  EXPECT_EQ(doh.accepted, 3);
}

// An HTTP/2 DNS-over-HTTPS server for "doh2.test" on loopback, answering every query with
// answerWire unless told otherwise. Set it up, then serve(): it runs on a thread of its own until
// the end of its scope (declare it before the harness, so the client goes first).
struct Http2DohPeer {
  base::testing::TempDir dir;
  engine::testkit::TestCertificate cert = engine::testkit::makeCertificate(dir, "doh2.test");
  asio::io_context io;
  engine::testkit::H2TestServer server{
      io, engine::testkit::H2TestServer::Mode::kReply, false, cert.certPath, cert.keyPath, "h2"};
  std::thread thread;
  Http2DohPeer() { server.setReplyFor(answerWire); }
  ~Http2DohPeer() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  void serve() {
    thread = std::thread([this] { io.run(); });
  }
  json section() const { return dohSection(server.port(), cert.certPath, "doh2.test"); }
};

// HTTP/2: one session carries sequential and concurrent queries, each with its own answer, and
// closes after the idle time-out.
TEST(DnsRouter, DnsOverHttpsSharesOneHttp2Session) {
  Http2DohPeer peer;
  peer.serve();
  engine::testing::ManualClock clock;
  Harness h;
  auto dns = h.dns(peer.section(), std::chrono::seconds(3), &clock);
  askAtOnce(h, *dns, 0, 1);
  askAtOnce(h, *dns, 1, 2);
  askAtOnce(h, *dns, 2, 12);
  EXPECT_EQ(peer.server.seen().connectionsOpened, 1);
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(base::testing::waitFor([&] { return peer.server.seen().connectionsEnded == 1; }));
  askAtOnce(h, *dns, 12, 13);
  EXPECT_EQ(peer.server.seen().connectionsOpened, 2);
}

// A session the server closed is dropped: the next query opens a new one and gets its answer.
TEST(DnsRouter, DnsOverHttpsDropsASessionTheServerClosed) {
  Http2DohPeer peer;
  peer.server.setCloseAfterStreams(2);
  peer.serve();
  Harness h;
  auto dns = h.dns(peer.section());
  askAtOnce(h, *dns, 1, 2);
  askAtOnce(h, *dns, 2, 3);
  // The server's side ends once the client saw the close and let the connection go.
  ASSERT_TRUE(base::testing::waitFor([&] { return peer.server.seen().connectionsEnded == 1; }));
  askAtOnce(h, *dns, 3, 4);
  EXPECT_EQ(peer.server.seen().connectionsOpened, 2);
}

// A query that times out on a shared session leaves it: the connection may be dead, so the next
// query opens a new one instead of waiting on it too.
TEST(DnsRouter, DnsOverHttpsLeavesAnHttp2SessionAfterATimeOut) {
  Http2DohPeer peer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  peer.server.setReplyFor([released](const std::string& q) {
    if (parseMessage(q)->questions[0].name == "stall.test") released.wait();  // the server hangs
    return answerWire(q);
  });
  peer.serve();
  Harness h;
  auto dns = h.dns(peer.section(), std::chrono::milliseconds(300));
  askAtOnce(h, *dns, 1, 2);
  try {
    h.run(dns->exchange(makeQuery("stall.test", rr::kA), {}));
    ADD_FAILURE() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  release.set_value();
  askAtOnce(h, *dns, 2, 3);
  EXPECT_EQ(peer.server.seen().connectionsOpened, 2);
}

// HTTP/2 servers that limit what a session carries: at most one stream at a time, or two
// streams per connection before GOAWAY (the stream it did not process goes once more on a new
// session). Every query still gets its own answer.
TEST(DnsRouter, DnsOverHttpsRespectsTheServersHttp2Limits) {
  struct Case {
    const char* name;
    uint32_t maxStreams;
    int perConnection;
    int connections;  // 0: as many as needed
  } cases[] = {{"one stream at a time", 1, 0, 0}, {"GOAWAY after two streams", 0, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http2DohPeer peer;
    peer.server.setMaxStreams(c.maxStreams);
    peer.server.setStreamsPerConnection(c.perConnection);
    peer.serve();
    Harness h;
    auto dns = h.dns(peer.section());
    askAtOnce(h, *dns, 0, 3);  // all on the first session
    for (int k = 3; k < 6; ++k) askAtOnce(h, *dns, k, k + 1);
    if (c.maxStreams) askAtOnce(h, *dns, 6, 14);
    if (c.connections) {
      EXPECT_EQ(peer.server.seen().connectionsOpened, c.connections);
    }
  }
}

TEST(DnsRouter, DigAgainstDnsInFakeIpAndRuleSetThroughTheRouter) {
  if (!haveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  Dnsmasq up;
  Harness h;
  base::testing::TempDir dir("dns-router");
  // A local rule set that sends ads.test to block.
  std::ofstream(dir.path() / "ads.json")
      << R"({"version": 2, "rules": [{"domain_suffix": "ads.test"}]})";
  route::RuleSetStoreDeps sd;
  sd.executor = h.io.get_executor();
  sd.cacheDir = dir.path() / "cache";
  route::RuleSetStore sets(
      engine::testing::ruleSetsFrom(json::array({{{"type", "local"},
                                                  {"tag", "ads"},
                                                  {"format", "source"},
                                                  {"path", (dir.path() / "ads.json").string()}}})),
      sd);
  ASSERT_TRUE(sets.load().empty());
  h.ruleSets = &sets;

  // The dialers resolve through a hosts table, so fake.test is reachable after the reverse map.
  auto dialResolver =
      h.dns({{"servers",
              {{{"type", "hosts"}, {"tag", "h"}, {"predefined", {{"fake.test", "127.0.0.1"}}}}}}});
  h.ctx.resolver = dialResolver.get();
  auto dns = h.dns(
      {{"servers",
        json::array({{{"tag", "up"}, {"address", "127.0.0.1:" + std::to_string(up.port)}},
                     {{"tag", "fake"}, {"address", "fakeip"}}})},
       {"rules",
        json::array({{{"domain", "fake.test"}, {"server", "fake"}},
                     {{"rule_set", "ads"}, {"action", "predefined"}, {"rcode", "NXDOMAIN"}}})}});
  h.outbounds.push_back(protocol::direct::makeOutbound(
      engine::testing::outboundFrom({{"type", "direct"}, {"tag", "direct"}}), h.ctx));
  h.outbounds.push_back(protocol::block::makeOutbound(
      engine::testing::outboundFrom({{"type", "block"}, {"tag", "block"}}), h.ctx));
  route::RouterSettings rs;
  rs.rules.push_back(route::parseRule(
      engine::testing::routeRuleFrom({{"inbound", "dns-in"}, {"action", "hijack-dns"}}),
      "route.rules[0]"));
  rs.rules.push_back(route::parseRule(
      engine::testing::routeRuleFrom({{"port", 53}, {"action", "hijack-dns"}}), "route.rules[1]"));
  rs.rules.push_back(
      route::parseRule(engine::testing::routeRuleFrom({{"rule_set", "ads"}, {"outbound", "block"}}),
                       "route.rules[2]"));
  rs.rules.push_back(route::parseRule(
      engine::testing::routeRuleFrom({{"domain", "fake.test"}, {"outbound", "block"}}),
      "route.rules[3]"));
  route::RouterDeps deps;
  deps.logger = std::make_shared<log::Logger>();
  deps.tracker = std::make_shared<route::ConnectionTracker>();
  deps.findOutbound = h.ctx.findOutbound;
  deps.firstOutbound = [&] { return h.outbounds.front(); };
  deps.resolver = dns.get();
  deps.fakeIpDomain = [&](const asio::ip::address& a) { return dns->fakeIpDomain(a); };
  route::Router router(std::move(rs), deps);
  router.setDnsHandler(dns.get());
  router.setRuleSets(&sets);
  route::addBuiltinSniffers(router);
  h.ctx.router = &router;

  uint16_t dnsPort = freePort();
  h.inbounds.push_back(
      protocol::direct::makeInbound(engine::testing::inboundFrom({{"type", "direct"},
                                                                  {"tag", "dns-in"},
                                                                  {"listen", "127.0.0.1"},
                                                                  {"listen_port", dnsPort}}),
                                    h.ctx));
  for (auto& i : h.inbounds) i->start();

  // dig against dns-in, over UDP and TCP.
  std::string dig = "dig @127.0.0.1 -p " + std::to_string(dnsPort) + " +short +time=3 +tries=1 ";
  EXPECT_EQ(runCommand(dig + "example.test"), "127.0.0.9\n");
  EXPECT_EQ(runCommand(dig + "+tcp example.test"), "127.0.0.9\n");
  EXPECT_NE(runCommand(dig.substr(0, dig.find("+short")) + "+time=3 +tries=1 x.ads.test")
                .find("NXDOMAIN"),
            std::string::npos);
  std::string fake = runCommand(dig + "fake.test");
  ASSERT_FALSE(fake.empty());
  fake.pop_back();
  EXPECT_TRUE(fake.starts_with("198.18.")) << fake;

  // The connection to the fake address is routed by the domain it stands for.
  adapter::Metadata md;
  md.destination = adapter::Socksaddr::fromHostPort(fake, 8080);
  EXPECT_EQ(h.run(router.decideTag(md)), "block");
  md.destination = adapter::Socksaddr::fromHostPort("198.18.200.1", 8080);  // never handed out
  EXPECT_EQ(h.run(router.decideTag(md)), "direct");
  // The rule set sends ads.test to block; other names go to the final outbound.
  md.destination = adapter::Socksaddr::fromHostPort("www.ads.test", 443);
  EXPECT_EQ(h.run(router.decideTag(md)), "block");
  md.destination = adapter::Socksaddr::fromHostPort("www.example.test", 443);
  EXPECT_EQ(h.run(router.decideTag(md)), "direct");
  // A corrupt replacement of the local file keeps the loaded set.
  std::ofstream(dir.path() / "ads.json") << "{ broken";
  EXPECT_FALSE(sets.reloadChanged().empty());
  md.destination = adapter::Socksaddr::fromHostPort("www.ads.test", 443);
  EXPECT_EQ(h.run(router.decideTag(md)), "block");
}

// A UDP upstream that answers "c<C>-q<Q>.test" with 127.0.C.Q, holding queries back and
// answering each group of four in reverse order, so answers come back out of order.
class ShufflingUpstream {
 public:
  // `second`: the second byte of its answers.
  explicit ShufflingUpstream(uint8_t second = 0)
      : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = socket_.local_endpoint().port();
    timeval tv{0, 20'000};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this, second] {
      std::vector<std::pair<Message, udp::endpoint>> held;
      char buf[4096];
      while (!stop_) {
        udp::endpoint from;
        socklen_t len = static_cast<socklen_t>(from.capacity());
        // (Plain recvfrom: it gives up after the socket's receive time-out.)
        ssize_t n = ::recvfrom(socket_.native_handle(), buf, sizeof buf, 0, from.data(), &len);
        if (n > 0)
          if (auto q = parseMessage(std::string_view(buf, std::size_t(n)));
              q && q->questions.size() == 1) {
            ++asked;
            held.emplace_back(std::move(*q), from);
          }
        if (held.size() < 4 && !(n < 0 && !held.empty()))
          continue;  // a quiet moment flushes the rest
        boost::system::error_code ec;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
          Message reply = makeReply(it->first);
          int c = 0, k = 0;
          std::sscanf(it->first.questions[0].name.c_str(), "c%d-q%d", &c, &k);
          reply.answers.push_back(
              Record::fromAddress(it->first.questions[0].name,
                                  asio::ip::make_address_v4(std::array<unsigned char, 4>{
                                      127, second, uint8_t(c), uint8_t(k)}),
                                  300));
          socket_.send_to(asio::buffer(serializeMessage(reply)), it->second, 0, ec);
        }
        held.clear();
      }
    });
  }
  ~ShufflingUpstream() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port;
  std::atomic<int> asked{0};

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A direct inbound "dns-in" whose UDP queries the route rule hijack-dns hands to `dns`, after
// the rule `before` when there is one.
struct DnsIn {
  DnsIn(Harness& h, DnsRouter& dns, const json& before = nullptr) : h(h) {
    h.outbounds.push_back(protocol::direct::makeOutbound(
        engine::testing::outboundFrom({{"type", "direct"}, {"tag", "direct"}}), h.ctx));
    route::RouterSettings rs;
    if (!before.is_null())
      rs.rules.push_back(
          route::parseRule(engine::testing::routeRuleFrom(before), "route.rules[0]"));
    rs.rules.push_back(route::parseRule(
        engine::testing::routeRuleFrom({{"inbound", "dns-in"}, {"action", "hijack-dns"}}),
        "route.rules[0]"));
    route::RouterDeps deps;
    deps.logger = std::make_shared<log::Logger>();
    deps.tracker = std::make_shared<route::ConnectionTracker>();
    deps.findOutbound = h.ctx.findOutbound;
    deps.firstOutbound = [&h] { return h.outbounds.front(); };
    deps.resolver = &dns;
    router = std::make_unique<route::Router>(std::move(rs), deps);
    router->setDnsHandler(&dns);
    h.ctx.router = router.get();
    port = freePort();
    h.inbounds.push_back(
        protocol::direct::makeInbound(engine::testing::inboundFrom({{"type", "direct"},
                                                                    {"tag", "dns-in"},
                                                                    {"listen", "127.0.0.1"},
                                                                    {"listen_port", port}}),
                                      h.ctx));
    h.inbounds.back()->start();
  }
  ~DnsIn() {
    for (auto& i : h.inbounds) i->close();
  }
  Harness& h;
  std::unique_ptr<route::Router> router;
  uint16_t port;
};

// A client socket of the test: its answers within a bounded wait.
struct DnsClient {
  explicit DnsClient(asio::io_context& io)
      : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    timeval tv{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void ask(uint16_t port, uint16_t id, const std::string& name) {
    Message q = makeQuery(name, rr::kA);
    q.id = id;
    socket.send_to(asio::buffer(serializeMessage(q)),
                   udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  std::optional<Message> answer() {
    char buf[4096];
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);  // within the receive time-out
    if (n <= 0) return std::nullopt;
    auto m = parseMessage(std::string_view(buf, std::size_t(n)));
    return m ? std::optional<Message>(std::move(*m)) : std::nullopt;
  }
  udp::socket socket;
};

// "protocol" matches the protocol of the traffic that asked: a client's query (here through
// dns-in and hijack-dns) is DNS; the instance's own lookups for its dialers carry none.
TEST(DnsRouter, ProtocolRuleTellsClientQueriesFromTheInstancesOwnLookups) {
  const struct {
    json protocol;
    const char* client;  // the answer the client gets
    const char* own;     // the answer of the instance's own lookup
  } rows[] = {
      {"dns", "10.0.0.1", "10.0.0.2"},
      {json::array({"tls", "dns"}), "10.0.0.1", "10.0.0.2"},
      {"quic", "10.0.0.2", "10.0.0.2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.protocol.dump());
    Harness h;
    auto r = h.dns(
        {{"servers",
          json::array({
              {{"type", "hosts"}, {"tag", "matched"}, {"predefined", {{"p.test", "10.0.0.1"}}}},
              {{"type", "hosts"}, {"tag", "final"}, {"predefined", {{"p.test", "10.0.0.2"}}}},
          })},
         {"rules", json::array({{{"protocol", row.protocol}, {"server", "matched"}}})},
         {"final", "final"},
         // One question asked both ways: each answer from its server, not the cache.
         {"disable_cache", true}});
    DnsIn in(h, *r);
    DnsClient client(h.io);
    client.ask(in.port, 41, "p.test");
    auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 41);
    ASSERT_EQ(answer->addresses().size(), 1u);
    EXPECT_EQ(answer->addresses()[0].to_string(), row.client);
    EXPECT_EQ(lookupText(h, *r, "p.test", adapter::DomainStrategy::kIpv4Only),
              std::vector<std::string>{row.own});
  }
}

// "ip_accept_any": the rule's server answers an address query; an answer without an address
// skips the rule and the rules after it go on (here: the final server). A client through dns-in,
// and the instance's own lookups, get the same answers; queries of other types keep the rule.
TEST(DnsRouter, AcceptAnyAddressSkipsARuleWhoseAnswerHasNone) {
  const struct {
    const char* name;
    json rule;
    const char* answer;
  } rows[] = {
      {"full.test",
       {{"domain_suffix", ".test"}, {"server", "first"}, {"ip_accept_any", true}},
       "10.0.0.1"},
      {"empty.test",
       {{"domain_suffix", ".test"}, {"server", "first"}, {"ip_accept_any", true}},
       "10.0.0.3"},
      {"empty.test", {{"domain_suffix", ".test"}, {"server", "first"}}, ""},
      {"empty.test",
       {{"domain_suffix", ".test"},
        {"action", "route"},
        {"server", "first"},
        {"ip_accept_any", false}},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.rule.dump());
    Harness h;
    auto r = h.dns(
        {{"servers",
          json::array({
              {{"type", "hosts"}, {"tag", "first"}, {"predefined", {{"full.test", "10.0.0.1"}}}},
              {{"type", "hosts"},
               {"tag", "final"},
               {"predefined", {{"full.test", "10.0.0.2"}, {"empty.test", "10.0.0.3"}}}},
          })},
         {"rules", json::array({row.rule})},
         {"final", "final"}});
    DnsIn in(h, *r);
    DnsClient client(h.io);
    client.ask(in.port, 7, row.name);
    auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 7);
    std::vector<std::string> got;
    for (const auto& a : answer->addresses()) got.push_back(a.to_string());
    const std::vector<std::string> want =
        *row.answer ? std::vector<std::string>{row.answer} : std::vector<std::string>{};
    EXPECT_EQ(got, want) << "client";
    if (*row.answer) {
      EXPECT_EQ(lookupText(h, *r, row.name, adapter::DomainStrategy::kIpv4Only), want)
          << "own lookup";
    }
    // A TXT query is no address query: the rule stands on its server's (empty) answer.
    Message txt = makeQuery(row.name, rr::kTxt);
    auto other = h.run(r->exchange(txt, QueryContext{}));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->answers.empty());
  }
  Harness h;
  EXPECT_THROW(h.dns({{"servers", json::array({{{"type", "hosts"}, {"tag", "a"}}})},
                      {"rules", json::array({{{"type", "logical"},
                                              {"mode", "and"},
                                              {"rules", json::array({{{"ip_accept_any", true}}})},
                                              {"server", "a"}}})}}),
               std::runtime_error);
}

TEST(DnsRouter, DnsInClientsInFlightEachGetTheirOwnAnswersUnderTheirIds) {
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "cache on" : "cache off");
    ShufflingUpstream up;
    Harness h;
    auto dns = h.dns(
        {{"disable_cache", !cache},
         {"servers",
          {{{"type", "udp"}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", up.port}}}}});
    DnsIn in(h, *dns);
    asio::io_context io;
    constexpr int kClients = 6, kQueries = 24;
    std::vector<std::unique_ptr<DnsClient>> clients;
    // Every client asks all its names before any answer is read; the second round repeats
    // them (answered from the cache when it is on) under other ids.
    for (int round = 0; round < 2; ++round) {
      for (int c = 0; c < kClients; ++c) {
        if (round == 0) clients.push_back(std::make_unique<DnsClient>(io));
        for (int k = 0; k < kQueries; ++k)
          clients[c]->ask(in.port, uint16_t(1000 * round + 100 * c + k),
                          "c" + std::to_string(c) + "-q" + std::to_string(k) + ".test");
      }
      for (int c = 0; c < kClients; ++c) {
        std::set<uint16_t> ids;
        for (int k = 0; k < kQueries; ++k) {
          auto a = clients[c]->answer();
          ASSERT_TRUE(a) << "client " << c << " got " << k << " answers of " << kQueries;
          int q = a->id - 1000 * round - 100 * c;
          ASSERT_TRUE(q >= 0 && q < kQueries) << "client " << c << " got id " << a->id;
          ids.insert(a->id);
          ASSERT_EQ(a->questions.size(), 1u);
          EXPECT_EQ(a->questions[0].name,
                    "c" + std::to_string(c) + "-q" + std::to_string(q) + ".test");
          ASSERT_EQ(a->addresses().size(), 1u);
          EXPECT_EQ(a->addresses()[0].to_string(),
                    "127.0." + std::to_string(c) + "." + std::to_string(q));
        }
        EXPECT_EQ(ids.size(), std::size_t(kQueries)) << "client " << c;
      }
    }
    EXPECT_EQ(up.asked.load(), kClients * kQueries * (cache ? 1 : 2));
  }
}

TEST(DnsRouter, DnsInAnswersServfailUnderTheClientsIdWhenTheServerNeverAnswers) {
  Harness h;
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dns = h.dns({{"servers",
                     {{{"type", "udp"},
                       {"tag", "dead"},
                       {"server", "127.0.0.1"},
                       {"server_port", silent.local_endpoint().port()}}}}},
                   std::chrono::milliseconds(150));
  DnsIn in(h, *dns);
  DnsClient client(io);
  for (uint16_t id : {7, 8}) client.ask(in.port, id, "example.test");
  std::set<uint16_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto a = client.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rcode, rcode::kServFail);
    ids.insert(a->id);
  }
  EXPECT_EQ(ids, (std::set<uint16_t>{7, 8}));
}

TEST(DnsRouter, DnsInClientKeepsItsFlowsDecisionUntilItHasBeenIdleForTheTimeOut) {
  ShufflingUpstream up, other(1);
  engine::testing::ManualClock clock;
  Harness h;
  h.ctx.clock = &clock;
  h.ctx.limits.udpIdleTimeout = std::chrono::milliseconds(1000);
  auto dns = h.dns(
      {{"servers",
        {{{"type", "udp"}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", up.port}}}}});
  // In the "direct" mode the rules send the client's datagrams past the DNS side, to `other`.
  DnsIn in(h, *dns,
           {{"clash_mode", "direct"},
            {"outbound", "direct"},
            {"override_address", "127.0.0.1"},
            {"override_port", other.port}});
  asio::io_context io;
  DnsClient client(io);
  auto ask = [&](uint16_t id) {
    client.ask(in.port, id, "c1-q2.test");
    auto a = client.answer();
    return a && a->id == id && a->addresses().size() == 1 ? a->addresses()[0].to_string()
                                                          : std::string("none");
  };
  EXPECT_EQ(ask(1), "127.0.1.2");  // through the DNS side
  in.router->setClashMode("direct");
  clock.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(ask(2), "127.0.1.2");  // the flow keeps the decision it got
  clock.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(ask(3), "127.0.1.2");  // active within the time-out
  clock.advance(std::chrono::milliseconds(1000));
  // Idle for the time-out: the next datagram starts a flow the rules decide again.
  EXPECT_EQ(ask(4), "127.1.1.2");
}

// A DNS server of the test's own on loopback UDP: one thread reads the queries and hands each to
// `answer` (on that thread), which replies with reply(). The thread stops when it goes: keep it
// the last member of its owner, so it stops before the members its answers use.
class UdpDnsPeer {
 public:
  using Answer = std::function<void(Message&& query, const udp::endpoint& from)>;
  explicit UdpDnsPeer(Answer answer)
      : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      char buf[4096];
      while (true) {
        udp::endpoint from;
        boost::system::error_code ec;
        std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        if (auto q = parseMessage(std::string_view(buf, n))) answer(std::move(*q), from);
      }
    });
  }
  ~UdpDnsPeer() {
    stop_ = true;
    udp::socket s(io_, udp::v4());
    s.send_to(asio::buffer("x", 1), udp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  void reply(const Message& m, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(serializeMessage(m)), to, 0, ec);
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP upstream that notes the client subnet of each query and answers 127.0.0.1, echoing the
// query's OPT record as EDNS servers do.
class SubnetUpstream {
 public:
  SubnetUpstream()
      : peer_([this](Message&& q, const udp::endpoint& from) {
          {
            std::lock_guard lock(mu_);
            auto s = clientSubnetOf(q);
            seen_.push_back(s ? s->toString() : "");
          }
          Message reply = makeReply(q);
          reply.answers.push_back(
              Record::fromAddress(q.questions[0].name, asio::ip::make_address("127.0.0.1"), 300));
          for (const auto& r : q.additional)
            if (r.type == rr::kOpt) reply.additional.push_back(r);
          peer_.reply(reply, from);
        }) {
    port = peer_.port();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  uint16_t port;

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  UdpDnsPeer peer_;
};

TEST(DnsRouter, ClientSubnetOfSectionServerAndRule) {
  SubnetUpstream up;
  Harness h;
  std::string addr = "127.0.0.1:" + std::to_string(up.port);
  auto dns = h.dns(
      {{"client_subnet", "198.51.100.7/24"},
       {"servers",
        json::array(
            {{{"tag", "plain"}, {"address", addr}},
             {{"tag", "own"}, {"address", addr}, {"client_subnet", "203.0.113.0/25"}},
             {{"type", "udp"},
              {"tag", "named"},
              {"server", "up.test"},
              {"server_port", up.port},
              {"domain_resolver", {{"server", "plain"}, {"client_subnet", "10.9.8.7/16"}}}}})},
       {"rules",
        json::array(
            {{{"inbound", "other-in"}, {"action", "route-options"}, {"client_subnet", "192.0.2.1"}},
             {{"domain", "own.test"}, {"server", "own"}},
             {{"domain", "rule.test"},
              {"action", "route-options"},
              {"client_subnet", "2001:db8::/48"}},
             {{"domain", "rule.test"}, {"server", "own"}},
             {{"domain", "named.test"}, {"server", "named"}}})}});
  auto ask = [&](const std::string& name, const std::string& inbound = "") {
    QueryContext ctx;
    ctx.inbound = inbound;
    auto m = h.run(dns->exchange(makeQuery(name, rr::kA), ctx));
    EXPECT_TRUE(m && m->addresses().size() == 1) << name;
    // The client sent no OPT record, so the answer carries none either.
    for (const auto& r : m->additional) EXPECT_NE(r.type, rr::kOpt) << name;
  };
  ask("a.test");
  ask("own.test");
  ask("rule.test");
  EXPECT_EQ(up.seen(),
            (std::vector<std::string>{"198.51.100.0/24", "203.0.113.0/25", "2001:db8::/48"}));
  // Answers are cached per subnet: the same name asked for another subnet goes upstream again.
  ask("a.test");
  ask("own.test");
  EXPECT_EQ(up.seen().size(), 3u);
  ask("a.test", "other-in");
  ASSERT_EQ(up.seen().size(), 4u);
  EXPECT_EQ(up.seen().back(), "192.0.2.1/32");
  // A server named by host: its own name is looked up with its resolver's subnet.
  ask("named.test");
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 7u);  // A and AAAA of up.test, then the query itself
  EXPECT_EQ(seen[4], "10.9.0.0/16");
  EXPECT_EQ(seen[5], "10.9.0.0/16");
  EXPECT_EQ(seen[6], "198.51.100.0/24");

  EXPECT_THROW(h.dns({{"client_subnet", "not-a-prefix"}}), std::runtime_error);
  EXPECT_THROW(
      h.dns({{"servers", json::array({{{"tag", "plain"}, {"address", addr}}})},
             {"rules",
              json::array(
                  {{{"domain", "x"}, {"server", "plain"}, {"client_subnet", "1.2.3.4/40"}}})}}),
      std::runtime_error);
}

TEST(DnsRouter, ReverseMappingNamesAnsweredAddressesForTheRouter) {
  Harness h;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{});
  DnsRouterDeps d;
  d.executor = h.io.get_executor();
  d.makeDialer = h.ctx.makeDialer;
  d.system = h.system.get();
  d.clock = [now] { return *now; };
  json section = {
      {"reverse_mapping", true},
      {"servers",
       json::array({{{"type", "hosts"},
                     {"tag", "h"},
                     {"predefined", {{"mapped.test", "10.1.2.3"}, {"quiet.test", "10.1.2.4"}}}}})}};
  DnsRouter dns(engine::testing::dnsFrom(section), d);
  h.outbounds.push_back(protocol::direct::makeOutbound(
      engine::testing::outboundFrom({{"type", "direct"}, {"tag", "direct"}}), h.ctx));
  h.outbounds.push_back(protocol::block::makeOutbound(
      engine::testing::outboundFrom({{"type", "block"}, {"tag", "block"}}), h.ctx));
  route::RouterSettings rs;
  rs.rules.push_back(route::parseRule(
      engine::testing::routeRuleFrom({{"domain", "mapped.test"}, {"outbound", "block"}}),
      "route.rules[0]"));
  route::RouterDeps deps;
  deps.logger = std::make_shared<log::Logger>();
  deps.tracker = std::make_shared<route::ConnectionTracker>();
  deps.findOutbound = h.ctx.findOutbound;
  deps.firstOutbound = [&] { return h.outbounds.front(); };
  deps.reverseDomain = [&](const asio::ip::address& a) { return dns.reverseDomain(a); };
  route::Router router(std::move(rs), deps);
  adapter::Metadata md;
  md.destination = adapter::Socksaddr::fromHostPort("10.1.2.3", 443);

  EXPECT_EQ(h.run(router.decideTag(md)), "direct");  // nothing answered yet
  // The instance's own lookups are not what a client will connect to.
  h.run(dns.lookup("quiet.test", adapter::DomainStrategy::kIpv4Only));
  EXPECT_FALSE(dns.reverseDomain(asio::ip::make_address("10.1.2.4")));
  ASSERT_TRUE(h.run(dns.exchange(makeQuery("Mapped.Test.", rr::kA), {})));
  EXPECT_EQ(dns.reverseDomain(asio::ip::make_address("10.1.2.3")), "mapped.test");
  EXPECT_EQ(dns.reverseDomain(asio::ip::make_address("::ffff:10.1.2.3")), "mapped.test");
  EXPECT_EQ(h.run(router.decideTag(md)), "block");
  // The mapping ends with the record's TTL (600 s for hosts answers).
  *now += std::chrono::seconds(601);
  EXPECT_FALSE(dns.reverseDomain(asio::ip::make_address("10.1.2.3")));
  EXPECT_EQ(h.run(router.decideTag(md)), "direct");
  // Without the switch nothing is remembered.
  section["reverse_mapping"] = false;
  DnsRouter off(engine::testing::dnsFrom(section), d);
  ASSERT_TRUE(h.run(off.exchange(makeQuery("mapped.test", rr::kA), {})));
  EXPECT_FALSE(off.reverseDomain(asio::ip::make_address("10.1.2.3")));
}

TEST(ReverseMapping, DropsTheLeastRecentBeyondItsCapacity) {
  ReverseMapping map(2);
  for (const char* name : {"a.test", "b.test", "c.test"}) {
    Message q = makeQuery(name, rr::kA);
    Message m = makeReply(q);
    std::string ip = std::string("10.0.0.") + char('1' + (name[0] - 'a'));
    m.answers.push_back(Record::fromAddress(name, asio::ip::make_address(ip), 0));
    map.record(m);
  }
  EXPECT_FALSE(map.lookup(asio::ip::make_address("10.0.0.1")));
  EXPECT_EQ(map.lookup(asio::ip::make_address("10.0.0.2")),
            "b.test");  // TTL 0 still lasts a minute
  EXPECT_EQ(map.lookup(asio::ip::make_address("10.0.0.3")), "c.test");
}

// An upstream of the test's own on loopback UDP: answers A queries with the address it is given
// now, for `ttl` seconds, or holds the queries while told to and answers them on release();
// counts the queries it got.
class ScriptedUpstream {
 public:
  ScriptedUpstream()
      : peer_([this](Message&& q, const udp::endpoint& from) {
          std::lock_guard lock(mu_);
          ++queries_;
          if (holding_)
            held_.emplace_back(std::move(q), from);
          else
            answerLocked(q, from);
        }) {
    port = peer_.port();
  }
  void answerWith(const std::string& address, uint32_t ttl = 10) {
    std::lock_guard lock(mu_);
    address_ = address, ttl_ = ttl;
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Answers the held queries (with the address given now) and holds no more.
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    for (auto& [q, from] : held_) answerLocked(q, from);
    held_.clear();
  }
  int queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  uint16_t port;

 private:
  void answerLocked(const Message& q, const udp::endpoint& to) {
    Message reply = makeReply(q);
    reply.answers.push_back(
        Record::fromAddress(q.questions[0].name, asio::ip::make_address(address_), ttl_));
    peer_.reply(reply, to);
  }
  std::mutex mu_;
  std::string address_ = "127.0.0.1";
  uint32_t ttl_ = 10;
  bool holding_ = false;
  int queries_ = 0;
  std::vector<std::pair<Message, udp::endpoint>> held_;
  UdpDnsPeer peer_;
};

// The upstream answers A queries only.
constexpr auto kV4 = adapter::DomainStrategy::kIpv4Only;

json scriptedServer(const ScriptedUpstream& up) {
  return {{"type", "udp"}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", up.port}};
}

// "optimistic": an answer past its TTL is still given at once, within the window, while the
// server is asked again in the background; the next query gets the fresh one. Past the window,
// or for a rule with "disable_optimistic_cache", the query waits for the server.
TEST(DnsRouter, OptimisticCacheGivesStaleAnswersWhileItAsksAgain) {
  struct Case {
    const char* name;
    json optimistic;
    json rules;
    bool stale;  // the first query past the TTL gets the old answer
  } cases[] = {
      {"object form", {{"enabled", true}, {"timeout", "1h"}}, json::array(), true},
      {"true: a window of three days", true, json::array(), true},
      {"the rule turns it off",
       {{"enabled", true}, {"timeout", "1h"}},
       {{{"domain", {"web.test"}}, {"server", "up"}, {"disable_optimistic_cache", true}}},
       false},
      {"off", false, json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream up;
    // The clock outlives the harness: a refresh still asking when the test ends waits on it.
    engine::testing::ManualClock clock;
    Harness h;
    auto r =
        h.dns({{"optimistic", c.optimistic}, {"servers", {scriptedServer(up)}}, {"rules", c.rules}},
              std::chrono::seconds(3), nullptr, &clock);
    up.answerWith("127.0.0.1", 10);
    EXPECT_EQ(lookupText(h, *r, "web.test", kV4), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(up.queries(), 1);

    up.answerWith("127.0.0.2", 10);
    clock.advance(std::chrono::seconds(11));
    EXPECT_EQ(lookupText(h, *r, "web.test", kV4),
              std::vector<std::string>{c.stale ? "127.0.0.1" : "127.0.0.2"});
    // Asked again either way: in the background, or for this very query.
    EXPECT_TRUE(base::testing::waitFor([&] { return up.queries() == 2; }));
    EXPECT_TRUE(base::testing::waitFor([&] {
      return lookupText(h, *r, "web.test", kV4) == std::vector<std::string>{"127.0.0.2"};
    }));
    EXPECT_EQ(up.queries(), 2) << "the fresh answer is cached";
  }
}

// The dialers' own lookups honour their entry's "domain_resolver" tuning: "rewrite_ttl" is the
// lifetime the cache keeps the answers for, "disable_cache" asks every time, "client_subnet"
// goes to the server with each query; asked of a named server or through the rules alike.
TEST(DnsRouter, DomainResolverTuningShapesTheDialersLookups) {
  struct Case {
    const char* name;
    json resolver;               // the entry's "domain_resolver"
    std::chrono::seconds later;  // when the second lookup asks
    int queries;                 // what the server saw by then
  } cases[] = {
      {"the server's TTL", {{"server", "up"}}, std::chrono::seconds(6), 1},
      {"rewrite_ttl ends the answer's life",
       {{"server", "up"}, {"rewrite_ttl", 5}},
       std::chrono::seconds(6),
       2},
      {"rewrite_ttl keeps it until then",
       {{"server", "up"}, {"rewrite_ttl", 5}},
       std::chrono::seconds(4),
       1},
      {"rewrite_ttl through the rules", {{"rewrite_ttl", 5}}, std::chrono::seconds(6), 2},
      {"disable_cache", {{"server", "up"}, {"disable_cache", true}}, std::chrono::seconds(0), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream up;
    up.answerWith("127.0.0.1", 600);
    engine::testing::ManualClock clock;
    Harness h;
    auto r = h.dns({{"servers", {scriptedServer(up)}}}, std::chrono::seconds(3), nullptr, &clock);
    h.ctx.resolver = r.get();
    option::DialerOptions dial =
        engine::testing::outboundFrom({{"type", "direct"}, {"domain_resolver", c.resolver}})
            .as<option::DirectOutboundOptions>()
            ->dialer;
    adapter::DnsResolver* resolver = protocol::resolverFor(dial, h.ctx);
    const auto ask = [&] {
      std::vector<std::string> out;
      for (auto& a : h.run(resolver->lookup("web.test", kV4))) out.push_back(a.to_string());
      return out;
    };
    EXPECT_EQ(ask(), std::vector<std::string>{"127.0.0.1"});
    clock.advance(c.later);
    EXPECT_EQ(ask(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(up.queries(), c.queries);
  }

  SubnetUpstream subnets;
  Harness h;
  auto r = h.dns({{"servers",
                   {{{"type", "udp"},
                     {"tag", "up"},
                     {"server", "127.0.0.1"},
                     {"server_port", subnets.port}}}}});
  h.ctx.resolver = r.get();
  option::DialerOptions dial;
  dial.domainResolver.server = "up";
  dial.domainResolver.clientSubnet = "10.9.8.7/24";
  adapter::DnsResolver* resolver = protocol::resolverFor(dial, h.ctx);
  h.run(resolver->lookup("web.test", kV4));
  EXPECT_EQ(subnets.seen(), std::vector<std::string>{"10.9.8.0/24"});
  dial.domainResolver.clientSubnet = "not-a-prefix";
  EXPECT_THROW(protocol::resolverFor(dial, h.ctx), std::invalid_argument);
}

TEST(DnsRouter, OptimisticCacheWindowEnds) {
  ScriptedUpstream up;
  // The clock outlives the harness: a refresh still asking when the test ends waits on it.
  engine::testing::ManualClock clock;
  Harness h;
  auto r = h.dns(
      {{"optimistic", {{"enabled", true}, {"timeout", "30s"}}}, {"servers", {scriptedServer(up)}}},
      std::chrono::seconds(3), nullptr, &clock);
  up.answerWith("127.0.0.1", 10);
  EXPECT_EQ(lookupText(h, *r, "web.test", kV4), std::vector<std::string>{"127.0.0.1"});
  up.answerWith("127.0.0.2", 10);
  // 10 s of TTL and 30 s of window have passed: the old answer is gone.
  clock.advance(std::chrono::seconds(41));
  EXPECT_EQ(lookupText(h, *r, "web.test", kV4), std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(up.queries(), 2);
  // A stale answer reaches a client over the wire with a TTL of one second.
  up.answerWith("127.0.0.3", 10);
  clock.advance(std::chrono::seconds(11));
  auto wire = h.run(r->exchangeWire(serializeMessage(makeQuery("web.test", rr::kA)), {}));
  ASSERT_TRUE(wire);
  auto answer = parseMessage(*wire);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->answers.size(), 1u);
  EXPECT_EQ(answer->addresses().front().to_string(), "127.0.0.2");
  EXPECT_EQ(answer->answers.front().ttl, 1u);
}

// A DNS rule's "timeout", and the time limit a lookup names itself (a route rule's "resolve"
// action, a domain resolver), replace the section's for their queries, shorter or longer: the
// server holds every query, the clock moves past the shorter limit, and only the queries under
// it fail; the others get their answers when the server lets them go.
TEST(DnsRouter, TimeLimitsOfRulesAndLookupsReplaceTheSections) {
  struct Case {
    const char* name;
    std::chrono::milliseconds section;
    json rules;
    std::chrono::milliseconds lookupTimeout;  // lookupWith's, for short.test
    std::string fails;                        // the name whose query ends at 2 s
  } cases[] = {
      {"a rule's shorter limit",
       std::chrono::hours(1),
       {{{"domain", {"short.test"}}, {"server", "up"}, {"timeout", "2s"}}},
       {},
       "short.test"},
      {"a rule's longer limit",
       std::chrono::seconds(2),
       {{{"domain", {"short.test"}}, {"server", "up"}, {"timeout", "1h"}}},
       {},
       "long.test"},
      {"route-options sets it for the rule that routes",
       std::chrono::hours(1),
       {{{"domain", {"short.test"}}, {"action", "route-options"}, {"timeout", "2s"}},
        {{"server", "up"}, {"domain", {"short.test"}}}},
       {},
       "short.test"},
      {"the lookup's own limit", std::chrono::hours(1), json::array(), std::chrono::seconds(2),
       "short.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream up;
    up.hold();
    // The clock outlives the harness: a refresh still asking when the test ends waits on it.
    engine::testing::ManualClock clock;
    Harness h;
    auto r = h.dns({{"servers", {scriptedServer(up)}}, {"rules", c.rules}}, c.section, &clock);
    using Addresses = std::vector<asio::ip::address>;
    const auto start = [&](const std::string& name, std::chrono::milliseconds timeout) {
      return asio::co_spawn(
          h.io,
          [&r, name, timeout]() -> asio::awaitable<Addresses> {
            co_return co_await r->lookupWith("", name, adapter::DomainStrategy::kIpv4Only, timeout);
          },
          asio::use_future);
    };
    auto shortQuery = start("short.test", c.lookupTimeout);
    auto longQuery = start("long.test", {});
    ASSERT_TRUE(base::testing::waitFor([&] { return up.queries() == 2; }));
    clock.advance(std::chrono::seconds(2));
    auto& failing = c.fails == "short.test" ? shortQuery : longQuery;
    auto& answered = c.fails == "short.test" ? longQuery : shortQuery;
    try {
      failing.get();
      ADD_FAILURE() << c.fails << ": expected a time-out";
    } catch (const boost::system::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    up.release();
    EXPECT_EQ(answered.get(), Addresses{asio::ip::make_address("127.0.0.1")});
  }
}

}  // namespace
}  // namespace engine::dns
