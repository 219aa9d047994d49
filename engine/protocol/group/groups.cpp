/*
 * Outbounds that stand for a list of other outbounds and pass each dial to the one currently
 * chosen. The shared base asks now() for a tag and looks it up in the build context per dial, so a
 * change of choice affects later dials. One kind changes its choice when told to and remembers it
 * in the cache file; the other runs a loop that measures the members and picks by stored delay. In
 * both, a mutex guards the choice, and a real change may close connections already running through
 * the group.
 */
#include "engine/exec/coro_warnings.h"
#include "engine/protocol/group/groups.h"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/cache/cache_file.h"
#include "engine/route/connection_tracker.h"
#include "engine/urltest/url_tester.h"

namespace engine::protocol::group {

namespace asio = boost::asio;
using adapter::Task;

namespace {

// The group's options record; the registry only hands a group the record of its own type.
template <class Options>
const Options& optionsOf(const option::Outbound& entry) {
  const auto* o = entry.as<Options>();
  if (!o) throw std::invalid_argument("unexpected options record");
  return *o;
}

const std::vector<std::string>& membersOf(const std::vector<std::string>& members) {
  // Checked while the base is being initialised, so the derived constructors can rely on
  // members_.front() existing.
  if (members.empty()) throw std::runtime_error("a group needs outbounds");
  return members;
}

// Shared dialling and member checks of both groups.
template <typename Base>
class GroupBase : public Base {
 public:
  GroupBase(const std::string& tag, std::string type, const std::vector<std::string>& members,
            bool interrupt, BuildContext& ctx)
      : tag_(tag),
        type_(std::move(type)),
        members_(membersOf(members)),
        ctx_(ctx),
        interrupt_(interrupt) {}

  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  std::vector<std::string> all() const override { return members_; }

  // Members are looked up here and not in the constructor, so a member has to exist only by the
  // time the group starts.
  void start() override {
    for (const auto& m : members_) {
      if (m == tag_)
        throw std::runtime_error("outbound/" + type_ + "[" + tag_ +
                                 "]: a group cannot contain itself");
      if (!ctx_.findOutbound(m)) {
        throw std::runtime_error("outbound/" + type_ + "[" + tag_ + "]: member not found: " + m);
      }
    }
  }

  Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& d,
                                   const adapter::Metadata& m) override {
    // The local pointer keeps the chosen outbound alive across the await, and this dial stays with
    // it even if the choice changes meanwhile.
    auto member = current();
    co_return co_await member->dialTcp(d, m);
  }
  Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& d,
                                            const adapter::Metadata& m) override {
    auto member = current();
    co_return co_await member->listenPacket(d, m);
  }

 protected:
  // Hook run at the start of each dial, before the choice is read; it must not keep a lock that
  // now() takes.
  virtual void touched() {}
  std::shared_ptr<adapter::Outbound> current() {
    touched();
    std::string now = this->now();
    auto ob = ctx_.findOutbound(now);
    if (!ob)
      throw std::runtime_error("outbound/" + type_ + "[" + tag_ + "]: member not found: " + now);
    return ob;
  }
  bool isMember(const std::string& t) const {
    return std::find(members_.begin(), members_.end(), t) != members_.end();
  }
  // Closes connections through this group if the option asks for it and a tracker exists. Both
  // callers release their mutex first, so now() can be called during the closing.
  void changed() {
    if (interrupt_ && ctx_.tracker) ctx_.tracker->closeThrough(tag_);
  }

  std::string tag_;
  std::string type_;
  std::vector<std::string> members_;
  BuildContext& ctx_;
  bool interrupt_;
};

class Selector final : public GroupBase<adapter::SelectableGroup> {
 public:
  Selector(const std::string& tag, const option::SelectorOutboundOptions& o, BuildContext& ctx)
      : GroupBase(tag, "selector", o.outbounds, o.interruptExistConnections, ctx) {
    default_ = o.defaultTag;
    if (!default_.empty() && !isMember(default_)) {
      throw std::runtime_error("outbound/selector[" + tag_ +
                               "]: default is not a member: " + default_);
    }
    // Order of preference: a remembered choice (applied in start()), then the default, then the
    // first member. With members a, b, c, default b and c remembered, c wins; a remembered tag
    // that has left the list is ignored and b stays.
    selected_ = default_.empty() ? members_.front() : default_;
  }

