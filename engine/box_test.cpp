// End-to-end tests of an engine instance with real peers on loopback: curl through the mixed
// port, microsocks as a socks server, python3's http.server as the origin.
#include "engine/box.h"
#include "engine/testing/box_config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/testing/peers.h"
#include "engine/api/clash_server.h"
#include "engine/cache/cache_file.h"
#include "engine/route/connection_tracker.h"
#include "engine/testing/loopback_socket.h"
#include "engine/testing/manual_clock.h"
#include "engine/testing/random_payload.h"
#include "engine/urltest/history_store.h"

namespace engine {
namespace {

using nlohmann::json;
using namespace base::testing;
using namespace engine::testing;

// The instance is a local of each test while these directories and the origin belong to the
// fixture, so the instance is gone before its log, its cache file or the server it talks to.
class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.write("hello.txt", "hello through the engine\n");
    http_ = std::make_unique<HttpServer>(site_.path());
  }

  // Replaces whatever "log" the caller gave, so box.log in dir_ is where to look after a failure.
  // URL tests that name no URL go to the loopback origin through defaultTestUrl. The config is
  // taken by value, so a caller can start a second instance from the same one.
  std::shared_ptr<Box> startBox(json config) {
    config["log"] = {{"level", "debug"}, {"output", dir_.file("box.log")}};
    BoxOptions o;
    const nlohmann::json oConfig = std::move(config);
    o.defaultTestUrl = http_->url("/hello.txt");
    auto box = Box::create(engine::testing::configFrom(oConfig), std::move(o));
    box->start();
    return box;
  }

  json mixedInbound(uint16_t port) {
    return {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
  }

  base::testing::TempDir site_;
  base::testing::TempDir dir_;
  // Declared after site_, so it is destroyed first: the server stops before the directory it
  // serves is removed.
  std::unique_ptr<HttpServer> http_;
};

TEST_F(BoxTest, CurlThroughMixedPortOverHttpAndSocks5h) {
  uint16_t port = freePort();
  auto box = startBox({{"inbounds", {mixedInbound(port)}},
                       {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}});
  const std::string expected = "hello through the engine\n";
  // Plain HTTP forwarding, CONNECT tunnelling, SOCKS5 with the name resolved by the proxy,
  // SOCKS4a and SOCKS4.
  const std::vector<std::string> ways = {
      "-x http://127.0.0.1:" + portText(port) + " " + http_->url("/hello.txt"),
      "-p -x http://127.0.0.1:" + portText(port) + " " + http_->url("/hello.txt"),
      "--socks5-hostname 127.0.0.1:" + portText(port) +
          " http://localhost:" + portText(http_->port()) + "/hello.txt",
      "--socks4a 127.0.0.1:" + portText(port) + " http://localhost:" + portText(http_->port()) +
          "/hello.txt",
      "--socks4 127.0.0.1:" + portText(port) + " " + http_->url("/hello.txt"),
  };
  // Carried from round to round, so each way in has to add to the total by itself; a way whose
  // bytes went uncounted would fail at its own turn.
  uint64_t down = 0;
  for (const auto& w : ways) {
    auto r = curl(w);
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, expected) << w;
    EXPECT_GT(box->downloadTotal(), down) << "totals grow with traffic: " << w;
    down = box->downloadTotal();
  }
  EXPECT_GT(box->uploadTotal(), 0u);
  // The pair is upload first, then download. Direct is the only outbound here, so its download has
  // to equal the instance's whole download.
  auto [up, dn] = box->tracker().outboundTotals("direct");
  EXPECT_GT(up, 0u);
  EXPECT_EQ(dn, box->downloadTotal());
  // A missing file is the origin's 404, not a proxy failure.
  auto missing = curl("-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + portText(port) + " " +
                      http_->url("/none"));
  // curl sends the body to /dev/null and prints just the status code, so the output is exactly
  // these three digits.
  EXPECT_EQ(missing.out, "404");
}

