// Outbound multiplexing: the wire forms, the settings an outbound refuses, and end to end a
// vless or vmess outbound with "multiplex" in an instance, through its mixed inbound, to the
// proxy test server whose session destination runs the mux test server: concurrent streams of
// random payloads both ways (SHA-256 compared) and UDP over one session, for every protocol with
// and without padding; the pool's choice of sessions; a session the server drops mid-way.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "base/testing/peers.h"
#include "engine/protocol/mux/mux_outbound.h"
#include "engine/protocol/mux/mux_wire.h"
#include "engine/protocol/testing/mixed_box.h"
#include "engine/testing/mux_test_server.h"
#include "engine/testing/vless_test_server.h"
#include "engine/testing/vmess_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::mux {
namespace {

namespace asio = boost::asio;
using engine::testkit::loopback;
using engine::testkit::sha256Hex;

// Both ends use this one id: the client entries put it in "uuid" and the test servers are made
// with it, so the two always agree on the user.
constexpr const char* kUuid = "8f2a6c1e-3b7d-4e95-a0c4-52d9e1f7b638";

// Takes ints so that a test can mix numbers and character literals in one list. The iterator-pair
// constructor narrows each value to a byte, so a value above 255 would wrap instead of failing to
// compile.
std::vector<uint8_t> bytesOf(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

// Pins exact bytes first and then, for most forms, parses the same bytes back. A mistake made
// alike in the builder and the parser would survive a round trip alone, but not the comparison
// with literal bytes.
TEST(MuxWire, BuildsAndParsesTheKnownForms) {
  // Session headers: plain, and version 1 with padding (two bytes of it).
  std::vector<uint8_t> out;
  appendSessionHeader(out, {0, Protocol::kSmux, false}, 0);
  EXPECT_EQ(out, bytesOf({0, 1}));
  out.clear();
  appendSessionHeader(out, {1, Protocol::kYamux, true}, 2);
  // Version 1, protocol 2, padding flag 1, then the padding length 2 as a big-endian pair (0, 2)
  // and two zero bytes of padding: seven bytes, which is what the parser must report as consumed.
  EXPECT_EQ(out, bytesOf({1, 2, 1, 0, 2, 0, 0}));
  auto header = parseSessionHeader(out);
  ASSERT_TRUE(header.item);
  EXPECT_EQ(header.consumed, 7u);
  EXPECT_TRUE(header.item->padding);
  EXPECT_EQ(header.item->protocol, Protocol::kYamux);
  // The first five bytes end just after the padding length, so the two promised padding bytes are
  // absent. That must read as "wait for more", not as an error.
  EXPECT_TRUE(parseSessionHeader(std::span(out).first(5)).incomplete());

  // A TCP request to 127.0.0.1:80, a UDP one with addressed datagrams to a domain.
  out.clear();
  appendStreamRequest(out, {false, false, loopback(80)});
  // No flags (0, 0), address type 1 with its four bytes, then port 80 as 0, 80.
  EXPECT_EQ(out, bytesOf({0, 0, 1, 127, 0, 0, 1, 0, 80}));
  out.clear();
  appendStreamRequest(out, {true, true, adapter::Socksaddr::fromHostPort("a.example", 53)});
  // Flags 3 is the UDP bit and the packet address bit together. Type 3 is a domain, preceded by
  // its length 9 and followed by port 53.
  EXPECT_EQ(out, bytesOf({0, 3, 3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 53}));
  auto request = parseStreamRequest(out);
  ASSERT_TRUE(request.item);
  EXPECT_TRUE(request.item->udp && request.item->packetAddr);
  EXPECT_EQ(request.item->destination.domain, "a.example");

  // Status: success, and an error with its message.
  out.clear();
  appendStreamStatus(out, {false, "no"});
  EXPECT_EQ(out, bytesOf({1, 2, 'n', 'o'}));
  auto status = parseStreamStatus(out);
  ASSERT_TRUE(status.item);
  EXPECT_EQ(status.item->message, "no");
  EXPECT_TRUE(parseStreamStatus(bytesOf({0})).item->ok);

  // Frame headers: smux little-endian, yamux big-endian.
  out.clear();
  // The values have a different digit pair in every byte, so a swapped byte order shows: length
  // 0x0102 must come out as 2, 1 and the stream id 0x03040506 as 6, 5, 4, 3.
  smux::append(out, {1, smux::kPsh, 0x0102, 0x03040506});
  EXPECT_EQ(out, bytesOf({1, 2, 2, 1, 6, 5, 4, 3}));
  out.clear();
  yamux::append(out, {yamux::kWindowUpdate, yamux::kSyn, 5, 0x10000});
  EXPECT_EQ(out, bytesOf({0, 1, 0, 1, 0, 0, 0, 5, 0, 1, 0, 0}));
  auto y = yamux::parse(out);
  ASSERT_TRUE(y.item);
  EXPECT_EQ(y.item->streamId, 5u);
  EXPECT_EQ(y.item->length, 0x10000u);

  // Datagrams with and without their address.
  out.clear();
  std::vector<uint8_t> payload = {9, 8, 7};
  auto to = loopback(53);
  appendDatagram(out, &to, payload);
  auto d = parseDatagram(out, true);
  ASSERT_TRUE(d.item);
  EXPECT_EQ(d.item->address, to);
  EXPECT_EQ(std::vector<uint8_t>(d.item->payload.begin(), d.item->payload.end()), payload);
  // One byte short of the payload is still an incomplete datagram; the parser must not hand out a
  // truncated one.
  EXPECT_TRUE(parseDatagram(std::span(out).first(out.size() - 1), true).incomplete());
}

// Each parser runs while the table is being built, and only its error text is kept. The loop asks
// just that the text is not empty, because incomplete input also yields no item but leaves the
// error empty.
TEST(MuxWire, RefusesMalformedInput) {
  struct Case {
    const char* what;
    std::string error;
  } cases[] = {
      {"session version 2", parseSessionHeader(bytesOf({2, 0})).error},
      {"session protocol 3", parseSessionHeader(bytesOf({0, 3})).error},
      {"padding flag 2", parseSessionHeader(bytesOf({1, 0, 2})).error},
      {"request flags 4", parseStreamRequest(bytesOf({0, 4, 1, 1, 2, 3, 4, 0, 1})).error},
      {"request address type 9", parseStreamRequest(bytesOf({0, 0, 9})).error},
      {"status 2", parseStreamStatus(bytesOf({2})).error},
      {"status message too long", parseStreamStatus(bytesOf({1, 0x80, 0x80, 0x01})).error},
      {"smux version 3", smux::parse(bytesOf({3, 0, 0, 0, 0, 0, 0, 0})).error},
      {"smux command 5", smux::parse(bytesOf({1, 5, 0, 0, 0, 0, 0, 0})).error},
      {"yamux version 1", yamux::parse(bytesOf({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})).error},
      {"yamux type 4", yamux::parse(bytesOf({0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})).error},
      {"datagram address type 0", parseDatagram(bytesOf({0, 0, 1, 5}), true).error},
  };
  // The case's name is printed on failure, since the error itself is then empty and would tell
  // nothing.
  for (const auto& c : cases) EXPECT_FALSE(c.error.empty()) << c.what;
}

// An outbound built by the engine's registry from its JSON, as a configuration builds it.
struct Built {
  asio::io_context& io;
  BuildContext ctx;
  std::shared_ptr<adapter::Outbound> outbound;
  Built(asio::io_context& io, const nlohmann::json& entry) : io(io) {
    ctx.executor = io.get_executor();
    ctx.registry = &builtinRegistry();
    // The dialers have to be in the context before the factory runs, because the factory gets the
    // finished context together with the decoded entry.
    installDialers(ctx);
    auto decoded = engine::testing::outboundFrom(entry);
    outbound = ctx.registry->outbound(decoded.type)->factory(decoded, ctx);
  }
  ~Built() {
    if (outbound) outbound->close();
  }
};

// The port only matters to tests that dial. The settings test passes 443 with nothing listening
// there, since it builds outbounds and never connects.
nlohmann::json vlessEntry(uint16_t port, nlohmann::json multiplex) {
  return {{"type", "vless"},     {"tag", "out"},  {"server", "127.0.0.1"},
          {"server_port", port}, {"uuid", kUuid}, {"multiplex", std::move(multiplex)}};
}

// The settings are checked while the outbound is built, so a wrong one must throw
// std::invalid_argument from the factory. Another exception type is not caught here and fails the
// test as well.
TEST(MuxSettings, RefusesWhatCannotRunByName) {
  asio::io_context io;
  struct Case {
    nlohmann::json entry;
    std::string message;
  } cases[] = {
      {vlessEntry(443, {{"enabled", true}, {"brutal", {{"enabled", true}, {"up_mbps", 10}}}}),
       "vless[out]: multiplex \"brutal\" is not supported (TCP Brutal needs its kernel module"},
      {vlessEntry(443, {{"enabled", true}, {"max_streams", 4}, {"max_connections", 2}}),
       "vless[out]: multiplex max_streams conflicts with max_connections and min_streams"},
      {vlessEntry(443, {{"enabled", true}, {"max_streams", 4}, {"min_streams", 2}}),
       "vless[out]: multiplex max_streams conflicts with max_connections and min_streams"},
      {vlessEntry(443, {{"enabled", true}, {"protocol", "mplex"}}),
       "vless[out]: multiplex protocol \"mplex\" is unknown"},
      {[] {
         // Flow and TLS are not parameters of vlessEntry, so a lambda adds them to its result
         // inside the initialiser.
         auto e = vlessEntry(443, {{"enabled", true}});
         e["flow"] = "xtls-rprx-vision";
         e["tls"] = {{"enabled", true}, {"server_name", "mux.vexlane.test"}};
         return e;
       }(),
       "vless[out]: multiplex cannot carry the flow \"xtls-rprx-vision\""},
  };
  for (const auto& c : cases) {
    try {
      Built built(io, c.entry);
      ADD_FAILURE() << "built: " << c.entry.dump();
    } catch (const std::invalid_argument& e) {
      // Compares only as many characters as the case gives, so an expected message may stop early,
      // as the "brutal" one does, and whatever follows it is free to change. The full text is
      // printed on a mismatch.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
  }
  // A disabled multiplex, brutal or not, changes nothing.
  Built plain(io, vlessEntry(443, {{"enabled", false}, {"brutal", {{"enabled", true}}}}));
  // The type of the built object tells whether multiplexing is on: with "enabled" false the
  // registry must return the plain outbound, not a MuxOutbound with nothing to do.
  EXPECT_EQ(dynamic_cast<MuxOutbound*>(plain.outbound.get()), nullptr);
  Built muxed(io, vlessEntry(443, {{"enabled", true}}));
  EXPECT_NE(dynamic_cast<MuxOutbound*>(muxed.outbound.get()), nullptr);
}

// A proxy test server of `kind` whose session destination runs `mux`; other destinations are
// relayed as usual.
struct ProxyPeer {
  std::unique_ptr<engine::testkit::VlessTestServer> vless;
  std::unique_ptr<engine::testkit::VmessTestServer> vmess;
  // Exactly one of the two servers is made, and port() and entry() tell the kind by which pointer
  // is set; a kind other than "vless" makes a vmess server. The handlers keep a reference to
  // `mux`, so it must be declared before the peer and outlive it.
  ProxyPeer(asio::io_context& io, const std::string& kind, engine::testkit::MuxTestServer& mux) {
    if (kind == "vless") {
      vless = std::make_unique<engine::testkit::VlessTestServer>(
          io, kUuid,
          [&mux](const engine::testkit::VlessRequest& r,
                 adapter::Stream& s) -> asio::awaitable<void> {
            if (engine::testkit::MuxTestServer::isSessionDestination(r.destination)) {
              co_await mux.serve(s);
            } else if (r.command == 1) {
              co_await engine::testkit::relayTcp(s, r.destination);
            }
          });
    } else {
      vmess = std::make_unique<engine::testkit::VmessTestServer>(
          io, kUuid,
          [&mux](const engine::testkit::VmessRequest& r,
                 engine::testkit::VmessServerStream& s) -> asio::awaitable<void> {
            if (engine::testkit::MuxTestServer::isSessionDestination(r.destination)) {
              co_await mux.serve(s);
            } else if (r.command == 1) {
              co_await engine::testkit::relayTcp(s, r.destination);
            }
          });
    }
  }
  uint16_t port() const { return vless ? vless->port() : vmess->port(); }
  nlohmann::json entry(nlohmann::json multiplex) const {
    nlohmann::json e = {{"type", vless ? "vless" : "vmess"},
                        {"tag", "out"},
                        {"server", "127.0.0.1"},
                        {"server_port", port()},
                        {"uuid", kUuid},
                        {"multiplex", std::move(multiplex)}};
    // Only the vmess entry gets a cipher; the vless one is left without the key.
    if (vmess) e["security"] = "aes-128-gcm";
    return e;
  }
};

// Echoes `payloads` through one stream each, all at once; returns the SHA-256 of what came back.
asio::awaitable<std::vector<std::string>> echoConcurrently(
    adapter::Outbound& out, adapter::Socksaddr dest, const std::vector<std::string>& payloads) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> hashes(payloads.size());
  std::size_t left = payloads.size();
  std::exception_ptr failure;
  // The spawned coroutines refer to `out`, `dest`, `payloads`, `hashes` and `left` in this frame.
  // It therefore must not finish before the last of them, even after one has failed. Only `i` is
  // copied, because the loop changes it.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          adapter::Metadata md;
          auto stream = co_await out.dialTcp(dest, md);
          std::string got = co_await engine::testkit::echoThrough(*stream, payloads[i]);
          hashes[i] = sha256Hex(got);
        },
        [&](std::exception_ptr e) {
          // Keeps the first failure and still counts down, so that a failed stream cannot leave
          // the wait below hanging. No lock is needed as long as `ex` runs its handlers on one
          // thread.
          if (e && !failure) failure = e;
          --left;
        });
  }
  while (left > 0) co_await asio::post(ex, asio::use_awaitable);
  // Rethrown only now, when no coroutine uses this frame any more.
  if (failure) std::rethrow_exception(failure);
  co_return hashes;
}

