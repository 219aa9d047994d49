// A UDP flow through the router between real loopback sockets: random datagrams go out and come
// back whole and counted, and a flow left quiet ends when the router's clock has moved on by its
// idle time-out, and not before.
#include "engine/route/relay_packets.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/testing/peers.h"
#include "engine/route/connection_tracker.h"
#include "engine/route/router.h"
#include "engine/testing/manual_clock.h"
#include "engine/testing/random_payload.h"
#include "engine/transport/plain/plain_dialer.h"

namespace engine::route {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// The client side of a flow as an inbound hands it to the router: the datagrams of one user
// socket, all for `destination`; whatever comes back goes to that user.
class UserFlow final : public adapter::PacketConn {
 public:
  UserFlow(udp::socket socket, adapter::Socksaddr destination)
      : socket_(std::move(socket)), destination_(std::move(destination)) {}
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  adapter::Task<std::size_t> readFrom(asio::mutable_buffer b, adapter::Socksaddr& from) override {
    const std::size_t n = co_await socket_.async_receive(b, asio::use_awaitable);
    from = destination_;
    co_return n;
  }
  adapter::Task<void> writeTo(asio::const_buffer b, const adapter::Socksaddr&) override {
    co_await socket_.async_send(b, asio::use_awaitable);
  }
  void close() noexcept override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  udp::socket socket_;
  adapter::Socksaddr destination_;
};

// An outbound handing each flow a UDP socket of its own, as the direct outbound does.
class UdpSocketOutbound final : public adapter::Outbound {
 public:
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return tag_; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr&,
                                            const adapter::Metadata&) override {
    throw std::runtime_error("no TCP");
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&,
                                                     const adapter::Metadata&) override {
    udp::socket socket(co_await asio::this_coro::executor, udp::endpoint(kLoopback, 0));
    co_return std::make_unique<transport::UdpPacketConn>(std::move(socket));
  }

 private:
  std::string tag_ = "direct";
};

// A UDP peer on a thread of its own that sends every datagram back where it came from.
class UdpEchoPeer {
 public:
  UdpEchoPeer() : socket_(io_, udp::endpoint(kLoopback, 0)) {
    echo();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpEchoPeer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  void echo() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](auto ec, std::size_t n) {
      if (ec) return;
      boost::system::error_code ignored;
      socket_.send_to(asio::buffer(buffer_.data(), n), sender_, 0, ignored);
      echo();
    });
  }
  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint sender_;
  std::vector<char> buffer_ = std::vector<char>(65536);
  std::thread thread_;
};

// The router on an I/O thread of its own with a manual clock, one flow from a user socket to the
// echo peer through it.
class PacketFlowTest : public ::testing::Test {
 protected:
  PacketFlowTest() : user_(userIo_, udp::endpoint(kLoopback, 0)) {
    RouterDeps deps;
    log::LogSettings quiet;
    quiet.disabled = true;
    deps.logger = std::make_shared<log::Logger>(quiet);
    deps.tracker = tracker_;
    deps.clock = &clock_;
    limits_ = deps.limits;
    std::shared_ptr<adapter::Outbound> outbound = std::make_shared<UdpSocketOutbound>();
    deps.findOutbound = [outbound](const std::string&) { return outbound; };
    deps.firstOutbound = [outbound] { return outbound; };
    router_ = std::make_unique<Router>(RouterSettings{}, std::move(deps));
    udp::socket flowSocket(io_, udp::endpoint(kLoopback, 0));
    flowSocket.connect(user_.local_endpoint());
    user_.connect(flowSocket.local_endpoint());
    adapter::Metadata m;
    m.source = adapter::Socksaddr::fromHostPort("127.0.0.1", user_.local_endpoint().port());
    asio::co_spawn(
        io_,
        router_->routePacketConnection(
            std::make_unique<UserFlow>(std::move(flowSocket),
                                       adapter::Socksaddr::fromHostPort("127.0.0.1", echo_.port())),
            m),
        asio::detached);
    loop_ = std::thread([this] { io_.run(); });
  }
  ~PacketFlowTest() override {
    tracker_->closeAll();
    base::testing::waitFor([this] { return tracker_->count() == 0; });
    router_->close();
    work_.reset();
    loop_.join();
  }

  // Sends `datagram` and returns what comes back; nothing when no answer comes in a long while.
  std::optional<std::string> exchange(const std::string& datagram) {
    user_.send(asio::buffer(datagram));
    std::string answer(65536, '\0');
    std::optional<std::size_t> got;
    user_.async_receive(asio::buffer(answer), [&](auto ec, std::size_t n) {
      if (!ec) got = n;
    });
    userIo_.restart();
    userIo_.run_for(std::chrono::seconds(20));
    if (!got) {
      user_.cancel();
      userIo_.restart();
      userIo_.run();
      return std::nullopt;
    }
    answer.resize(*got);
    return answer;
  }

  // Returns once the flow's I/O thread has run everything posted to it before this call (the
  // timers the clock fired included).
  void drainFlowThread() { asio::post(io_, asio::use_future).get(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context userIo_;
  udp::socket user_;
  UdpEchoPeer echo_;
  testing::ManualClock clock_;
  adapter::Limits limits_;
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
  std::unique_ptr<Router> router_;
  std::thread loop_;
};

TEST_F(PacketFlowTest, CarriesRandomDatagramsBothWaysAndCountsThem) {
  std::string sent, received;
  for (std::size_t size : {1u, 37u, 512u, 1200u, 1472u, 9000u, 65000u, 3u}) {
    const std::string datagram = testing::randomBytes(size);
    auto answer = exchange(datagram);
    ASSERT_TRUE(answer.has_value()) << "no answer to a datagram of " << size << " bytes";
    sent += datagram;
    received += *answer;
  }
  EXPECT_EQ(testing::sha256(received), testing::sha256(sent));
  ASSERT_TRUE(base::testing::waitFor([&] { return tracker_->downloadTotal() == sent.size(); }));
  EXPECT_EQ(tracker_->uploadTotal(), sent.size());
  EXPECT_EQ(tracker_->count(), 1u);
}

TEST_F(PacketFlowTest, AQuietFlowEndsAfterItsIdleTimeOnTheRoutersClock) {
  const auto idle = limits_.udpIdleTimeout;
  const auto tick = std::chrono::milliseconds(1);
  ASSERT_TRUE(exchange(testing::randomBytes(100)).has_value());
  // Traffic just before the time-out keeps the flow: the timer that comes due finds it active.
  clock_.advance(idle - tick);
  drainFlowThread();
  ASSERT_TRUE(exchange(testing::randomBytes(200)).has_value());
  clock_.advance(2 * tick);
  drainFlowThread();
  EXPECT_EQ(tracker_->count(), 1u);
  ASSERT_TRUE(exchange(testing::randomBytes(300)).has_value()) << "the flow ended early";
  // Quiet for the whole time-out after the last datagram: the flow ends and leaves no timer.
  clock_.advance(idle - tick);
  drainFlowThread();
  EXPECT_EQ(tracker_->count(), 1u) << "ended before its time-out";
  clock_.advance(tick);
  EXPECT_TRUE(base::testing::waitFor([&] { return tracker_->count() == 0; }));
  EXPECT_EQ(clock_.pending(), 0u);
}

}  // namespace
}  // namespace engine::route