TEST_F(BoxTest, UnreachableOutboundAndGarbageGiveCleanClosesAndServiceGoesOn) {
  uint16_t port = freePort();
  uint16_t dead = freePort();
  // No outbounds are configured, so traffic leaves through the implicit direct outbound.
  auto box = startBox({{"inbounds", {mixedInbound(port)}}});
  // Nothing listens on `dead`: the SOCKS client gets a refusal, the HTTP client a 502.
  auto socks = curl("--socks5-hostname 127.0.0.1:" + portText(port) +
                    " http://127.0.0.1:" + portText(dead) + "/");
  // To curl a refused SOCKS connect is a failed transfer with a non-zero exit status. The 502
  // below is an ordinary HTTP reply, so that case is checked by its code.
  EXPECT_NE(socks.status, 0);
  auto httpReply = curl("-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + portText(port) +
                        " http://127.0.0.1:" + portText(dead) + "/");
  EXPECT_EQ(httpReply.out, "502");
  // Garbage in place of a request gets a 400 and a close.
  auto garbage = httpRequest(port, "\x01\x02garbage", "/");
  EXPECT_EQ(garbage.status, 400);
  // A SOCKS5 greeting cut short: the connection just ends.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Version 5 and a count of one method, with the method byte itself missing.
    boost::asio::write(s, boost::asio::buffer(std::string("\x05\x01", 2)));
    // Closes just the sending side: the server sees the stream end inside the greeting, while this
    // side can still read what the server does about it.
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    char c;
    boost::system::error_code ec;
    // Blocks until the server acts. A close or a reset sets ec; a reply byte would leave it clear
    // and fail the test.
    s.read_some(boost::asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);
  }
  // The same instance still serves after the two failed connects, the garbage and the cut
  // greeting.
  auto ok = curl("-x http://127.0.0.1:" + portText(port) + " " + http_->url("/hello.txt"));
  EXPECT_EQ(ok.out, "hello through the engine\n");
}

// Follows one selection through its life: the default path, a switch over the API, refused
// switches, a dead member and a restart. The byte totals of "ms" tell which path a fetch took,
// since its output is the same on both.
TEST_F(BoxTest, SelectorSwitchedThroughApiChangesThePath) {
  Microsocks ms;
  uint16_t port = freePort();
  uint16_t api = freePort();
  // Both instances start from this config. The shared cache path is what carries the selection
  // over, and "default" stays "direct" so that a lost selection would show.
  json config = {
      {"inbounds", {mixedInbound(port)}},
      {"outbounds",
       {{{"type", "selector"},
         {"tag", "select"},
         {"outbounds", {"direct", "ms"}},
         {"default", "direct"}},
        {{"type", "socks"}, {"tag", "ms"}, {"server", "127.0.0.1"}, {"server_port", ms.port()}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + portText(api)}, {"secret", "s3cret"}}},
        {"cache_file", {{"enabled", true}, {"path", dir_.file("cache.db")}}}}}};
  const std::string auth = "Authorization: Bearer s3cret\r\n";
  std::string fetch =
      "--socks5-hostname 127.0.0.1:" + portText(port) + " " + http_->url("/hello.txt");
  {
    auto box = startBox(config);
    EXPECT_EQ(curl(fetch).status, 0);
    // Nothing has passed through "ms" yet, so the first fetch went direct and the growth checked
    // below comes from the switch.
    EXPECT_EQ(box->tracker().outboundTotals("ms").second, 0u);
    auto put = httpRequest(api, "PUT", "/proxies/select", auth, R"({"name":"ms"})");
    EXPECT_EQ(put.status, 204);
    // An unknown member, and below it an outbound that is no selector, are both refused with 400.
    // Neither may disturb the selection: the next fetch still has to go through "ms".
    auto bad = httpRequest(api, "PUT", "/proxies/select", auth, R"({"name":"nope"})");
    EXPECT_EQ(bad.status, 400);
    auto notSelector = httpRequest(api, "PUT", "/proxies/ms", auth, R"({"name":"direct"})");
    EXPECT_EQ(notSelector.status, 400);
    auto r = curl(fetch);
    EXPECT_EQ(r.out, "hello through the engine\n");
    EXPECT_GT(box->tracker().outboundTotals("ms").second, 0u) << "traffic went through microsocks";
    auto info = json::parse(httpRequest(api, "GET", "/proxies/select", auth).body);
    EXPECT_EQ(info["now"], "ms");
    EXPECT_EQ(info["type"], "Selector");
    // The direct outbound would still reach the origin, so a failing fetch shows that the selector
    // does not fall back to another member.
    ms.stop();
    EXPECT_NE(curl(fetch).status, 0) << "with microsocks gone the selected path fails";
    // Closed before the second instance starts, because that one uses the same ports and the same
    // cache file.
    box->close();
  }
  // The selection outlives the instance through the cache file.
  auto again = startBox(config);
  // The cast gives null for an outbound that is not a selectable group, hence the ASSERT before
  // the pointer is used.
  auto* sel = dynamic_cast<adapter::SelectableGroup*>(again->outbound("select").get());
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->now(), "ms");
}