// One row of the protocol matrix. `name` becomes the suffix of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct EndToEndCase {
  const char* name;
  const char* kind;
  const char* protocol;
  bool padding;
};

const EndToEndCase kEndToEnd[] = {
    {"VlessSmux", "vless", "smux", false},   {"VlessSmuxPadded", "vless", "smux", true},
    {"VlessYamux", "vless", "yamux", false}, {"VlessYamuxPadded", "vless", "yamux", true},
    {"VlessH2mux", "vless", "h2mux", false}, {"VlessH2muxPadded", "vless", "h2mux", true},
    {"VmessSmux", "vmess", "smux", false},   {"VmessSmuxPadded", "vmess", "smux", true},
    {"VmessYamux", "vmess", "yamux", false}, {"VmessYamuxPadded", "vmess", "yamux", true},
    {"VmessH2mux", "vmess", "h2mux", false}, {"VmessH2muxPadded", "vmess", "h2mux", true},
};

class MuxEndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(MuxEndToEnd, CarriesConcurrentStreamsAndUdpOverOneSession) {
  const EndToEndCase& c = GetParam();
  asio::io_context io;
  base::testing::TempDir dir;
  // Declared before the peer and the instance, so it is destroyed after both: the peer's handlers
  // refer to it.
  engine::testkit::MuxTestServer mux(io);
  ProxyPeer peer(io, c.kind, mux);
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  uint16_t udpEchoes[2] = {engine::testkit::startUdpEcho(io), engine::testkit::startUdpEcho(io)};
  engine::testkit::MixedInstance instance(
      io, peer.entry({{"enabled", true}, {"protocol", c.protocol}, {"padding", c.padding}}),
      (dir.path() / "engine.log").string(), "warn", 1);

