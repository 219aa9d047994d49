// A scripted proxy repository for the tests of the state holders above it: the watch streams are
// fed by the test, every call is recorded, selections and tests answer the scripted outcome, and
// each IP look-up waits on a promise the test completes. Main loop thread only.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/features/proxy/data/proxy_repository.h"
#include "toolkit/async/stream.h"

namespace app::features::proxy::testing {

class FakeProxyRepository final : public ProxyRepository {
 public:
  struct IpCall {
    bool refresh = false;
    tk::CancelToken token;
    std::optional<std::string> tag;
    tk::Promise<IpInfoOutcome> answer;
  };

  tk::Stream<ProxyGroupsEvent> watchProxies() override { return proxies.stream(); }
  tk::Stream<ProxyGroupsEvent> watchActiveProxies() override { return active.stream(); }
  ProxyTask selectProxy(std::string groupTag, std::string outboundTag) override {
    return [this, groupTag, outboundTag] {
      selections.push_back(groupTag + "/" + outboundTag);
      return outcomeOf(selectOutcome);
    };
  }
  ProxyTask urlTest(std::string groupTag) override {
    return [this, groupTag] {
      urlTests.push_back(groupTag);
      return outcomeOf(testOutcome);
    };
  }
  tk::Future<ProxyOutcome> warmupDelayProbe() override {
    ++warmups;
    return tk::makeValueFuture(ProxyOutcome(tk::Unit{}));
  }
  tk::Future<bool> hasVisibleNodes() override { return tk::makeValueFuture(visibleNodes); }
  IpInfoTask getCurrentIpInfo(tk::CancelToken token, std::optional<std::string> tag) override {
    return ipTask(false, std::move(token), std::move(tag));
  }
  IpInfoTask refreshCurrentIpInfo(tk::CancelToken token, std::optional<std::string> tag) override {
    return ipTask(true, std::move(token), std::move(tag));
  }
  std::optional<IpInfo> peekCachedIpInfo() override { return cached; }

  tk::StreamController<ProxyGroupsEvent> proxies{{.replayLast = true}};
  tk::StreamController<ProxyGroupsEvent> active{{.replayLast = true}};
  std::vector<std::string> selections;
  std::vector<std::string> urlTests;
  int warmups = 0;
  bool visibleNodes = true;
  ProxyOutcome selectOutcome = tk::Unit{};
  ProxyOutcome testOutcome = tk::Unit{};
  std::optional<IpInfo> cached;
  std::deque<IpCall> ipCalls;

 private:
  static tk::Future<ProxyOutcome> outcomeOf(const ProxyOutcome& o) {
    return tk::makeValueFuture(o);
  }
  IpInfoTask ipTask(bool refresh, tk::CancelToken token, std::optional<std::string> tag) {
    return [this, refresh, token, tag] {
      ipCalls.push_back(IpCall{refresh, token, tag, {}});
      return ipCalls.back().answer.future();
    };
  }
};

}  // namespace app::features::proxy::testing