TEST_F(BoxTest, UrlTestGroupPicksTheLiveMemberOverADeadPort) {
  uint16_t dead = freePort();
  // The dead member is listed first, so taking the first one by order would give the wrong answer.
  // The one-hour interval keeps periodic tests out of the run; checkGroup below does the testing.
  json config = {
      {"outbounds",
       {{{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"dead", "live"}}, {"interval", "1h"}},
        {{"type", "socks"}, {"tag", "dead"}, {"server", "127.0.0.1"}, {"server_port", dead}},
        {{"type", "direct"}, {"tag", "live"}}}}};
  auto box = startBox(config);
  auto results = box->checkGroup("auto", true);
  // The dead member has an entry in the results too, though it gets none in the history below.
  ASSERT_EQ(results.size(), 2u);
  auto group = std::dynamic_pointer_cast<adapter::OutboundGroup>(box->outbound("auto"));
  EXPECT_EQ(group->now(), "live");
  EXPECT_TRUE(box->history()->load("live").has_value());
  EXPECT_FALSE(box->history()->load("dead").has_value());
  // No URL is given, so this one uses the default test URL that startBox set.
  EXPECT_GT(box->urlTest("live"), 0);
  EXPECT_THROW(box->urlTest("dead"), std::exception);
}

TEST_F(BoxTest, ApiRefusesAWrongSecretAndServesItsUiConfined) {
  uint16_t api = freePort();
  dir_.write("ui/index.html", "<html>ui</html>");
  // Placed beside the ui directory and not in it, so a single ".." from the UI's root would reach
  // it.
  dir_.write("secret.txt", "outside");
  auto box = startBox({{"experimental",
                        {{"clash_api",
                          {{"external_controller", "127.0.0.1:" + portText(api)},
                           {"secret", "right"},
                           {"external_ui", dir_.file("ui")}}}}}});
  EXPECT_EQ(httpRequest(api, "GET", "/proxies").status, 401);
  EXPECT_EQ(httpRequest(api, "GET", "/proxies", "Authorization: Bearer wrong\r\n").status, 401);
  // A proper prefix of the secret: a comparison that stopped at the end of the shorter string
  // would accept it.
  EXPECT_EQ(httpRequest(api, "GET", "/proxies", "Authorization: Bearer righ\r\n").status, 401);
  auto ok = httpRequest(api, "GET", "/proxies", "Authorization: Bearer right\r\n");
  ASSERT_EQ(ok.status, 200);
  EXPECT_TRUE(json::parse(ok.body)["proxies"].contains("direct")) << "the implicit direct outbound";
  // Sent without the Authorization header: the UI's files are served without the secret, while
  // /proxies above is refused without it.
  EXPECT_EQ(httpRequest(api, "GET", "/ui/").body, "<html>ui</html>");
  // The same climb in three spellings: plain, with the dots encoded (%2e) and with the slash
  // encoded (%2f). Each one decodes to /ui/../secret.txt, so the limit has to hold for the decoded
  // path.
  for (const std::string bad :
       {"/ui/../secret.txt", "/ui/%2e%2e/secret.txt", "/ui/..%2fsecret.txt"}) {
    auto r = httpRequest(api, "GET", bad);
    // Either refusal will do; what must not happen is that the file's text appears in the body,
    // which the next check looks for.
    EXPECT_TRUE(r.status == 403 || r.status == 404) << bad;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << bad;
  }
}

