// Selecting a selector group's member and URL tests of a group's members.
#include <deque>

#include "tarnwick-core/viruz/core.h"

namespace tarnwick::viruz {
namespace {

constexpr size_t kMaxProbesInFlight = 10;
constexpr const char* kServiceNotReady = "service not ready";

Answer<hcommon::Response> failed(const std::string& text) {
  return {hcommon::FailedResponse(text), Error{text}};
}

}  // namespace

Answer<hcommon::Response> Core::SelectOutbound(const SelectOutboundRequest& request) {
  Log(LogLevel::DEBUG, LogType::CORE,
      "select outbound: " + request.group_tag + " -> " + request.outbound_tag);
  std::shared_ptr<BoxService> box = runningInstance();
  if (!box) return {std::nullopt, Error{kServiceNotReady}};
  EngineInstance& instance = box->GetInstance();
  auto group = instance.Outbound(request.group_tag);
  if (!group) return failed("selector not found: " + request.group_tag);
  if (group->group != GroupKind::SELECTOR) {
    return failed("outbound is not a selector: " + request.group_tag);
  }
  if (!instance.Select(request.group_tag, request.outbound_tag)) {
    return failed("outbound not found in selector: " + request.group_tag);
  }
  Log(LogLevel::DEBUG, LogType::CORE, "Trying to ping outbound: " + request.outbound_tag);
  markFFIOutboundsDirty();
  // Fresh delays after a manual choice: the first URL-test group tests all its members.
  runTask([this] {
    if (std::shared_ptr<BoxService> current = runningInstance()) {
      for (const auto& o : current->GetInstance().Outbounds()) {
        if (o.group == GroupKind::URLTEST) {
          (void)current->GetInstance().TestGroup(o.tag, true);
          break;
        }
      }
    }
    refreshAllFFIOutbounds();
    refreshFFIStatus();
  });
  refreshAllFFIOutbounds();
  refreshFFIStatus();
  return {hcommon::Response{}, std::nullopt};
}

Answer<hcommon::Response> Core::UrlTest(const UrlTestRequest& request) {
  std::shared_ptr<BoxService> box = runningInstance();
  if (!box) return {std::nullopt, Error{kServiceNotReady}};
  EngineInstance& instance = box->GetInstance();
  auto group = instance.Outbound(request.group_tag);
  if (!group) return failed("outbound group not found: " + request.group_tag);
  if (!group->IsGroup()) return failed("outbound is not a group: " + request.group_tag);

  if (group->group == GroupKind::URLTEST) {
    markFFIOutboundsDirty();
    Status tested = instance.TestGroup(request.group_tag, false);
    refreshAllFFIOutbounds();
    refreshFFIStatus();
    if (!tested) return failed(tested.error().message);
    return {hcommon::Response{}, std::nullopt};
  }

  // Probe every member that is a plain outbound, at most kMaxProbesInFlight at a time.
  std::deque<std::string> pending;
  for (const auto& member : group->members) {
    auto view = instance.Outbound(member);
    if (view && !view->IsGroup()) pending.push_back(member);
  }
  std::mutex mu;
  std::condition_variable done;
  size_t workersLeft = std::min(kMaxProbesInFlight, pending.size());
  const size_t workers = workersLeft;
  auto worker = [&, box] {
    for (;;) {
      std::string tag;
      {
        std::lock_guard lock(mu);
        if (pending.empty()) break;
        tag = std::move(pending.front());
        pending.pop_front();
      }
      auto delay = box->GetInstance().UrlTest(tag);
      if (delay) {
        box->UrlTestHistoryStore().Store(tag, UrlTestResult{deps_.clock->wallNow(), *delay});
      } else {
        box->UrlTestHistoryStore().Delete(tag);
      }
    }
    std::lock_guard lock(mu);
    if (--workersLeft == 0) done.notify_all();
  };
  for (size_t i = 0; i < workers; ++i) runTask(worker);
  markFFIOutboundsDirty();
  {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return workersLeft == 0; });
  }
  refreshAllFFIOutbounds();
  refreshFFIStatus();
  return {hcommon::Response{}, std::nullopt};
}

}  // namespace tarnwick::viruz
