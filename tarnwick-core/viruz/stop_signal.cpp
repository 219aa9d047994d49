#include "tarnwick-core/viruz/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tarnwick::viruz {
namespace {

// The handler may only touch async-signal-safe state: it writes one byte to this pipe.
int gWakeFd = -1;

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  if (gWakeFd >= 0) (void)!::write(gWakeFd, &byte, 1);
  errno = saved;
}

class InterruptSignals : public StopSignal {
 public:
  InterruptSignals() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    gWakeFd = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~InterruptSignals() override {
    if (fds_[0] < 0) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    gWakeFd = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Wait() override {
    if (fds_[0] < 0) {
      // Without the pipe the signals keep their default action, which ends the process.
      ::pause();
      return;
    }
    char byte;
    while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace

std::unique_ptr<StopSignal> SubscribeInterruptSignals() {
  return std::make_unique<InterruptSignals>();
}

}  // namespace tarnwick::viruz