TEST_F(BoxTest, ApiListsAndClosesConnectionsAndReportsTraffic) {
  uint16_t port = freePort();
  uint16_t api = freePort();
  auto box = startBox(
      {{"inbounds", {mixedInbound(port)}},
       {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + portText(api)}}}}}});
  EXPECT_EQ(curl("-x http://127.0.0.1:" + portText(port) + " " + http_->url("/hello.txt")).status,
            0);
  auto conns = json::parse(httpRequest(api, "GET", "/connections").body);
  // curl has already exited, so the total has to keep the bytes of finished connections and not
  // just sum up the open ones.
  EXPECT_GT(conns["downloadTotal"].get<uint64_t>(), 0u);
  // Without an id the request is for all connections, and it succeeds even if none is left. An id
  // that matches none gives 404.
  EXPECT_EQ(httpRequest(api, "DELETE", "/connections").status, 204);
  EXPECT_EQ(httpRequest(api, "DELETE", "/connections/not-an-id").status, 404);
  auto delay =
      httpRequest(api, "GET", "/proxies/direct/delay?timeout=3000&url=" + http_->url("/hello.txt"));
  EXPECT_EQ(delay.status, 200);
  EXPECT_GT(json::parse(delay.body)["delay"].get<int>(), 0);
  auto cfg = json::parse(httpRequest(api, "GET", "/configs").body);
  // Taken from the mixed inbound's own port.
  EXPECT_EQ(cfg["mixed-port"], port);
  EXPECT_EQ(httpRequest(api, "PATCH", "/configs", "", R"({"mode":"global"})").status, 204);
  EXPECT_EQ(json::parse(httpRequest(api, "GET", "/configs").body)["mode"], "global");
}

// A connection open through the mixed port is listed with what it is (addresses, inbound,
// chain, rule, the bytes it moved) under an id that closes it, and goes from the list then.
TEST_F(BoxTest, ApiListsALiveConnectionAndClosesItById) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  EchoServer echo;
  uint16_t port = freePort();
  uint16_t api = freePort();
  auto box = startBox(
      {{"inbounds", {mixedInbound(port)}},
       {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + portText(api)}}}}}});
  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  // A SOCKS5 greeting: version 5, one method offered, method 0 (no authentication).
  const uint8_t hello[] = {5, 1, 0};
  asio::write(client, asio::buffer(hello));
  uint8_t choice[2];
  asio::read(client, asio::buffer(choice));
  const uint16_t target = echo.port();
  // Version 5, command 1 (connect), a reserved zero, address type 1 (IPv4), the four address
  // bytes, then the port with its high byte first: 8080 is 0x1F90 and goes out as 31, 144.
  const uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target)};
  asio::write(client, asio::buffer(request));
  // The reply to an IPv4 connect is ten bytes long. It is read whole, since bytes left over would
  // be taken for the start of the echoed payload.
  uint8_t reply[10];
  asio::read(client, asio::buffer(reply));
  ASSERT_EQ(reply[1], 0) << "the CONNECT was refused";
  const std::string payload = engine::testing::randomBytes(1500);
  asio::write(client, asio::buffer(payload));
  std::string back(payload.size(), '\0');
  // Once all 1500 bytes are back they have passed the instance in both directions, so the counters
  // checked below have a definite value to reach.
  asio::read(client, asio::buffer(back));
  EXPECT_EQ(back, payload);

  // The client's own port picks its entry out of the list. The API gives ports as strings, so the
  // number is turned into text here.
  const std::string sourcePort = std::to_string(client.local_endpoint().port());
  // Gives a null value when the connection is not listed, which serves both to find it now and to
  // wait for it to go later.
  auto listedNow = [&] {
    const json listing = json::parse(httpRequest(api, "GET", "/connections").body);
    for (const auto& c : listing["connections"])
      if (c["metadata"]["sourcePort"] == sourcePort) return c;
    return json();
  };
  json c = listedNow();
  ASSERT_FALSE(c.is_null()) << "the open connection is not listed";
  // The form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(c["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << c["id"];
  EXPECT_EQ(c["metadata"]["network"], "tcp");
  EXPECT_EQ(c["metadata"]["type"], "mixed/mixed-in");
  EXPECT_EQ(c["metadata"]["sourceIP"], "127.0.0.1");
  EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(target));
  // The client asked for an address and not a name, so there is no host to show.
  EXPECT_EQ(c["metadata"]["host"], "");
  EXPECT_EQ(c["chains"], json::array({"direct"}));
  EXPECT_EQ(c["rule"], "final");
  // Exactly the 1500 payload bytes each way: the 13 bytes of SOCKS messages sent and the 12
  // received are not counted.
  EXPECT_EQ(c["upload"], payload.size());
  EXPECT_EQ(c["download"], payload.size());
  EXPECT_TRUE(c["start"].is_string());

  EXPECT_EQ(httpRequest(api, "DELETE", "/connections/" + c["id"].get<std::string>()).status, 204);
  char byte;
  boost::system::error_code ec;
  // Blocks until the instance drops the connection. It may end in order or by a reset, and both
  // count as closed.
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // The client can see the close a moment before the entry leaves the list, so the list is polled.
  EXPECT_TRUE(waitFor([&] { return listedNow().is_null(); })) << "the closed one is still listed";
}