  // Four TCP connections at once, of different sizes, each echoed whole. The instance has one
  // I/O thread, so they all go on the one session its thread keeps.
  std::vector<std::string> payloads;
  // The sizes are 90000, 160001, 230002 and 300003 bytes, so the streams end at different times.
  // Each has its own seed, so bytes delivered to the wrong stream change a hash.
  for (unsigned i = 0; i < 4; ++i)
    payloads.push_back(engine::testkit::randomText(90000 + i * 70001, 300 + i));
  auto hashes = engine::testkit::runTask(
      io, echoConcurrently(instance.client(), loopback(tcpEcho), payloads));
  for (std::size_t i = 0; i < payloads.size(); ++i)
    EXPECT_EQ(hashes[i], sha256Hex(payloads[i])) << "stream " << i;

  // UDP: datagrams to two peers through one flow; each reply from the peer it was sent to.
  engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
    adapter::Metadata md;
    auto first = loopback(udpEchoes[0]);
    auto conn = co_await instance.client().listenPacket(first, md);
    std::string got(65536, '\0');
    // Even rounds go to the first peer and odd ones to the second, with sizes from 100 to 4655
    // bytes. Each reply is read before the next datagram is sent, so reordering cannot upset the
    // comparison.
    for (unsigned i = 0; i < 6; ++i) {
      auto dest = loopback(udpEchoes[i % 2]);
      std::string datagram = engine::testkit::randomText(100 + i * 911, 70 + i);
      co_await conn->writeTo(asio::buffer(datagram), dest);
      adapter::Socksaddr from;
      std::size_t n = co_await conn->readFrom(asio::buffer(got), from);
      EXPECT_EQ(sha256Hex(got.substr(0, n)), sha256Hex(datagram)) << "datagram " << i;
      EXPECT_EQ(from, dest) << "datagram " << i;
    }
    conn->close();
  }());

  // Counted by the server, so these numbers show what really crossed the connection, not what the
  // client believes it did.
  EXPECT_EQ(mux.seen().sessions, 1) << "the streams did not share one session";
  EXPECT_EQ(mux.seen().paddedSessions, c.padding ? 1 : 0);
  EXPECT_EQ(mux.seen().protocol, c.protocol);
  // Four TCP streams and one for UDP: both peers' datagrams share a single stream, which is why
  // udpStreams is 1 and not 2.
  EXPECT_EQ(mux.seen().streams, 5);
  EXPECT_EQ(mux.seen().udpStreams, 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxEndToEnd, ::testing::ValuesIn(kEndToEnd),
                         [](const auto& info) { return std::string(info.param.name); });

