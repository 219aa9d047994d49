#include "engine/exec/coro_warnings.h"
#include "engine/ntp/ntp_service.h"

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "engine/exec/async.h"
#include "engine/ntp/sntp.h"

namespace engine::ntp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kAnswerTime = 10s;  // an answer later than this is lost
constexpr std::chrono::minutes kDefaultInterval{30};
constexpr std::uint16_t kDefaultPort = 123;

}  // namespace

// The base clock with the offset on its wall time. (Named, not file-local: the service's state,
// a type of the header, holds one.)
class OffsetClock final : public adapter::Clock {
 public:
  explicit OffsetClock(const adapter::Clock& base) : base_(base) {}
  std::chrono::steady_clock::time_point now() const override { return base_.now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return base_.wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::nanoseconds(offset.load()));
  }
  std::unique_ptr<Timer> startTimer(asio::any_io_executor ex, std::chrono::milliseconds after,
                                    std::function<void()> fire) const override {
    return base_.startTimer(std::move(ex), after, std::move(fire));
  }
  std::atomic<std::int64_t> offset{0};

 private:
  const adapter::Clock& base_;
};

struct NtpService::State {
  State(const option::NtpOptions& o, Deps d) : options(o), deps(std::move(d)), clock(*deps.clock) {}
  option::NtpOptions options;
  Deps deps;
  OffsetClock clock;
  std::atomic<int> synchronised{0};
  std::mutex mu;
  bool closed = false;
  std::unique_ptr<adapter::Clock::Timer> next;  // the timer of the next exchange
  // The connection of the exchange in flight: set and cleared on the executor, where close()
  // closes it too, so the pointer is valid whenever it is set.
  adapter::PacketConn* inFlight = nullptr;

  adapter::Socksaddr server() const {
    return adapter::Socksaddr::fromHostPort(options.server,
                                            options.serverPort ? options.serverPort : kDefaultPort);
  }
  std::chrono::milliseconds interval() const {
    const auto i = std::chrono::duration_cast<std::chrono::milliseconds>(options.interval);
    return i.count() > 0 ? i : std::chrono::milliseconds(kDefaultInterval);
  }
  void log(bool failed, const std::string& line) {
    if (!deps.logger) return;
    if (failed)
      deps.logger->warn(line);
    else
      deps.logger->info(line);
  }
};

namespace {

adapter::Task<void> exchange(std::shared_ptr<NtpService::State> s);

void launch(const std::shared_ptr<NtpService::State>& s) {
  asio::co_spawn(s->deps.executor, exchange(s), asio::detached);
}

// One request and its answer, then the timer of the next.
adapter::Task<void> exchange(std::shared_ptr<NtpService::State> s) {
  const adapter::Socksaddr server = s->server();
  std::string failure;
  try {
    adapter::Metadata m;
    m.network = adapter::Network::kUdp;
    m.destination = server;
    adapter::PacketConnPtr conn = co_await s->deps.dialer->listenPacket(server, m);
    adapter::PacketConn* raw = conn.get();
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return;
      s->inFlight = raw;
    }
    struct Clear {
      NtpService::State& s;
      ~Clear() {
        std::lock_guard lock(s.mu);
        s.inFlight = nullptr;
      }
    } clear{*s};
    adapter::Deadline deadline(
        conn->executor(), kAnswerTime, [raw] { raw->close(); }, *s->deps.clock);
    const auto sent = s->deps.clock->wallNow();
    const auto request = makeRequest(sent);
    co_await conn->writeTo(asio::buffer(request), server);
    std::array<std::uint8_t, 512> buffer{};
    for (;;) {
      adapter::Socksaddr from;
      const std::size_t n = co_await conn->readFrom(asio::buffer(buffer), from);
      auto offset = offsetFrom(std::span(buffer.data(), n), sent, s->deps.clock->wallNow());
      if (!offset) {
        failure = offset.error();
        // A late answer to an earlier request may come first: this one's can still follow.
        if (failure == kStaleAnswer) continue;
        break;
      }
      s->clock.offset = offset->count();
      ++s->synchronised;
      failure.clear();
      break;
    }
    deadline.cancel();
    conn->close();
  } catch (const std::exception& e) {
    failure = failure.empty() ? std::string(e.what()) : failure;
  }
  if (failure.empty()) {
    s->log(false, "ntp: time synchronised with " + s->options.server + ", offset " +
                      std::to_string(s->clock.offset.load() / 1'000'000) + " ms");
  } else {
    s->log(true, "ntp: " + s->options.server + ": " + failure);
  }
  std::lock_guard lock(s->mu);
  if (s->closed) co_return;
  std::weak_ptr<NtpService::State> weak = s;
  s->next = s->deps.clock->startTimer(s->deps.executor, s->interval(), [weak] {
    if (auto again = weak.lock()) launch(again);
  });
}

}  // namespace

NtpService::NtpService(const option::NtpOptions& options, Deps deps)
    : state_(std::make_shared<State>(options, std::move(deps))) {}

NtpService::~NtpService() { close(); }

void NtpService::start() { launch(state_); }

void NtpService::close() noexcept {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;  // the destructor's call may come after the executor is gone
  state_->closed = true;
  if (state_->next) state_->next->cancel();
  // An exchange in flight ends now rather than at its time limit.
  asio::post(state_->deps.executor, [s = state_] {
    std::lock_guard lock(s->mu);
    if (s->inFlight) s->inFlight->close();
  });
}

const adapter::Clock& NtpService::clock() const { return state_->clock; }

std::chrono::nanoseconds NtpService::offset() const {
  return std::chrono::nanoseconds(state_->clock.offset.load());
}

int NtpService::synchronised() const { return state_->synchronised.load(); }

}  // namespace engine::ntp
