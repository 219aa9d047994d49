// Code run inside a network namespace a test made (by `ip netns add NAME`): on a thread of its
// own that joins the namespace, so that the sockets, devices and netlink sockets it makes belong
// there while the test's other threads stay where they are.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace engine::testing {

// Runs `f` to its end in the namespace `name`; what `f` throws is thrown here.
inline void inNetworkNamespace(const std::string& name, const std::function<void()>& f) {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("no network namespace " + name);
      const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (!joined) throw std::runtime_error("cannot join the network namespace " + name);
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace engine::testing