struct PoolCase {
  const char* name;
  nlohmann::json multiplex;
  int sessions;  // for six streams open at once
};

class MuxPool : public ::testing::TestWithParam<PoolCase> {};

// Builds the outbound directly instead of through an instance, so that the test can reach the pool
// object and read its own count of sessions.
TEST_P(MuxPool, SpreadsStreamsOverSessionsAsConfigured) {
  const PoolCase& c = GetParam();
  asio::io_context io;
  engine::testkit::MuxTestServer mux(io);
  ProxyPeer peer(io, "vless", mux);
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  Built built(io, peer.entry(c.multiplex));
  auto* pool = dynamic_cast<MuxOutbound*>(built.outbound.get());
  ASSERT_NE(pool, nullptr);
  engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
    std::vector<adapter::StreamPtr> open;
    for (unsigned i = 0; i < 6; ++i) {
      adapter::Metadata md;
      auto dest = loopback(tcpEcho);
      auto stream = co_await built.outbound->dialTcp(dest, md);
      std::string payload = engine::testkit::randomText(5000 + i, 900 + i);
      // The echo completes before the next dial, so each choice of a session is made with the
      // earlier streams established and still open.
      std::string got = co_await engine::testkit::echoThrough(*stream, payload);
      EXPECT_EQ(sha256Hex(got), sha256Hex(payload));
      open.push_back(std::move(stream));  // kept open, so each counts on its session
    }
    for (auto& s : open) s->close();
  }());
  // The client's count and the server's must agree: a session the pool opened but never used, or
  // one it failed to count, would part them.
  EXPECT_EQ(int(pool->sessionsOpened()), c.sessions);
  EXPECT_EQ(mux.seen().sessions, c.sessions);
}

