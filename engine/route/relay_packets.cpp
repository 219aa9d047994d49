#include "engine/route/relay_packets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "engine/exec/async.h"

namespace engine::route {

namespace asio = boost::asio;
using adapter::Task;

namespace {

// Ends a flow that has been quiet for its time-out: a timer on the flow's clock that, when it
// fires early (traffic came meanwhile), starts again for the rest of the time. Owned by the
// relay's frame; the timer holds it weakly, so a frame that goes first leaves the timer nothing.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  IdleWatch(asio::any_io_executor ex, const PacketRelaySettings& settings,
            std::function<void()> expire)
      : ex_(std::move(ex)),
        clock_(*settings.clock),
        idle_(settings.idleTimeout),
        last_(clock_.now()),
        expire_(std::move(expire)) {}
  ~IdleWatch() { stop(); }

  void start() { arm(idle_); }
  void touch() { last_ = clock_.now(); }
  void stop() {
    stopped_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  void arm(std::chrono::milliseconds after) {
    timer_ = clock_.startTimer(ex_, after, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->check();
    });
  }
  void check() {
    if (stopped_) return;
    const auto quiet = clock_.now() - last_;
    if (quiet < idle_) {
      arm(std::chrono::ceil<std::chrono::milliseconds>(idle_ - quiet));
      return;
    }
    stopped_ = true;
    expire_();
  }

  asio::any_io_executor ex_;
  const adapter::Clock& clock_;
  std::chrono::milliseconds idle_;
  adapter::Clock::TimePoint last_;
  std::function<void()> expire_;
  std::unique_ptr<adapter::Clock::Timer> timer_;
  bool stopped_ = false;
};

// One direction: every datagram read from `from` goes to `to`, to the address it came with.
Task<void> copyPackets(adapter::PacketConn& from, adapter::PacketConn& to, std::size_t bufferSize,
                       IdleWatch& idle, const std::function<void(std::size_t)>& counted) {
  std::vector<char> buffer(bufferSize);
  for (;;) {
    adapter::Socksaddr address;
    const std::size_t n = co_await from.readFrom(asio::buffer(buffer), address);
    idle.touch();
    if (counted) counted(n);
    co_await to.writeTo(asio::buffer(buffer.data(), n), address);
  }
}

}  // namespace

Task<void> relayPackets(adapter::PacketConn& client, adapter::PacketConn& remote,
                        const PacketRelaySettings& settings, const RelayCallbacks& callbacks) {
  auto ex = co_await asio::this_coro::executor;
  auto closeBoth = [&client, &remote] {
    client.close();
    remote.close();
  };
  auto idle = std::make_shared<IdleWatch>(ex, settings, closeBoth);
  idle->start();
  adapter::Signal downDone(ex);
  asio::co_spawn(ex, copyPackets(remote, client, settings.bufferSize, *idle, callbacks.downloaded),
                 [&](std::exception_ptr) {
                   closeBoth();
                   downDone.set();
                 });
  try {
    co_await copyPackets(client, remote, settings.bufferSize, *idle, callbacks.uploaded);
  } catch (...) {
  }
  closeBoth();
  idle->stop();
  co_await downDone.wait();
}

}  // namespace engine::route
