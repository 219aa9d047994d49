// Stand-ins for the layers below the connection notifier (header-only): a connection repository
// that records its calls ("connect <id>", "disconnect", ...), answers scripted failures, can hold
// an operation until the test releases it, and lets the test push statuses; and the visible
// nodes the connection asks about before it refuses an expired or used-up subscription.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/data/visible_nodes.h"

namespace app::features::connection::testing {

class FakeConnectionRepository final : public ConnectionRepository {
 public:
  std::vector<std::string> calls;
  std::map<std::string, ConnectionFailurePtr> failures;  // by operation name
  std::map<std::string, std::vector<tk::Promise<void>>> held;
  std::vector<std::string> holding;  // operations whose later calls wait for `release`
  tk::StreamController<ConnectionStatus> status{{.replayLast = true}};
  std::optional<singbox::SingboxConfigOption> applied;

  void release(const std::string& op) {
    for (auto& p : held[op]) p.setValue();
    held.erase(op);
    std::erase(holding, op);
  }

  Result<Unit> setup() override { return answer("setup", "setup"); }
  Result<Unit> connect(std::string id, bool, std::optional<std::string>) override {
    return answer("connect", "connect " + id);
  }
  Result<Unit> reconnect(std::string id, bool, std::optional<std::string>) override {
    return answer("reconnect", "reconnect " + id);
  }
  Result<Unit> disconnect() override { return answer("disconnect", "disconnect"); }
  Result<Unit> applyConfigOption(singbox::SingboxConfigOption,
                                 std::optional<std::string>) override {
    return answer("applyConfigOption", "applyConfigOption");
  }
  Result<singbox::SingboxConfigOption> getConfigOption() override {
    return tk::makeValueFuture(ConnectionResult<singbox::SingboxConfigOption>({}));
  }
  tk::Stream<ConnectionStatus> watchConnectionStatus() override {
    return status.stream().distinct();
  }
  tk::Stream<ConnectionFailurePtr> watchRuntimeAlerts() override { return alerts.stream(); }
  tk::Stream<std::optional<LeftOutServers>> watchLeftOutServers() override {
    return leftOut.stream();
  }
  const std::optional<singbox::SingboxConfigOption>& lastAppliedOption() const override {
    return applied;
  }
  tk::StreamController<ConnectionFailurePtr> alerts;
  tk::StreamController<std::optional<LeftOutServers>> leftOut;

 private:
  Result<Unit> answer(const std::string& op, std::string call) {
    calls.push_back(std::move(call));
    auto it = failures.find(op);
    ConnectionResult<Unit> r = it == failures.end()
                                   ? ConnectionResult<Unit>(Unit{})
                                   : ConnectionResult<Unit>(std::unexpected(it->second));
    if (std::find(holding.begin(), holding.end(), op) == holding.end()) {
      return tk::makeValueFuture(r);
    }
    held[op].emplace_back();
    return held[op].back().future().then([r] { return r; });
  }
};

// The proxies' answer to whether the active profile still offers nodes: `visibleNodes`, counting
// the questions.
class FakeVisibleNodes final : public VisibleNodes {
 public:
  bool visibleNodes = false;
  int visibleNodeChecks = 0;

  tk::Future<bool> hasVisibleNodes() override {
    ++visibleNodeChecks;
    return tk::makeValueFuture(visibleNodes);
  }
};

}  // namespace app::features::connection::testing
