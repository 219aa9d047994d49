// What the app's tests use to reach a core library: a bridge over a named library (the real
// core, the fake core of fake_core/ or a missing one), a child process for the real core (whose
// setup changes the process's current directory and crash output: inChild, child_process.h), and
// an options document with loopback addresses only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/testing/child_process.h"
#include "app/core/testing/test_support.h"
#include "app/singbox/singbox_service.h"
#include "app/testing/fake_core/fake_core.h"
#include "base/testing/test_paths.h"

namespace app::singbox::testing {

// The fake core library of the test process (its state is process-wide: `reset()` it first).
inline ::app::testing::FakeCore& sharedFakeCore() {
  static auto* core = new ::app::testing::FakeCore(::base::testing::built(VEX_FAKE_CORE_LIBRARY));
  return *core;
}

class NoFileWatcher final : public singbox::FileWatcher {
 public:
  tk::Stream<singbox::FileChange> watch(const std::filesystem::path&) override {
    return tk::Stream<singbox::FileChange>::empty();
  }
};

inline std::shared_ptr<singbox::SingboxService> bridgeOver(const std::string& library,
                                                           tk::Clock& clock = tk::Clock::system()) {
  singbox::SingboxServiceOptions o;
  o.libraryName = library;
  o.clock = &clock;
  o.fileWatcher = std::make_shared<NoFileWatcher>();
  return singbox::SingboxService::create(std::move(o));
}

// A document shaped like the app's options, with loopback addresses only.
inline nlohmann::ordered_json loopbackOptions() {
  nlohmann::ordered_json warp{
      {"enable", false},    {"mode", "proxy_over_warp"}, {"wireguard-config", ""},
      {"license-key", ""},  {"account-id", ""},          {"access-token", ""},
      {"clean-ip", "auto"}, {"clean-port", 0},           {"noise", ""},
      {"noise-size", ""},   {"noise-delay", ""},         {"noise-mode", ""}};
  return {
      {"region", "other"},
      {"block-ads", false},
      {"use-xray-core-when-possible", false},
      {"execute-config-as-is", true},
      {"log-level", "warn"},
      {"resolve-destination", false},
      {"ipv6-mode", "ipv4_only"},
      {"remote-dns-address", "udp://127.0.0.1"},
      {"remote-dns-domain-strategy", ""},
      {"direct-dns-address", "127.0.0.1"},
      {"direct-dns-domain-strategy", ""},
      {"mixed-port", 12334},
      {"tproxy-port", 12335},
      {"local-dns-port", 16450},
      {"tun-implementation", "gvisor"},
      {"mtu", 9000},
      {"strict-route", true},
      {"connection-test-url", "http://127.0.0.1:9/"},
      {"url-test-interval", 600},
      {"enable-clash-api", true},
      {"clash-api-port", 16756},
      {"enable-tun", false},
      {"enable-tun-service", false},
      {"set-system-proxy", false},
      {"bypass-lan", false},
      {"allow-connection-from-lan", false},
      {"enable-fake-dns", false},
      {"enable-dns-routing", true},
      {"independent-dns-cache", true},
      {"rules", nlohmann::ordered_json::array()},
      {"mux", {{"enable", false}, {"padding", false}, {"max-streams", 8}, {"protocol", "h2mux"}}},
      {"tls-tricks",
       {{"enable-fragment", false},
        {"fragment-size", "10-30"},
        {"fragment-sleep", "2-8"},
        {"mixed-sni-case", false},
        {"enable-padding", false},
        {"padding-size", "1-1500"}}},
      {"warp", warp},
      {"warp2", warp}};
}

}  // namespace app::singbox::testing