  void start() override {
    GroupBase::start();
    if (ctx_.cacheFile) {
      if (auto remembered = ctx_.cacheFile->loadSelected(tag_);
          remembered && isMember(*remembered)) {
        std::lock_guard lock(mu_);
        selected_ = *remembered;
      }
    }
  }

  std::string now() const override {
    std::lock_guard lock(mu_);
    return selected_;
  }

  // Refuses a non-member without changing anything. A failed store is logged and the call still
  // succeeds, as the choice already holds in memory. Choosing the current member again stores it
  // but closes no connections.
  bool select(const std::string& t) override {
    if (!isMember(t)) return false;
    bool differs;
    {
      std::lock_guard lock(mu_);
      differs = selected_ != t;
      selected_ = t;
    }
    if (ctx_.cacheFile) {
      try {
        ctx_.cacheFile->storeSelected(tag_, t);
      } catch (const std::exception& e) {
        if (ctx_.logger) ctx_.logger->error("outbound/selector[" + tag_ + "]: " + e.what());
      }
    }
    if (differs) changed();
    return true;
  }

 private:
  std::string default_;
  mutable std::mutex mu_;
  std::string selected_;
};

// Time-driven group: loop() and the checks run on strand_, while dials and now() may come from
// other threads and share state through mu_ and the atomic closed_.
class UrlTest final : public GroupBase<adapter::UrlTestGroup>,
                      public std::enable_shared_from_this<UrlTest> {
 public:
  UrlTest(const std::string& tag, const option::UrlTestOutboundOptions& o, BuildContext& ctx)
      : GroupBase(tag, "urltest", o.outbounds, o.interruptExistConnections, ctx),
        strand_(asio::make_strand(ctx.executor)),
        timer_(strand_) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Unset (zero) members take their defaults: a test every 3 minutes, 50 ms tolerance, idle
    // after 30 minutes.
    url_ = o.url;
    interval_ =
        o.interval.count() > 0 ? duration_cast<milliseconds>(o.interval) : std::chrono::minutes(3);
    // Zero counts as unset, so a tolerance of exactly 0 cannot be configured.
    tolerance_ = milliseconds(o.tolerance ? o.tolerance : 50);
    idle_ = o.idleTimeout.count() > 0 ? duration_cast<milliseconds>(o.idleTimeout)
                                      : std::chrono::minutes(30);
    selected_ = members_.front();
    lastUsed_ = std::chrono::steady_clock::now();
  }
  ~UrlTest() override { close(); }

  void start() override {
    GroupBase::start();
    // Chooses from delays already in the history, so dials made before the first test finishes can
    // profit from them.
    pick();
    // Tests run on the group's strand: the first at once, then every interval while in use.
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->loop(); }, asio::detached);
  }

  void close() noexcept override {
    if (closed_.exchange(true)) return;
    // The timer is touched on the strand alone, hence the post. When the destructor calls this,
    // the weak pointer has expired and the handler does nothing, so it never uses the dead object.
    asio::post(strand_, [this, keep = weak_from_this()] {
      if (auto self = keep.lock()) timer_.cancel();
    });
  }

  std::string now() const override {
    std::lock_guard lock(mu_);
    return selected_;
  }

  Task<std::vector<std::pair<std::string, uint16_t>>> checkOutbounds(bool force) override {
    auto self = shared_from_this();
    // Run on the group's strand whoever calls; the caller waits for the results.
    co_return co_await asio::co_spawn(strand_, self->runCheck(force), asio::use_awaitable);
  }

 private:
  void touched() override {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Compared with the previous use before that is overwritten. With a 30-minute limit and the
    // last dial 31 minutes ago, the timer is cancelled and loop() wakes to find the group in use;
    // the dial itself does not wait for the test.
    bool wasIdle = now - lastUsed_ > idle_;
    lastUsed_ = now;
    if (wasIdle && !closed_) {
      // Back in use after an idle pause: test again at once.
      asio::post(strand_, [keep = weak_from_this()] {
        if (auto self = keep.lock()) self->timer_.cancel();
      });
    }
  }

  Task<void> loop() {
    // Keeps the group alive while the loop runs, so dropping the outside references does not end
    // it; close() does.
    auto self = shared_from_this();
    while (!closed_) {
      bool idle;
      {
        std::lock_guard lock(mu_);
        idle = std::chrono::steady_clock::now() - lastUsed_ > idle_;
      }
      if (!idle) {
        try {
          co_await runCheck(false);
        } catch (const std::exception& e) {
          if (ctx_.logger) ctx_.logger->error("outbound/urltest[" + tag_ + "]: " + e.what());
        }
      }
      // Closed while the check ran: close()'s cancel found no wait to end, so none may start.
      if (closed_) break;
      // An idle group skips the test but still waits, so the loop goes on ticking.
      timer_.expires_after(interval_);
      boost::system::error_code ec;
      // Cancellation lands in ec instead of throwing: it just ends the wait early, and the loop
      // condition tells a close from a wake-up after idling.
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Task<std::vector<std::pair<std::string, uint16_t>>> runCheck(bool force) {
    auto self = shared_from_this();
    std::vector<std::shared_ptr<adapter::Outbound>> targets;
    auto wall = std::chrono::system_clock::now();
    for (const auto& m : members_) {
      auto ob = ctx_.findOutbound(m);
      if (!ob) continue;
      if (!force && ctx_.history) {
        auto h = ctx_.history->load(m);
        // Skips members with a fresh result. At a 3-minute interval one 80 seconds old is kept and
        // one 100 seconds old is tested again; half the interval ensures that results of the
        // previous round do not count as fresh.
        if (h && wall - h->time < interval_ / 2) continue;
      }
      // A member listed twice is tested once.
      if (std::find(targets.begin(), targets.end(), ob) == targets.end()) targets.push_back(ob);
    }
    std::vector<std::pair<std::string, uint16_t>> results;
    if (!targets.empty() && ctx_.urlTester) {
      results = co_await ctx_.urlTester->testAll(targets, ctx_.history, url_);
    }
    // Runs even if nothing was tested, since the history may have changed since the last choice.
    pick();
    co_return results;
  }

  // The member with the lowest stored delay; the current one stays while within tolerance.
  void pick() {
    std::string best;
    uint16_t bestDelay = 0;
    std::optional<uint16_t> currentDelay;
    // Read before the lock below is taken, because now() locks the same non-recursive mutex.
    std::string current = now();
    for (const auto& m : members_) {
      auto h = ctx_.history ? ctx_.history->load(m) : std::nullopt;
      if (!h) continue;
      if (m == current) currentDelay = h->delay;
      // Strictly lower, so among equal delays the member listed first wins.
      if (best.empty() || h->delay < bestDelay) {
        best = m;
        bestDelay = h->delay;
      }
    }
    std::string chosen = current;
    if (!best.empty()) {
      // With tolerance 50 and a best delay of 80, a current member at 120 stays (120 is not above
      // 130) and one at 140 is replaced. A current member without a stored delay gives way at
      // once; with no delays at all, the choice stands.
      if (!currentDelay || *currentDelay > bestDelay + tolerance_.count()) chosen = best;
    }
    bool differs;
    {
      std::lock_guard lock(mu_);
      differs = selected_ != chosen;
      selected_ = chosen;
    }
    if (differs) {
      if (ctx_.logger) ctx_.logger->info("outbound/urltest[" + tag_ + "]: now " + chosen);
      changed();
    }
  }

  // Must be declared before timer_, which is constructed from it.
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::string url_;
  std::chrono::milliseconds interval_, tolerance_, idle_;
  // Guards selected_ and lastUsed_; mutable so that the const now() can lock it.
  mutable std::mutex mu_;
  std::string selected_;
  std::chrono::steady_clock::time_point lastUsed_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<adapter::Outbound> makeSelector(const option::Outbound& entry, BuildContext& ctx) {
  return std::make_shared<Selector>(entry.tag, optionsOf<option::SelectorOutboundOptions>(entry),
                                    ctx);
}

std::shared_ptr<adapter::Outbound> makeUrlTest(const option::Outbound& entry, BuildContext& ctx) {
  // Shared ownership is required: start() and checkOutbounds() call shared_from_this(), which
  // throws without it.
  return std::make_shared<UrlTest>(entry.tag, optionsOf<option::UrlTestOutboundOptions>(entry),
                                   ctx);
}

}  // namespace engine::protocol::group
