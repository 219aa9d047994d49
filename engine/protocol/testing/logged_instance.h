// An engine instance for end-to-end tests whose log lines the test reads. Header-only; used only
// by *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/option/codec.h"

namespace engine::testkit {

// An instance with a mixed inbound on a free port and `outbound` as its only outbound; every log
// line at `level` and above is kept. `threads` is the instance's I/O thread count (0: its own
// choice); `clock`, when given, is the instance's time and outlives it.
class LoggedInstance {
 public:
  explicit LoggedInstance(const nlohmann::json& outbound, const std::string& level = "warn",
                          int threads = 0, const adapter::Clock* clock = nullptr)
      : mixedPort(base::testing::freePort()) {
    nlohmann::json document = {
        {"log", {{"level", level}, {"output", "/dev/null"}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
        {"outbounds", {outbound}}};
    auto decoded = option::decodeOptions(document.dump());
    if (!decoded) throw std::runtime_error(decoded.error().path + ": " + decoded.error().message);
    BoxOptions options;
    options.threads = threads;
    options.clock = clock;
    options.platformWriter = [this](log::Level, const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    box_ = Box::create(*decoded, options);
    box_->start();
  }
  ~LoggedInstance() { box_->close(); }
  // The first log line holding every one of `parts`, or empty.
  std::string lineWith(std::initializer_list<std::string> parts) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return l;
    }
    return {};
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string allLines() {
    std::lock_guard lock(mu_);
    return ::testing::PrintToString(lines_);
  }
  const uint16_t mixedPort;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Box> box_;
};

}  // namespace engine::testkit