// Expected sessions for six open streams: the default limit leaves room for all six on one. A
// limit of two gives 6 / 2 = 3, and so does a minimum of two with no cap, as a new session opens
// once the others hold two. With a minimum of one and a cap of two, the first two streams open a
// session each and the other four share them.
const PoolCase kPools[] = {
    {"DefaultsToEightStreamsASession", {{"enabled", true}, {"protocol", "smux"}}, 1},
    {"MaxStreamsTwo", {{"enabled", true}, {"protocol", "yamux"}, {"max_streams", 2}}, 3},
    {"MinStreamsTwoWithoutLimit", {{"enabled", true}, {"protocol", "smux"}, {"min_streams", 2}}, 3},
    {"MaxConnectionsTwoAlone",
     {{"enabled", true}, {"protocol", "yamux"}, {"max_connections", 2}},
     2},
    {"MinStreamsOneUpToTwoConnections",
     {{"enabled", true}, {"protocol", "h2mux"}, {"min_streams", 1}, {"max_connections", 2}},
     2},
};

INSTANTIATE_TEST_SUITE_P(Settings, MuxPool, ::testing::ValuesIn(kPools),
                         [](const auto& info) { return std::string(info.param.name); });

class MuxSessionLoss : public ::testing::TestWithParam<const char*> {};

