#include "tarnwick-core/viruz/crash_output.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace tarnwick::viruz {
namespace {

std::atomic<int> crashFd{-1};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];
std::terminate_handler previousTerminate = nullptr;

void writeBoth(const char* text) {
  size_t len = std::strlen(text);
  ssize_t a = ::write(STDERR_FILENO, text, len);
  int fd = crashFd.load();
  if (fd >= 0) {
    ssize_t b = ::write(fd, text, len);
    (void)b;
  }
  (void)a;
}

void report(const char* headline) {
  writeBoth(headline);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  int fd = crashFd.load();
  if (fd >= 0) backtrace_symbols_fd(frames, n, fd);
}

void onSignal(int sig) {
  char line[64] = "fatal error: signal ";
  char digits[8];
  int v = sig, i = 0;
  do {
    digits[i++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && i < 7);
  size_t len = std::strlen(line);
  while (i > 0) line[len++] = digits[--i];
  line[len++] = '\n';
  line[len] = '\0';
  report(line);
  // Hand the signal on to whoever handled it before (or the default action).
  for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k) {
    if (kSignals[k] == sig) sigaction(sig, &previous[k], nullptr);
  }
  raise(sig);
}

void onTerminate() {
  report("fatal error: unhandled exception\n");
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

}  // namespace

void WriteCrashOutput(std::string_view text) {
  int fd = crashFd.load();
  while (fd >= 0 && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool SetCrashOutput(int fd) {
  static std::atomic<bool> installed{false};
  int old = crashFd.exchange(fd);
  if (old >= 0 && old != fd) ::close(old);
  if (installed.exchange(true)) return true;
  bool ok = true;
  for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    ok = sigaction(kSignals[k], &sa, &previous[k]) == 0 && ok;
  }
  previousTerminate = std::set_terminate(onTerminate);
  return ok;
}

}  // namespace tarnwick::viruz