// A group's URL test asked again and again: every answer is whole, the refused members left out
// and the reachable one timed, and the instance lives on; a malformed timeout is refused.
TEST_F(BoxTest, ApiGroupDelayAnswersEveryRepeatedRequest) {
  uint16_t api = freePort();
  auto shadowsocks = [](const std::string& tag) {
    return json{{"type", "shadowsocks"},   {"tag", tag},
                {"server", "127.0.0.1"},   {"server_port", 9},
                {"method", "aes-128-gcm"}, {"password", "p-" + tag}};
  };
  auto box = startBox(
      {{"outbounds",
        {{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"ss-a", "ss-b", "direct"}}},
         shadowsocks("ss-a"),
         shadowsocks("ss-b"),
         {{"type", "direct"}, {"tag", "direct"}}}},
       {"experimental",
        {{"clash_api",
          {{"external_controller", "127.0.0.1:" + portText(api)}, {"secret", "s3cret"}}}}}});
  const std::string auth = "Authorization: Bearer s3cret\r\n";
  const std::string target = "/group/select/delay?timeout=3000&url=" + http_->url("/hello.txt");
  for (int i = 0; i < 8; ++i) {
    auto r = httpRequest(api, "GET", target, auth);
    ASSERT_EQ(r.status, 200) << "request " << i << ": " << r.body;
    auto delays = json::parse(r.body);
    // value() gives 0 for a missing key, so a member left out fails here just as a delay of zero
    // would.
    EXPECT_GT(delays.value("direct", 0), 0) << r.body;
    EXPECT_FALSE(delays.contains("ss-a") || delays.contains("ss-b")) << r.body;
  }
  // A timeout that is not a whole number of milliseconds is refused, for one server and a group.
  for (const std::string bad : {"abc", "-5", "12x", "", "99999999999"}) {
    for (const std::string path : {"/group/select/delay", "/proxies/ss-a/delay"}) {
      auto r = httpRequest(api, "GET", path + "?timeout=" + bad, auth);
      EXPECT_EQ(r.status, 400) << path << " timeout=" << bad << ": " << r.body;
    }
  }
  EXPECT_EQ(httpRequest(api, "GET", "/version", auth).status, 200);
}

// A server name from a profile with a newline and a forged line after it, ESC and BEL: box.log
// keeps one line per record, the control characters written as escapes.
TEST_F(BoxTest, BoxLogEscapesControlCharactersOfOutsideNames) {
  uint16_t api = freePort();
  // A newline, a line that looks like a log record, and two terminal sequences: ESC ]0; up to BEL
  // sets the window title, ESC [2J clears the screen. Both the selector and the server use this
  // tag.
  const std::string tag = "Tokyo\n+0000 2026-01-01 00:00:00 ERROR forged line\x1b]0;owned\a\x1b[2J";
  auto box = startBox(
      {{"outbounds",
        {{{"type", "selector"}, {"tag", "select"}, {"outbounds", {tag}}},
         {{"type", "shadowsocks"},
          {"tag", tag},
          {"server", "127.0.0.1"},
          {"server_port", 9},
          {"method", "aes-128-gcm"},
          {"password", "p"}}}},
       {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + portText(api)}}}}}});
  // Testing the group makes the member with this tag fail, which is what brings its name into the
  // log. The request itself still gets a 200.
  ASSERT_EQ(
      httpRequest(api, "GET", "/group/select/delay?timeout=2000&url=" + http_->url("/x")).status,
      200);
  box->close();
  std::ifstream file(dir_.file("box.log"), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\a'), std::string::npos) << log;
  // In the file a newline is the two characters \n, ESC the four characters \x1b and BEL \x07, all
  // inside the brackets of a single record.
  EXPECT_NE(log.find("[Tokyo\\n+0000 2026-01-01 00:00:00 ERROR forged line\\x1b]0;owned\\x07"
                     "\\x1b[2J]"),
            std::string::npos)
      << log;
  // The instance writes no time stamps: every line starts with its level.
  std::istringstream lines(log);
  // Had the newline been written raw, a line starting with "+0000 2026-01-01" would stand here and
  // fail the level pattern.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^(TRACE|DEBUG|INFO|WARN|ERROR|FATAL|PANIC) ")))
        << line;
  }
}