// A lost session has to show in two places: in the open stream as an error, and in the pool as a
// fresh session for the next dial.
TEST_P(MuxSessionLoss, ADroppedSessionFailsItsStreamsAndTheNextStreamOpensANewOne) {
  asio::io_context io;
  engine::testkit::MuxTestServer mux(io);
  ProxyPeer peer(io, "vless", mux);
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  Built built(io, peer.entry({{"enabled", true}, {"protocol", GetParam()}}));
  auto* pool = dynamic_cast<MuxOutbound*>(built.outbound.get());
  ASSERT_NE(pool, nullptr);
  engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
    adapter::Metadata md;
    auto dest = loopback(tcpEcho);
    auto stream = co_await built.outbound->dialTcp(dest, md);
    std::string payload = engine::testkit::randomText(20000, 5);
    // The echo proves the stream worked before the drop, so a failure afterwards comes from the
    // drop and not from the setup.
    std::string got = co_await engine::testkit::echoThrough(*stream, payload);
    EXPECT_EQ(sha256Hex(got), sha256Hex(payload));

    mux.dropSessions();
    std::string error;
    try {
      std::vector<char> buf(1024);
      // Reads until the stream throws. A clean end (0 bytes) also leaves the loop, but with
      // `error` empty, so a lost session reported as an ordinary end of stream fails the check
      // below.
      for (;;) {
        std::size_t n = co_await stream->readSome(asio::buffer(buf));
        if (n == 0) break;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("vless[out]: multiplex session"), std::string::npos) << error;

    // Dials on the same outbound without any reset: the pool itself must notice that its session
    // is gone. The two counts of 2 at the end confirm that it opened one replacement.
    auto again = co_await built.outbound->dialTcp(dest, md);
    std::string second = engine::testkit::randomText(30000, 6);
    std::string echoed = co_await engine::testkit::echoThrough(*again, second);
    EXPECT_EQ(sha256Hex(echoed), sha256Hex(second));
  }());
  EXPECT_EQ(pool->sessionsOpened(), 2u);
  EXPECT_EQ(mux.seen().sessions, 2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxSessionLoss, ::testing::Values("smux", "yamux", "h2mux"));

// Nothing listens on the chosen port, so the mux server's own connection fails and it answers with
// an error status. The dial is outside the try block because it is expected to succeed; the
// refusal must surface at the first read.
TEST(MuxStreams, TheServersRefusalNamesTheOutboundAndTheDestination) {
  asio::io_context io;
  engine::testkit::MuxTestServer mux(io);
  ProxyPeer peer(io, "vless", mux);
  uint16_t closed = base::testing::freePort();
  Built built(io, peer.entry({{"enabled", true}, {"protocol", "yamux"}}));
  std::string error = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
    adapter::Metadata md;
    auto dest = loopback(closed);
    auto stream = co_await built.outbound->dialTcp(dest, md);
    std::vector<char> buf(16);
    try {
      co_await stream->readSome(asio::buffer(buf));
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    // A read that does not throw gives an empty text, which the search below cannot match.
    co_return std::string();
  }());
  EXPECT_NE(error.find("vless[out]: the server refused the stream to 127.0.0.1:" +
                       std::to_string(closed) + ": connect failed"),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace engine::protocol::mux
