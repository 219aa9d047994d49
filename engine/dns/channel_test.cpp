// The shared upstream connections against a DNS server played by the test on loopback: answers
// matched to their queries by id and question, stray and spoofed answers dropped, time-outs, a
// failing socket failing only its own queries, TCP pipelining and the TCP retry of truncated
// UDP answers (and the cut of such an answer for a UDP client that cannot take it).
#include "engine/exec/coro_warnings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/dns/channel.h"
#include "engine/dns/transport.h"
#include "engine/transport/plain/plain_dialer.h"

namespace engine::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Sets a receive time-out on a blocking socket, so the peer's thread can notice it should stop.
template <class Socket>
void pollEvery(Socket& s, std::chrono::milliseconds ms) {
  timeval tv{0, static_cast<suseconds_t>(ms.count() * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The answer for `q` with one A record `ip` (none when `ip` is empty).
Message answerWith(const Message& q, const std::string& ip, bool truncated = false) {
  Message m = makeReply(q);
  m.truncated = truncated;
  if (!ip.empty())
    m.answers.push_back(
        Record::fromAddress(q.questions.front().name, asio::ip::make_address(ip), 60));
  return m;
}

std::string firstAddress(const Message& m) {
  auto a = m.addresses();
  return a.empty() ? std::string() : a.front().to_string();
}

// A UDP server the test drives: it hands over every query it gets and sends what it is told.
class ScriptedUdpServer {
 public:
  struct Got {
    Message query;
    udp::endpoint from;
  };
  explicit ScriptedUdpServer(uint16_t port = 0) : socket_(io_, udp::endpoint(kLoopback, port)) {
    pollEvery(socket_, 50ms);
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        // Plain system calls: Asio's blocking receive waits on past the receive time-out.
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = ::recvfrom(socket_.native_handle(), buf, sizeof buf, 0,
                               reinterpret_cast<sockaddr*>(&sa), &len);
        if (n <= 0) continue;
        udp::endpoint from(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
        auto m = parseMessage(std::string_view(buf, static_cast<std::size_t>(n)));
        if (!m) continue;
        std::lock_guard lock(mu_);
        got_.push_back({std::move(*m), from});
        cv_.notify_all();
      }
    });
  }
  ~ScriptedUdpServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  // The next query, waiting at most 10 s (an empty question list when none came).
  Got next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [this] { return !got_.empty(); })) return {};
    Got g = std::move(got_.front());
    got_.pop_front();
    return g;
  }
  void send(const Message& m, const udp::endpoint& to) {
    std::string wire = serializeMessage(m);
    socket_.send_to(asio::buffer(wire), to);
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Got> got_;
  std::thread thread_;
};

// The plain dialer, whose datagram sockets the test can break (their reads then fail with
// "connection reset").
class BreakableDialer final : public adapter::Dialer {
 public:
  class Conn final : public adapter::PacketConn {
   public:
    Conn(BreakableDialer& owner, adapter::PacketConnPtr inner)
        : owner_(owner), inner_(std::move(inner)) {}
    ~Conn() override {
      std::lock_guard lock(owner_.mu_);
      std::erase(owner_.conns_, this);
    }
    asio::any_io_executor executor() override { return inner_->executor(); }
    adapter::Task<std::size_t> readFrom(asio::mutable_buffer b, adapter::Socksaddr& from) override {
      try {
        co_return co_await inner_->readFrom(b, from);
      } catch (const boost::system::system_error&) {
        if (!broken_) throw;
      }
      throw boost::system::system_error(asio::error::connection_reset);
    }
    adapter::Task<void> writeTo(asio::const_buffer b, const adapter::Socksaddr& to) override {
      co_await inner_->writeTo(b, to);
    }
    void close() noexcept override { inner_->close(); }
    uint16_t localPort() {
      auto* plain = dynamic_cast<transport::UdpPacketConn*>(inner_.get());
      boost::system::error_code ec;
      return plain ? plain->socket().local_endpoint(ec).port() : 0;
    }
    void breakNow() {
      broken_ = true;
      asio::post(inner_->executor(), [this] { inner_->close(); });
    }

   private:
    BreakableDialer& owner_;
    adapter::PacketConnPtr inner_;
    std::atomic<bool> broken_{false};
  };

  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& d,
                                            const adapter::Metadata& m) override {
    co_return co_await plain_.dialTcp(d, m);
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& d,
                                                     const adapter::Metadata& m) override {
    auto c = std::make_unique<Conn>(*this, co_await plain_.listenPacket(d, m));
    std::lock_guard lock(mu_);
    conns_.push_back(c.get());
    ++opened_;
    co_return c;
  }
  std::size_t opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Waits (at most 10 s) until no socket it opened is still in use.
  bool allClosed() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (conns_.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Breaks the socket a query came from.
  void breakConnOf(const udp::endpoint& source) {
    std::lock_guard lock(mu_);
    for (auto* c : conns_)
      if (c->localPort() == source.port()) c->breakNow();
  }

 private:
  transport::PlainDialer plain_;
  std::mutex mu_;
  std::vector<Conn*> conns_;  // those still open
  std::size_t opened_ = 0;
};