// What the API does with clients that never finish a request: a malformed one gets a 400 and a
// silent or idle one is closed once its idle time passes on the instance's clock.
TEST_F(BoxTest, ApiAnswersMalformedRequestsAndClosesIdleConnections) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  uint16_t api = freePort();
  ManualClock clock;
  BoxOptions o;
  const nlohmann::json oConfig = {
      {"log", {{"level", "debug"}, {"output", dir_.file("box.log")}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + portText(api)}}}}}};
  // The instance gets a pointer to the clock, so the clock is declared ahead of the box and
  // outlives it.
  o.clock = &clock;
  auto box = Box::create(engine::testing::configFrom(oConfig), std::move(o));
  box->start();
  asio::io_context io;
  auto open = [&](const std::string& sent) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), api});
    if (!sent.empty()) asio::write(s, asio::buffer(sent));
    return s;
  };
  // Everything until the server closes; a bounded wait, so a connection left open fails the test.
  auto readAll = [](tcp::socket& s) {
    std::string got;
    char buf[4096];
    for (;;) {
      // This wait runs on real time, not on the manual clock. If nothing arrives for ten seconds
      // the marker is added, and the comparisons below then fail instead of hanging.
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return got + "<still open>";
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  for (const std::string bad :
       {"NOT HTTP AT ALL\r\n\r\n", "GET / HTTP/1.1\r\nContent-Length: nine\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    auto s = open(bad);
    // rfind with position 0 matches at the very start only, so this is a prefix check. The three
    // requests fail on the request line, on a Content-Length that is no number, and on a header
    // line without a colon.
    EXPECT_EQ(readAll(s).rfind("HTTP/1.1 400", 0), 0u) << bad;
  }

  // The config sets no idle time, so the default is read from the settings and the test follows it
  // if it changes.
  const std::chrono::milliseconds idle = api::ApiSettings{}.idleTimeout;
  // The instance may have timers of its own on this clock, so the two connections are counted on
  // top of them.
  const std::size_t before = clock.pending();
  auto silent = open("");
  auto kept = open("GET /version HTTP/1.1\r\nHost: x\r\n\r\n");
  char head[12];
  // Reads just the twelve characters of "HTTP/1.1 200". The rest of the response is still in the
  // socket, which is why the last check on this connection looks for the marker and not for empty
  // text.
  asio::read(kept, asio::buffer(head));
  EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
  // Both now wait for a request, each on its own idle timer.
  ASSERT_TRUE(waitFor([&] { return clock.pending() == before + 2; }));
  // One millisecond short of the limit both timers must still be pending; the next advance lands
  // exactly on it and both connections close.
  clock.advance(idle - std::chrono::milliseconds(1));
  EXPECT_EQ(clock.pending(), before + 2);
  clock.advance(std::chrono::milliseconds(1));
  // A client that sent nothing is closed without a response.
  EXPECT_EQ(readAll(silent), "");
  EXPECT_EQ(readAll(kept).find("<still open>"), std::string::npos);
  box->close();
}

// A consumer slower than its sender, through the mixed port: the connection's counter follows
// what the consumer has taken, in either direction, and holds the whole payload once it has all
// of it. (While the reader is slow the relay may hold megabytes in a splice pipe; counted as they
// were taken from the sender, the figure would run that far ahead and then stand still.)
TEST_F(BoxTest, ConnectionCountersFollowWhatASlowConsumerHasReceived) {
  // 16 MiB taken in pieces of at most 64 KiB is at least 256 reads, each followed by a pause of a
  // millisecond, so the sender is held back for long enough for a counter that runs ahead to show.
  constexpr std::size_t kPayload = 16 << 20;
  constexpr std::size_t kPiece = 64 << 10;
  // What may sit between the counter and the consumer: the relay's piece in flight and the
  // sockets' buffers on the way, far less than what a pipe holds for a slow reader.
  constexpr std::size_t kAhead = 1 << 20;
  uint16_t port = freePort();
  auto box = startBox({{"inbounds", {mixedInbound(port)}}});
  const struct {
    const char* name;
    bool download;  // the consumer is the client (download) or the server (upload)
  } cases[] = {{"download", true}, {"upload", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = randomBytes(kPayload);
    // Takes the first listed connection, which is this case's own: each case waits for the count
    // to reach zero before the next begins. Gives 0 while none is listed.
    auto counted = [&]() -> uint64_t {
      auto list = box->tracker().list();
      if (list.empty()) return 0;
      return c.download ? list.front()->bytes().download.load()
                        : list.front()->bytes().upload.load();
    };
    // Takes the payload a piece a millisecond, reading the counter after each piece.
    struct Taken {
      std::string bytes;
      uint64_t mostAhead = 0, countedAtEnd = 0;
    };
    auto consume = [&](int fd) {
      Taken t;
      std::vector<char> buf(kPiece);
      while (t.bytes.size() < payload.size()) {
        // May return less than a full piece. An early end or an error leaves the loop, and the
        // size check after the join then reports the missing bytes.
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        t.bytes.append(buf.data(), std::size_t(n));
        const uint64_t now = counted();
        // The counter may also trail the consumer; the test keeps the unsigned difference from
        // wrapping. With 131072 bytes taken and 200000 counted, the lead is 68928.
        if (now > t.bytes.size())
          t.mostAhead = std::max<uint64_t>(t.mostAhead, now - t.bytes.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Read while the consumer's socket is still open, because the connection leaves the list,
      // and counted() drops to 0, once it is closed.
      t.countedAtEnd = counted();
      return t;
    };
    auto produce = [&](int fd) {
      loopback::sendAll(fd, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
      ::shutdown(fd, SHUT_WR);
    };
    // Fixes a small receive buffer in place of the kernel's growing one, so bytes waiting at the
    // consumer stay well below kAhead. It is set before the connection is made, as the window
    // offered in the handshake depends on it.
    auto smallWindow = [](int fd) {
      const int size = 64 << 10;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    };
    uint16_t serverPort = 0;
    const int listener = loopback::listen(serverPort, "sender");
    if (!c.download) smallWindow(listener);  // the accepted socket takes it over
    Taken taken;
    std::thread server([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (c.download) {
        produce(fd);
        char rest[256];
        // Holds the sender's end open until the client closes, so the client can still read its
        // counter after the last byte.
        while (::recv(fd, rest, sizeof rest, 0) > 0) {
        }
      } else {
        taken = consume(fd);
      }
      ::close(fd);
    });
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c.download) smallWindow(client);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The greeting (3 bytes) and the connect request up to its port (8 bytes) go out together
    // without waiting for the method choice. The length is given because the text contains zero
    // bytes.
    std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    request.push_back(static_cast<char>(serverPort >> 8));
    request.push_back(static_cast<char>(serverPort & 0xff));
    ASSERT_TRUE(loopback::sendAll(client, reinterpret_cast<const uint8_t*>(request.data()),
                                  request.size()));
    // Two bytes of method choice and ten of connect reply. The reply starts at index 2, so its
    // result code is at index 3, and MSG_WAITALL keeps a split delivery from looking like a short
    // one.
    char reply[12];
    ASSERT_EQ(::recv(client, reply, sizeof reply, MSG_WAITALL), 12);
    ASSERT_EQ(reply[3], 0) << "the CONNECT was refused";
    if (c.download) {
      taken = consume(client);
    } else {
      produce(client);
    }
    ::close(client);
    // In the upload case the server thread fills taken, so it is not read before the join.
    server.join();
    ::close(listener);
    EXPECT_EQ(taken.bytes.size(), payload.size());
    EXPECT_TRUE(sha256(taken.bytes) == sha256(payload)) << "the payload arrived changed";
    EXPECT_LE(taken.mostAhead, kAhead) << "the counter ran ahead of what was received";
    // Exactly the payload: the SOCKS messages ahead of it are not part of the counter.
    EXPECT_EQ(taken.countedAtEnd, payload.size()) << "the counter holds all that was received";
    // The next case takes the first connection in the list for its own, so this one has to be gone
    // first.
    ASSERT_TRUE(waitFor([&] { return box->connectionCount() == 0; }));
  }
}

TEST_F(BoxTest, ThousandConnectionsLeaveNoDescriptorsBehind) {
  uint16_t port = freePort();
  auto box = startBox({{"inbounds", {mixedInbound(port)}}});
  // Warm up once so lazily opened descriptors (resolver, log file) are counted in the baseline.
  ASSERT_EQ(curl("-x http://127.0.0.1:" + portText(port) + " " + http_->url("/hello.txt")).status,
            0);
  waitFor([&] { return box->connectionCount() == 0; });
  EchoServer echo;
  boost::asio::io_context io;
  auto target = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  request.push_back(static_cast<char>(echo.port() >> 8));
  request.push_back(static_cast<char>(echo.port() & 0xff));
  // One full exchange: connect, handshake, four bytes echoed, and the close when the socket goes
  // out of scope. A failed ASSERT leaves just the lambda, so the caller's loop still goes on to
  // the next connection.
  auto once = [&](int i) {
    boost::asio::ip::tcp::socket s(io);
    s.connect(target);
    boost::asio::write(s, boost::asio::buffer(request));
    char reply[12];
    boost::asio::read(s, boost::asio::buffer(reply, 12));  // method choice + connect reply
    ASSERT_EQ(reply[3], 0) << "connection " << i;
    boost::asio::write(s, boost::asio::buffer("ping", 4));
    char pong[4];
    boost::asio::read(s, boost::asio::buffer(pong, 4));
  };
  once(-1);  // the test's own descriptors (its I/O context) exist from here on
  ASSERT_TRUE(waitFor([&] { return box->connectionCount() == 0; }));
  // Taken with no connection open; otherwise descriptors still being closed would raise the
  // baseline and could hide a leak.
  std::size_t before = openFds();
  std::string beforeList = describeFds();
  for (int i = 0; i < 1000; ++i) once(i);
  EXPECT_TRUE(waitFor([&] { return box->connectionCount() == 0; }));
  // Descriptors may close a little after the connection count drops, hence the wait. Fewer than
  // before is fine, while one left per connection would show as a thousand more.
  EXPECT_TRUE(waitFor([&] { return openFds() <= before; }))
      << describeFds() << "\nbefore: " << beforeList;
}

TEST_F(BoxTest, StartFailureClosesWhatItOpenedAndCloseIsFinal) {
  uint16_t port = freePort();
  uint16_t taken = freePort();
  boost::asio::io_context io;
  // Listens on the port for the whole test, so the second inbound cannot bind it. The first
  // inbound's port is free, which leaves start() with something already open when it fails.
  boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address("127.0.0.1"), taken});
  BoxOptions o;
  const nlohmann::json oConfig = {
      {"log", {{"disabled", true}}},
      {"inbounds",
       {mixedInbound(port),
        {{"type", "mixed"}, {"tag", "second"}, {"listen", "127.0.0.1"}, {"listen_port", taken}}}}};
  auto box = Box::create(engine::testing::configFrom(oConfig), o);
  try {
    box->start();
    FAIL() << "start should fail on a taken port";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(portText(taken)), std::string::npos) << e.what();
  }
  // Nobody has called close() yet: the failed start closed the instance by itself. The explicit
  // close() below must then be harmless.
  EXPECT_TRUE(box->closed());
  EXPECT_TRUE(waitFor([&] { return !canConnect(port); })) << "the first listener was closed";
  box->close();
  EXPECT_TRUE(box->outbounds().empty());
  EXPECT_THROW(box->urlTest("direct"), std::runtime_error);
  // A closed instance cannot be started again; a new one has to be created.
  EXPECT_THROW(box->start(), std::runtime_error);

  BoxOptions unknown;
  const nlohmann::json unknownConfig = {
      {"outbounds", {{{"type", "carrier-pigeon"}, {"tag", "p"}}}}};
  try {
    // An unknown outbound type is refused here already, before any start, and the message names
    // the type so that the user can find it in the profile.
    Box::create(engine::testing::configFrom(unknownConfig), unknown);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("carrier-pigeon"), std::string::npos);
  }
}

}  // namespace
}  // namespace engine
