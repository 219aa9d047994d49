#include "engine/protocol/anytls/anytls_outbound.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/exec/coro_warnings.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/anytls/anytls_session.h"
#include "engine/protocol/udp_over_tcp.h"

namespace engine::protocol::anytls {

namespace asio = boost::asio;

// The idle sessions of every I/O context, and what the sessions of the outbound share. Sessions
// and timers reach it through weak pointers: it goes with the outbound.
struct AnyTlsOutbound::Pool : std::enable_shared_from_this<Pool> {
  struct Idle {
    std::shared_ptr<Session> session;
    uint64_t seq = 0;  // rising in the order the sessions were opened
    std::chrono::steady_clock::time_point since;
  };
  struct Place {
    asio::any_io_executor executor;
    std::vector<Idle> idle;
    std::unique_ptr<adapter::Clock::Timer> check;  // while sessions are idle
  };

  struct Timing {
    const adapter::Clock* clock;
    std::chrono::milliseconds checkInterval, idleTimeout;
    std::size_t minIdle;
  };
  explicit Pool(Timing t) : timing(t) {}

  const Timing timing;
  std::mutex mu;
  bool closed = false;
  std::map<const void*, Place> places;
  PaddingScheme padding = PaddingScheme::defaultScheme();
  uint64_t lastSeq = 0;

  // Under `mu`.
  void armCheck(const void* key, Place& place) {
    std::weak_ptr<Pool> weak = weak_from_this();
    place.check = timing.clock->startTimer(place.executor, timing.checkInterval, [weak, key] {
      if (auto pool = weak.lock()) pool->check(key);
    });
  }

  void putIdle(const void* key, uint64_t seq, std::shared_ptr<Session> session) {
    std::lock_guard lock(mu);
    auto it = places.find(key);
    if (closed || it == places.end()) {
      session->close();
      return;
    }
    it->second.idle.push_back({std::move(session), seq, timing.clock->now()});
    if (!it->second.check) armCheck(key, it->second);
  }

  void check(const void* key) {
    std::lock_guard lock(mu);
    auto it = places.find(key);
    if (closed || it == places.end()) return;
    Place& place = it->second;
    place.check.reset();
    std::erase_if(place.idle, [](const Idle& i) { return !i.session->usable(); });
    std::sort(place.idle.begin(), place.idle.end(),
              [](const Idle& a, const Idle& b) { return a.seq > b.seq; });
    const auto now = timing.clock->now();
    for (std::size_t i = place.idle.size(); i > timing.minIdle; --i) {
      Idle& oldest = place.idle[i - 1];
      if (now - oldest.since <= timing.idleTimeout) continue;
      oldest.session->close();
      place.idle.erase(place.idle.begin() + std::ptrdiff_t(i - 1));
    }
    if (!place.idle.empty()) armCheck(key, place);
  }

  // The newest usable idle session of `key`'s context, taken out of the pool; null when none.
  std::shared_ptr<Session> takeIdle(const void* key, const asio::any_io_executor& executor) {
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    Place& place = places[key];
    if (!place.executor) place.executor = executor;
    std::erase_if(place.idle, [](const Idle& i) { return !i.session->usable(); });
    auto newest = std::max_element(place.idle.begin(), place.idle.end(),
                                   [](const Idle& a, const Idle& b) { return a.seq < b.seq; });
    if (newest == place.idle.end()) return nullptr;
    auto session = std::move(newest->session);
    place.idle.erase(newest);
    return session;
  }

  void closeAll() {
    std::lock_guard lock(mu);
    closed = true;
    for (auto& [key, place] : places) {
      for (auto& i : place.idle) i.session->close();
      place.idle.clear();
      if (place.check) place.check->cancel();
      place.check.reset();
    }
  }
};

struct AnyTlsOutbound::Picked {
  std::shared_ptr<Session> session;
  bool reused = false;
};

AnyTlsOutbound::AnyTlsOutbound(std::string tag, AnyTlsSettings settings, adapter::DialerPtr detour)
    : ServerOutbound(tag, "anytls", settings.server, settings.tls, {}, "", std::move(detour)),
      name_("anytls[" + tag + "]"),
      settings_(std::move(settings)) {
  if (settings_.password.empty()) throw std::invalid_argument("password is empty");
  if (!settings_.tls.enabled)
    throw std::invalid_argument("tls must be enabled: anytls runs inside TLS");
  if (settings_.idleCheckInterval <= std::chrono::milliseconds::zero() ||
      settings_.idleTimeout <= std::chrono::milliseconds::zero())
    throw std::invalid_argument("the idle session interval and time-out must be positive");
  if (!settings_.clock) settings_.clock = &adapter::systemClock();
  const auto* bytes = reinterpret_cast<const uint8_t*>(settings_.password.data());
  passwordHash_ = crypto::sha256({bytes, settings_.password.size()});
  pool_ = std::make_shared<Pool>(Pool::Timing{settings_.clock, settings_.idleCheckInterval,
                                              settings_.idleTimeout, settings_.minIdle});
}

AnyTlsOutbound::~AnyTlsOutbound() { close(); }

void AnyTlsOutbound::close() noexcept {
  pool_->closeAll();
  ServerOutbound::close();
}

adapter::Task<AnyTlsOutbound::Picked> AnyTlsOutbound::pick(const adapter::Metadata& metadata) {
  auto executor = co_await asio::this_coro::executor;
  const void* key = &asio::query(executor, asio::execution::context);
  if (auto idle = pool_->takeIdle(key, executor)) co_return Picked{std::move(idle), true};

  SessionOptions options;
  uint64_t seq = 0;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) throw std::runtime_error(name_ + ": the outbound is closed");
    seq = ++pool_->lastSeq;
    options.padding = pool_->padding;
  }
  options.name = name_;
  options.passwordHash = passwordHash_;
  options.client = settings_.client;
  options.logger = settings_.logger;
  std::weak_ptr<Pool> weak = pool_;
  options.onPaddingScheme = [weak](const PaddingScheme& scheme) {
    if (auto pool = weak.lock()) {
      std::lock_guard lock(pool->mu);
      pool->padding = scheme;
    }
  };
  options.onIdle = [weak, key, seq](std::shared_ptr<Session> session) {
    if (auto pool = weak.lock()) {
      pool->putIdle(key, seq, std::move(session));
    } else {
      session->close();
    }
  };
  auto tls = co_await dialServer(metadata);
  auto session = co_await startSession(std::move(tls), std::move(options));
  co_return Picked{std::move(session), false};
}

adapter::Task<adapter::StreamPtr> AnyTlsOutbound::dialTcp(const adapter::Socksaddr& destination,
                                                          const adapter::Metadata& metadata) {
  // An idle session may have ended meanwhile without this side having read so yet: the stream
  // then goes on a new session.
  for (;;) {
    Picked picked = co_await pick(metadata);
    adapter::StreamPtr stream;
    try {
      stream = co_await picked.session->open(destination);
    } catch (const std::runtime_error&) {
      picked.session->close();
      if (!picked.reused) throw;
    }
    if (stream) co_return stream;
  }
}

adapter::Task<adapter::PacketConnPtr> AnyTlsOutbound::listenPacket(
    const adapter::Socksaddr& destination, const adapter::Metadata& metadata) {
  auto stream = co_await dialTcp(uot::magicDestination(2), metadata);
  auto conn = std::make_unique<uot::PacketConn>(std::move(stream), destination, 2);
  co_await conn->start();
  co_return conn;
}

}  // namespace engine::protocol::anytls
