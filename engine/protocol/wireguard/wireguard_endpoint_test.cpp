/*
 * Checks how option entries turn into EndpointSettings, then runs a whole tunnel over loopback
 * UDP. The settings tests decode JSON or fill option structs and look at the resulting fields or
 * the exception text. In the tunnel test eight uploads share one endpoint; LoopbackServer opens
 * their datagrams with its own Peer, records where each TCP segment falls in its flow, and passes
 * the packet to an accepting stack. That stack's replies are sealed by the same Peer and go back
 * to the address the last datagram came from. An upload is judged by the digest the server
 * returns, the order by the server's counters.
 */
#include "engine/protocol/wireguard/wireguard_endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "engine/crypto/hash.h"
#include "engine/netstack/ip_packet.h"
#include "engine/netstack/stack.h"
#include "engine/option/codec.h"
#include "engine/option/endpoint.h"
#include "engine/option/outbound.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/wireguard/peer.h"

namespace engine::protocol::wireguard {
namespace {

// A well-formed key made anew in each run. The settings tests use it for private, public and
// pre-shared keys alike, since they convert keys but never shake hands with them.
const std::string kKey = keyText(publicKeyOf(generatePrivateKey()));

TEST(WireGuardSettings, ReadsTheEndpointAndTheWarpStyleOutboundForms) {
  auto ep = option::decodeEndpoint(nlohmann::ordered_json::parse(R"({
    "type": "wireguard", "tag": "wg", "address": ["172.16.0.2/32", "fd01::2/128"],
    "private_key": ")" + kKey + R"(", "mtu": 1280,
    "peers": [{"address": "10.0.0.1", "port": 2408, "public_key": ")" +
                                                                 kKey + R"(",
               "pre_shared_key": ")" + kKey + R"(", "allowed_ips": ["0.0.0.0/0", "::/0"],
               "persistent_keepalive_interval": 25, "reserved": [1, 2, 3]}]})"));
  ASSERT_TRUE(ep) << ep.error().message;
  auto s = settingsFrom("wg", *ep->as<option::WireGuardEndpointOptions>());
  EXPECT_EQ(s.addresses.size(), 2u);
  EXPECT_EQ(s.mtu, 1280u);
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].host, "10.0.0.1");
  EXPECT_EQ(s.peers[0].port, 2408);
  EXPECT_EQ(s.peers[0].persistentKeepalive.count(), 25);
  EXPECT_EQ(s.peers[0].reserved, (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_TRUE(s.peers[0].allowedIps[0].contains(boost::asio::ip::make_address("1.2.3.4")));

  // The generated WARP outbound: "address" prefixes, one peer, default MTU when none is given.
  auto ob = option::decodeOutbound(nlohmann::ordered_json::parse(R"({
    "type": "wireguard", "tag": "WARP", "name": "WARP", "mtu": 1330,
    "private_key": ")" + kKey + R"(", "address": ["172.16.0.2/24", "2606:4700::2/128"],
    "peers": [{"address": "162.159.192.1", "port": 0, "public_key": ")" +
                                                                 kKey + R"(",
               "reserved": [9, 8, 7]}]})"));
  ASSERT_TRUE(ob) << ob.error().message;
  try {
    settingsFrom("WARP", *ob->as<option::WireGuardOutboundOptions>());
    // Reached only if the conversion returned; the keys and addresses are well formed, so the zero
    // port is what must be reported.
    ADD_FAILURE() << "port 0 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "peers[0]: missing port");
  }

  // The single-peer outbound form.
  auto single = option::decodeOutbound(nlohmann::ordered_json::parse(R"({
    "type": "wireguard", "tag": "w", "server": "wg.example", "server_port": 51820,
    "local_address": ["10.1.0.2/32"], "private_key": ")" + kKey + R"(",
    "peer_public_key": ")" + kKey + R"(", "reserved": [0, 0, 1]})"));
  ASSERT_TRUE(single) << single.error().message;
  auto w = settingsFrom("w", *single->as<option::WireGuardOutboundOptions>());
  ASSERT_EQ(w.peers.size(), 1u);
  EXPECT_EQ(w.peers[0].host, "wg.example");
  EXPECT_EQ(w.peers[0].reserved[2], 1);
  // The JSON gives no mtu, so the default must appear, the same 1408 that EndpointSettings starts
  // with.
  EXPECT_EQ(w.mtu, 1408u);
}

TEST(WireGuardSettings, MalformedKeysNameTheirField) {
  struct Case {
    std::string privateKey, publicKey, message;
  };
  const Case cases[] = {
      {"abc", kKey, "private_key: malformed key"},
      {kKey, "AAAA", "peers[0].public_key: malformed key"},
  };
  for (const auto& c : cases) {
    option::WireGuardEndpointOptions o;
    o.address = {"10.0.0.2/32"};
    o.privateKey = c.privateKey;
    option::WireGuardPeerOptions p;
    p.address = "10.0.0.1";
    p.port = 51820;
    p.publicKey = c.publicKey;
    o.peers.push_back(p);
    try {
      settingsFrom("wg", o);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

namespace asio = boost::asio;

// Two lower-case digits per byte, high half first: 0xa3 gives "a3", so a digest is 64 characters.
std::string hexDigest(std::span<const uint8_t> data) {
  auto d = crypto::sha256(data);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A WireGuard server on loopback made of the engine's own parts: the protocol machine as the
// responder and an accepting stack behind it, whose connections read everything and answer
// with its SHA-256. It notes, per TCP flow, every data segment arriving below the highest one
// seen that brings bytes not seen before: a segment that overtook another (a retransmission
// brings only bytes that came before).
class LoopbackServer {
 public:
  LoopbackServer(const Key& own, const Key& client)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        machine_(PeerConfig{own, client, {}, {}, std::chrono::seconds(0)}) {
    // Eight uploads arrive in bursts. A datagram dropped for want of buffer space would come again
    // later with bytes not yet seen, and note() would count it as overtaken.
    socket_.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    netstack::StackConfig cfg;
    cfg.accepting = true;
    cfg.mtu = 1420;
    netstack::StackHandlers h;
    h.output = [this](crypto::Bytes packet) {
      Peer::Output out;
      machine_.send(packet, std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
                    out);
      sendAll(out);
    };
    h.onTcp = [this](adapter::StreamPtr s, adapter::Socksaddr, adapter::Socksaddr) {
      asio::co_spawn(io_, digestAndAnswer(std::move(s)), asio::detached);
    };
    stack_ = netstack::Stack::create(io_.get_executor(), adapter::systemClock(), cfg, h);
    asio::co_spawn(io_, receiveLoop(), asio::detached);
    // Started last, so that the stack, the socket and the receive loop are set up before any
    // handler runs.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The closing is posted so that it runs on the thread that serves the socket and the stack.
  // Closing the socket ends receiveLoop with an error, and dropping the work guard lets run()
  // return once nothing is pending; without that the join would never finish.
  ~LoopbackServer() {
    asio::post(io_, [this] {
      stack_->close();
      boost::system::error_code ec;
      socket_.close(ec);
      work_.reset();
    });
    thread_.join();
  }
  // The socket was bound to port 0, so the system chose the port and clients must ask for it here.
  uint16_t port() const { return socket_.local_endpoint().port(); }
  std::size_t overtaken() {
    std::lock_guard lock(mu_);
    return overtaken_;
  }
  std::size_t flows() {
    std::lock_guard lock(mu_);
    return flows_.size();
  }

 private:
  struct Flow {
    uint32_t first = 0, top = 0;  // top: the end of the highest segment, from `first`
    std::vector<bool> seen;       // by offset from `first`
  };

  // Send errors are ignored: the datagram is then simply lost, as on a network, and TCP sends its
  // data again. The list is emptied so that reusing `out` cannot send a datagram twice.
  void sendAll(Peer::Output& out) {
    boost::system::error_code ec;
    for (const auto& d : out.datagrams) socket_.send_to(asio::buffer(d), client_, 0, ec);
    out.datagrams.clear();
  }

  // Flows are told apart by the client's source port, and segments without payload are skipped.
  // Example with 1000-byte segments: after offsets 0 and 2000 have come, `top` is 3000; the one at
  // 1000 then brings unseen bytes below it and counts once. A repeat of the one at 0 finds its
  // bytes marked and does not count.
  void note(std::span<const uint8_t> packet) {
    auto p = netstack::parsePacket(packet);
    if (!p || p->protocol != netstack::kProtoTcp || p->payload.empty()) return;
    std::lock_guard lock(mu_);
    auto [it, added] = flows_.try_emplace(p->tcp.srcPort);
    auto& f = it->second;
    if (added) f.first = p->tcp.seq;
    // Unsigned subtraction keeps offsets right when sequence numbers wrap: from a first of
    // 0xFFFFFF00, a seq of 0x100 is offset 512.
    const uint32_t at = p->tcp.seq - f.first, end = at + uint32_t(p->payload.size());
    if (f.seen.size() < end) f.seen.resize(end);
    bool fresh = false;
    // Bytes from `top` upwards are new in any case, so just the part below it is searched, and one
    // unseen byte is enough.
    for (uint32_t i = at; i < std::min(end, f.top) && !fresh; ++i) fresh = !f.seen[i];
    if (fresh) ++overtaken_;
    std::fill(f.seen.begin() + at, f.seen.begin() + end, true);
    f.top = std::max(f.top, end);
  }

  adapter::Task<void> receiveLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      std::size_t n = co_await socket_.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Set before the machine runs, because its answers, the handshake response among them, are
      // sent to this address.
      client_ = from;
      Peer::Output out;
      machine_.receive({buf.data(), n}, std::chrono::steady_clock::now(),
                       std::chrono::system_clock::now(), out);
      sendAll(out);
      // Feeding the stack may call the output handler, which fills an Output of its own, so the
      // list walked here stays unchanged.
      for (const auto& packet : out.packets) {
        note(packet);
        stack_->input(packet);
      }
    }
  }

  // Reading ends when the client shuts down its writing side; until then no answer is sent. After
  // an exception the client gets no full digest, and its comparison fails.
  adapter::Task<void> digestAndAnswer(adapter::StreamPtr s) {
    std::vector<uint8_t> got, buf(65536);
    try {
      for (;;) {
        std::size_t n = co_await s->readSome(asio::buffer(buf));
        if (n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
      }
      const std::string digest = hexDigest(got);
      co_await s->writeAll(asio::buffer(digest));
      co_await s->shutdownWrite();
    } catch (...) {
    }
  }

  // Declared first because the work guard and the socket are built from it, and so destroyed after
  // them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint client_;
  Peer machine_;
  std::shared_ptr<netstack::Stack> stack_;
  std::mutex mu_;
  std::map<uint16_t, Flow> flows_;
  std::size_t overtaken_ = 0;
  std::thread thread_;
};

// Uploads 3 MiB of random bytes on one connection through `endpoint`, in pieces as a relay
// writes them: the server's answer and the payload's own digest.
adapter::Task<std::pair<std::string, std::string>> upload(
    std::shared_ptr<adapter::Outbound> endpoint) {
  std::vector<uint8_t> data(3 << 20);
  crypto::randomBytes(data);
  const auto to = adapter::Socksaddr::fromEndpoint(
      asio::ip::tcp::endpoint(asio::ip::make_address("10.9.0.1"), 80));
  const adapter::Metadata metadata;
  auto stream = co_await endpoint->dialTcp(to, metadata);
  // 3145728 bytes make 62 pieces of 50000 and a last one of 45728.
  for (std::size_t at = 0; at < data.size(); at += 50000)
    co_await stream->writeAll(
        asio::buffer(data.data() + at, std::min<std::size_t>(50000, data.size() - at)));
  // The server answers after the end of the data, so without this both sides would wait for each
  // other.
  co_await stream->shutdownWrite();
  std::string answer;
  char buf[128];
  for (;;) {
    std::size_t n = co_await stream->readSome(asio::buffer(buf));
    if (n == 0) break;
    answer.append(buf, n);
  }
  co_return std::pair{answer, hexDigest(data)};
}

// Uploads on several connections at once, from an instance running on several threads: every
// payload arrives whole and no packet of a flow overtakes another on the way out.
TEST(WireGuardEndpointOrder, PacketsOfEachFlowLeaveInOrder) {
  const Key serverKey = generatePrivateKey(), clientKey = generatePrivateKey();
  LoopbackServer server(serverKey, publicKeyOf(clientKey));
  asio::io_context io;
  // Keeps run() from returning in the threads before the first upload is spawned.
  auto work = asio::make_work_guard(io);
  BuildContext ctx;
  ctx.executor = io.get_executor();
  EndpointSettings s;
  s.tag = "wg";
  s.addresses = {netstack::IpPrefix::parse("10.9.0.2/32")};
  s.privateKey = clientKey;
  PeerSettings peer;
  peer.host = "127.0.0.1";
  peer.port = server.port();
  peer.publicKey = publicKeyOf(serverKey);
  peer.allowedIps = {netstack::IpPrefix::parse("10.9.0.0/24")};
  s.peers = {peer};
  s.mtu = 1420;
  auto endpoint = makeEndpoint(s, makeDialer(option::DialerOptions{}, ctx), ctx);
  endpoint->start();
  std::vector<std::thread> threads;
  // Four threads serve one io_context, so work for different packets can run at the same time,
  // which is what could disorder them.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  constexpr int kFlows = 8;
  std::vector<std::future<std::pair<std::string, std::string>>> results;
  for (int i = 0; i < kFlows; ++i) {
    results.push_back(asio::co_spawn(io, upload(endpoint), asio::use_future));
  }
  for (auto& r : results) {
    // get() rethrows what the upload threw. Catching it here lets the test reach the joins below;
    // destroying a joinable thread would end the process.
    try {
      auto [answer, digest] = r.get();
      EXPECT_EQ(answer, digest);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // Also shows that the order check saw data from every connection, so a zero below is not for
  // lack of packets.
  EXPECT_EQ(server.flows(), std::size_t(kFlows));
  EXPECT_EQ(server.overtaken(), 0u);
  endpoint->close();
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace engine::protocol::wireguard
