#include "engine/adapter/clock.h"

#include <boost/asio/steady_timer.hpp>

namespace engine::adapter {

namespace {

class SystemTimer final : public Clock::Timer {
 public:
  explicit SystemTimer(std::shared_ptr<boost::asio::steady_timer> t) : timer_(std::move(t)) {}
  void cancel() override { timer_->cancel(); }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  std::unique_ptr<Timer> startTimer(boost::asio::any_io_executor ex,
                                    std::chrono::milliseconds after,
                                    std::function<void()> fire) const override {
    // The wait holds the timer, so it lives until its handler has run (or been aborted).
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, after);
    timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
    return std::make_unique<SystemTimer>(std::move(timer));
  }
};

}  // namespace

const Clock& systemClock() {
  static const Clock* clock = new SystemClock;  // never freed: engine threads may outlive exit
  return *clock;
}

}  // namespace engine::adapter
