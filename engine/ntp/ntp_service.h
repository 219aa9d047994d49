// The "ntp" section at run time: asks one NTP server for the time (SNTP over the dialer the
// section's dial fields make) when started and then every interval, and keeps the offset of its
// answer from the local wall clock. clock() is the base clock with that offset on its wall time
// (its steady time and timers are the base clock's): the instance hands it to everything that
// reads the wall time. Until an answer comes the offset is zero; a failed exchange keeps the last
// one. Thread-safe; close() stops the exchanges (one in flight ends on the executor soon after),
// and the object may go once it returned; close it while its executor still runs.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "engine/adapter/clock.h"
#include "engine/adapter/dialer.h"
#include "engine/log/logger.h"
#include "engine/option/ntp.h"

namespace engine::ntp {

class NtpService {
 public:
  struct Deps {
    boost::asio::any_io_executor executor;
    adapter::DialerPtr dialer;
    const adapter::Clock* clock = &adapter::systemClock();
    log::Logger* logger = nullptr;
  };
  // Server port 0 means 123, interval 0 means 30 minutes.
  NtpService(const option::NtpOptions& options, Deps deps);
  ~NtpService();
  NtpService(const NtpService&) = delete;
  NtpService& operator=(const NtpService&) = delete;

  void start();
  void close() noexcept;

  const adapter::Clock& clock() const;
  std::chrono::nanoseconds offset() const;
  // Exchanges that set the offset so far.
  int synchronised() const;

  struct State;  // shared with the exchange in flight and the timer of the next

 private:
  std::shared_ptr<State> state_;
};

}  // namespace engine::ntp
