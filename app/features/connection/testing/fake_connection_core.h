// A scripted stand-in for the core bridge in the connection tests (header-only). It records each
// core call as "name" or "name(arg,...)" in order, answers the scripted error text of an
// operation (`refuse`), can hold an operation until the test releases it (`hold`), keeps every
// options document it was given, and lets the test push statuses, traffic readings and log
// buffers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/singbox/singbox_service.h"
#include "toolkit/async/stream.h"

namespace app::features::connection::testing {

class FakeConnectionCore final : public singbox::SingboxService {
 public:
  template <class T>
  using Task = singbox::CoreTask<T>;
  using Unit = tk::Unit;

  std::vector<std::string> calls;
  std::vector<nlohmann::ordered_json> options;  // every changeOptions document, in order
  std::map<std::string, std::string> refusals;  // operation name -> the core's error text
  std::map<std::string, tk::Promise<void>> holds;
  tk::StreamController<singbox::SingboxStatus> status{{.replayLast = true}};
  tk::StreamController<std::vector<std::string>> logs{{.replayLast = true}};
  tk::StreamController<singbox::SingboxStats> stats{{.replayLast = true}};
  std::vector<std::filesystem::path> tailedLogs;

  void refuse(const std::string& op, std::string text) { refusals[op] = std::move(text); }
  // Later calls of `op` wait until `release(op)`; a call that never is released never answers.
  void hold(const std::string& op) { holds[op] = tk::Promise<void>(); }
  void release(const std::string& op) {
    auto it = holds.find(op);
    if (it == holds.end()) return;
    it->second.setValue();
    holds.erase(it);
  }

  tk::Future<void> init() override { return tk::makeReadyFuture(); }
  Task<Unit> setup(const core::app_info::AppDirectoriesEntity& d, bool debug) override {
    return call("setup", {d.workingDir.string(), std::to_string(debug)});
  }
  Task<Unit> validateConfigByPath(const std::string&, const std::string&, bool) override {
    return call("validateConfigByPath", {});
  }
  Task<Unit> changeOptions(const nlohmann::ordered_json& doc) override {
    return [this, doc] {
      options.push_back(doc);
      return call("changeOptions", {})();
    };
  }
  Task<std::string> generateFullConfigByPath(const std::string&) override {
    return [] { return tk::makeValueFuture(singbox::CoreResult<std::string>("{}")); };
  }
  Task<Unit> start(const std::string& path, bool disableMemoryLimit) override {
    return call("start", {path, std::to_string(disableMemoryLimit)});
  }
  Task<Unit> restart(const std::string& path, bool disableMemoryLimit) override {
    return call("restart", {path, std::to_string(disableMemoryLimit)});
  }
  Task<Unit> stop() override { return call("stop", {}); }
  Task<Unit> setSystemProxyEnabled(bool enabled) override {
    return call("setSystemProxyEnabled", {std::to_string(enabled)});
  }
  Task<Unit> urlTest(const std::string&) override { return call("urlTest", {}); }
  Task<Unit> selectOutbound(const std::string&, const std::string&) override {
    return call("selectOutbound", {});
  }
  Task<singbox::WarpGenerationResult> generateWarpConfig(const std::string&, const std::string&,
                                                         const std::string&) override {
    return [] {
      return tk::makeValueFuture(singbox::CoreResult<singbox::WarpGenerationResult>(
          std::unexpected(std::string("no warp here"))));
    };
  }
  tk::Stream<singbox::SingboxStatus> watchStatus() override { return status.stream(); }
  tk::Stream<singbox::SingboxStats> watchStats() override { return stats.stream(); }
  tk::Stream<std::vector<singbox::SingboxOutboundGroup>> watchGroups() override {
    return tk::Stream<std::vector<singbox::SingboxOutboundGroup>>::empty();
  }
  tk::Stream<std::vector<singbox::SingboxOutboundGroup>> watchActiveGroups() override {
    return tk::Stream<std::vector<singbox::SingboxOutboundGroup>>::empty();
  }
  tk::Stream<std::vector<std::string>> watchLogs(const std::filesystem::path& path) override {
    tailedLogs.push_back(path);
    return logs.stream();
  }
  Task<Unit> clearLogs() override { return call("clearLogs", {}); }

  // The calls by name only.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.substr(0, c.find('(')));
    return out;
  }

 private:
  Task<Unit> call(std::string name, std::vector<std::string> args) {
    return [this, name, args] {
      std::string text = name;
      if (!args.empty()) {
        text += "(";
        for (std::size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + args[i];
        text += ")";
      }
      calls.push_back(text);
      return answer(name);
    };
  }
  // A coroutine of its own: the task object may be gone while it waits.
  tk::Future<singbox::CoreResult<Unit>> answer(std::string name) {
    if (auto h = holds.find(name); h != holds.end()) co_await h->second.future();
    if (auto r = refusals.find(name); r != refusals.end()) co_return std::unexpected(r->second);
    co_return Unit{};
  }
};

}  // namespace app::features::connection::testing