// Two I/O threads, as the engine runs, and the server entry the pools talk to.
struct ChannelFixture : ::testing::Test {
  ChannelFixture() : work(asio::make_work_guard(io)) {
    for (auto& t : threads) t = std::thread([this] { io.run(); });
  }
  ~ChannelFixture() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<const RemoteServer> server(uint16_t port, adapter::DialerPtr dialer = nullptr,
                                             std::chrono::milliseconds timeout = 3s) {
    RemoteServer r;
    r.tag = "up";
    r.address = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
    r.dialer = dialer ? dialer : std::make_shared<transport::PlainDialer>();
    r.timeout = timeout;
    return std::make_shared<const RemoteServer>(std::move(r));
  }
  template <class Exchanger>
  std::future<Message> ask(Exchanger& x, std::string name) {
    return asio::co_spawn(
        io,
        [&x, name]() -> adapter::Task<Message> {
          Message q = makeQuery(name, rr::kA);
          uint16_t id = q.id;
          Message m = co_await x.exchange(q);
          if (m.id != id) throw std::runtime_error("answer carries another id");
          co_return m;
        },
        asio::use_future);
  }
  static bool settles(std::future<Message>& f) {
    return f.wait_for(10s) == std::future_status::ready;
  }
  static std::string failure(std::future<Message>& f) {
    try {
      f.get();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread threads[2];
};

TEST_F(ChannelFixture, AnswersReachTheirOwnQueriesOverOneSocket) {
  ScriptedUdpServer peer;
  ChannelPool pool(server(peer.port()), ChannelPool::Kind::kDatagram, {});
  std::vector<std::future<Message>> answers;
  for (int i = 0; i < 40; ++i) answers.push_back(ask(pool, "n" + std::to_string(i) + ".test"));
  std::vector<ScriptedUdpServer::Got> got;
  for (int i = 0; i < 40; ++i) got.push_back(peer.next());
  std::set<uint16_t> ids;
  std::set<udp::endpoint> sources;
  for (const auto& g : got) {
    ASSERT_EQ(g.query.questions.size(), 1u);
    ids.insert(g.query.id);
    sources.insert(g.from);
  }
  EXPECT_EQ(ids.size(), 40u) << "every query in flight has its own id";
  EXPECT_EQ(sources.size(), 1u) << "the queries share one socket";
  // Answered in reverse order, each with an address naming its query.
  for (auto it = got.rbegin(); it != got.rend(); ++it) {
    std::string name = it->query.questions.front().name;
    int k = std::stoi(name.substr(1));
    peer.send(answerWith(it->query, "10.0.0." + std::to_string(k)), it->from);
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(settles(answers[i]));
    EXPECT_EQ(firstAddress(answers[i].get()), "10.0.0." + std::to_string(i));
  }
}

TEST_F(ChannelFixture, StrayAndSpoofedAnswersAreDropped) {
  ScriptedUdpServer peer, spoofer;
  ChannelPool pool(server(peer.port()), ChannelPool::Kind::kDatagram, {});
  auto answer = ask(pool, "bank.test");
  auto g = peer.next();
  ASSERT_EQ(g.query.questions.size(), 1u);
  Message wrongId = answerWith(g.query, "6.6.6.1");
  wrongId.id = static_cast<uint16_t>(g.query.id + 1);
  peer.send(wrongId, g.from);
  Message otherQuestion = answerWith(g.query, "6.6.6.2");
  otherQuestion.questions.front().name = "evil.test";
  peer.send(otherQuestion, g.from);
  Message notAnAnswer = answerWith(g.query, "6.6.6.3");
  notAnAnswer.response = false;
  peer.send(notAnAnswer, g.from);
  spoofer.send(answerWith(g.query, "6.6.6.4"), g.from);  // right id and question, wrong sender
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "nothing above is the answer";
  peer.send(answerWith(g.query, "1.2.3.4"), g.from);
  ASSERT_TRUE(settles(answer));
  EXPECT_EQ(firstAddress(answer.get()), "1.2.3.4");
}

TEST_F(ChannelFixture, AQueryTimesOutAndTheChannelGoesOn) {
  ScriptedUdpServer peer;
  ChannelPool pool(server(peer.port(), nullptr, 300ms), ChannelPool::Kind::kDatagram, {});
  auto lost = ask(pool, "slow.test");
  auto g = peer.next();
  ASSERT_TRUE(settles(lost));
  EXPECT_NE(failure(lost).find("timed out"), std::string::npos);
  // A late answer finds nobody waiting; the next query is answered.
  peer.send(answerWith(g.query, "5.5.5.5"), g.from);
  auto next = ask(pool, "fast.test");
  auto g2 = peer.next();
  ASSERT_EQ(g2.query.questions.size(), 1u);
  peer.send(answerWith(g2.query, "7.7.7.7"), g2.from);
  ASSERT_TRUE(settles(next));
  EXPECT_EQ(firstAddress(next.get()), "7.7.7.7");
  EXPECT_EQ(g2.from, g.from) << "the same socket carried both";
}

TEST_F(ChannelFixture, ABrokenSocketFailsOnlyItsQueriesAndThePoolRecovers) {
  ScriptedUdpServer peer;
  auto dialer = std::make_shared<BreakableDialer>();
  // One query per socket, two sockets at most.
  ChannelPool pool(server(peer.port(), dialer, 5s), ChannelPool::Kind::kDatagram,
                   {.channels = 2, .inFlight = 1});
  auto first = ask(pool, "a.test");
  auto ga = peer.next();
  auto second = ask(pool, "b.test");
  auto gb = peer.next();
  ASSERT_EQ(dialer->opened(), 2u);
  ASSERT_NE(ga.from, gb.from);
  dialer->breakConnOf(ga.from);
  ASSERT_TRUE(settles(first));
  std::string why = failure(first);
  EXPECT_NE(why.find("dns server up"), std::string::npos) << why;
  EXPECT_EQ(why.find("timed out"), std::string::npos)
      << "failed at once, not by its time-out: " << why;
  peer.send(answerWith(gb.query, "2.2.2.2"), gb.from);
  ASSERT_TRUE(settles(second));
  EXPECT_EQ(firstAddress(second.get()), "2.2.2.2");
  // With every socket broken, the next query opens a new one.
  dialer->breakConnOf(gb.from);
  ASSERT_TRUE(dialer->allClosed());
  auto third = ask(pool, "c.test");
  auto gc = peer.next();
  ASSERT_EQ(gc.query.questions.size(), 1u);
  peer.send(answerWith(gc.query, "3.3.3.3"), gc.from);
  ASSERT_TRUE(settles(third));
  EXPECT_EQ(firstAddress(third.get()), "3.3.3.3");
  EXPECT_EQ(dialer->opened(), 3u);
}

// A TCP server the test drives: it reads `batch` framed queries from a connection, answers them
// in reverse order, and closes the connection after `perConnection` answers.
class PipelinedTcpServer {
 public:
  PipelinedTcpServer(uint16_t port, std::size_t batch, std::size_t perConnection)
      : acceptor_(io_, tcp::endpoint(kLoopback, port)) {
    pollEvery(acceptor_, 50ms);
    thread_ = std::thread([this, batch, perConnection] {
      while (!stop_) {
        int fd = ::accept(acceptor_.native_handle(), nullptr, nullptr);
        if (fd < 0) continue;
        tcp::socket s(io_, tcp::v4(), fd);
        boost::system::error_code ec;
        ++connections;
        pollEvery(s, 50ms);
        std::size_t answered = 0;
        while (!stop_ && answered < perConnection) {
          std::vector<Message> got;
          while (!stop_ && got.size() < batch) {
            auto q = readFrame(s);
            if (!q) break;
            got.push_back(*q);
          }
          if (got.size() < batch) break;
          std::string out;
          for (auto it = got.rbegin(); it != got.rend(); ++it) {
            std::string wire =
                serializeMessage(answerWith(*it, "9.9.9." + std::to_string(answered++ % 250)));
            out += static_cast<char>(wire.size() >> 8);
            out += static_cast<char>(wire.size() & 0xFF);
            out += wire;
          }
          asio::write(s, asio::buffer(out), ec);
        }
      }
    });
  }
  ~PipelinedTcpServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> connections{0};

 private:
  std::optional<Message> readFrame(tcp::socket& s) {
    char len[2];
    if (!readAll(s, len, 2)) return std::nullopt;
    std::string body((uint8_t(len[0]) << 8) | uint8_t(len[1]), '\0');
    if (!readAll(s, body.data(), body.size())) return std::nullopt;
    auto m = parseMessage(body);
    if (!m) return std::nullopt;
    return *m;
  }
  bool readAll(tcp::socket& s, char* p, std::size_t n) {
    while (n > 0 && !stop_) {
      ssize_t k = ::recv(s.native_handle(), p, n, 0);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return n == 0;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ChannelFixture, ClosingEndsTheSocketsAndTheQueriesInFlight) {
  ScriptedUdpServer peer;  // takes the query and never answers
  auto dialer = std::make_shared<BreakableDialer>();
  auto udp = makeUdpTransport(*server(peer.port(), dialer, 60s));
  auto inFlight = ask(*udp, "late.test");
  ASSERT_EQ(peer.next().query.questions.size(), 1u);
  udp->close();
  ASSERT_TRUE(settles(inFlight)) << "the query fails at the close, not after its 60 s time-out";
  EXPECT_NE(failure(inFlight).find("dns server up"), std::string::npos);
  EXPECT_TRUE(dialer->allClosed()) << "no socket of the transport is left open";
  auto later = ask(*udp, "after.test");
  ASSERT_TRUE(settles(later));
  EXPECT_NE(failure(later).find("dns server up"), std::string::npos);
  EXPECT_EQ(dialer->opened(), 1u) << "a closed transport opens nothing new";
}

TEST_F(ChannelFixture, TcpQueriesShareOneConnectionAndReconnectAfterItCloses) {
  PipelinedTcpServer peer(0, 3, 3);
  auto tcpTransport = makeTcpTransport(*server(peer.port()));
  std::vector<std::future<Message>> answers;
  for (int i = 0; i < 3; ++i)
    answers.push_back(ask(*tcpTransport, "p" + std::to_string(i) + ".test"));
  std::set<std::string> addresses;
  for (auto& a : answers) {
    ASSERT_TRUE(settles(a));
    addresses.insert(firstAddress(a.get()));
  }
  EXPECT_EQ(addresses.size(), 3u) << "each query got its own answer";
  EXPECT_EQ(peer.connections.load(), 1);
  // That connection is closed once idle (the server would also close it after three answers):
  // the next batch opens another.
  answers.clear();
  for (int i = 0; i < 3; ++i)
    answers.push_back(ask(*tcpTransport, "q" + std::to_string(i) + ".test"));
  for (auto& a : answers) {
    ASSERT_TRUE(settles(a));
    EXPECT_FALSE(firstAddress(a.get()).empty());
  }
  EXPECT_EQ(peer.connections.load(), 2);
}

TEST_F(ChannelFixture, ATruncatedUdpAnswerIsAskedAgainOverTcp) {
  // TCP on the port the kernel gave the UDP server (taken by someone else: another try).
  std::unique_ptr<ScriptedUdpServer> udp;
  std::unique_ptr<PipelinedTcpServer> tcpPeer;
  for (int i = 0; i < 20 && !tcpPeer; ++i) {
    udp = std::make_unique<ScriptedUdpServer>();
    try {
      tcpPeer = std::make_unique<PipelinedTcpServer>(udp->port(), 1, 100);
    } catch (const boost::system::system_error&) {
    }
  }
  ASSERT_TRUE(tcpPeer);
  ScriptedUdpServer& udpPeer = *udp;
  auto udpTransport = makeUdpTransport(*server(udpPeer.port()));
  auto answer = ask(*udpTransport, "big.test");
  auto g = udpPeer.next();
  ASSERT_EQ(g.query.questions.size(), 1u);
  udpPeer.send(answerWith(g.query, "", true), g.from);
  ASSERT_TRUE(settles(answer));
  Message m = answer.get();
  EXPECT_FALSE(m.truncated);
  EXPECT_EQ(firstAddress(m), "9.9.9.0");
}

// The answer a UDP client of dns-in gets when the upstream answer came over TCP.
TEST(DnsUdpReply, ALargeAnswerIsCutToTheQuestionUnlessTheClientTakesIt) {
  Message plain = makeQuery("many.test", rr::kA);
  Message withOpt = plain;
  Record opt;
  opt.type = rr::kOpt;
  opt.rclass = 4096;  // the client's UDP payload size
  withOpt.additional.push_back(opt);
  Message big = answerWith(plain, "");
  for (int i = 0; i < 60; ++i)
    big.answers.push_back(
        Record::fromAddress("many.test", asio::ip::make_address_v4(0x0A000000u + i), 60));
  std::string bigWire = serializeMessage(big);
  ASSERT_GT(bigWire.size(), 512u);
  std::string smallWire = serializeMessage(answerWith(plain, "1.1.1.1"));
  EXPECT_EQ(fitForUdp(serializeMessage(plain), smallWire), smallWire);
  EXPECT_EQ(fitForUdp(serializeMessage(withOpt), bigWire), bigWire);
  auto cut = parseMessage(fitForUdp(serializeMessage(plain), bigWire));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_TRUE(cut->response);
  EXPECT_EQ(cut->id, plain.id);
  EXPECT_TRUE(cut->answers.empty());
  ASSERT_EQ(cut->questions.size(), 1u);
  EXPECT_EQ(cut->questions.front().name, "many.test");
}

}  // namespace
}  // namespace engine::dns
