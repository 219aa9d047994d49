// A scripted stand-in for the core bridge in the profile tests (header-only). It records every
// call in order, accepts a staging file by copying it over the final file (atomically, as the
// core does), or answers the scripted refusal or the bridge's "library missing" text. A pause
// holds `validateConfigByPath` until the test releases it.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/singbox/singbox_service.h"

namespace app::features::profile::testing {

class FakeProfileCore final : public singbox::SingboxService {
 public:
  template <class T>
  using Task = singbox::CoreTask<T>;
  using Unit = tk::Unit;

  static constexpr char kMissingLibrary[] =
      "tarnwick-core native exports mismatch, please update desktop core library: "
      "tarnwick-core.so: cannot open shared object file";

  std::vector<std::string> calls;
  std::optional<std::string> refusal;  // the core's refusal text for every parse
  bool missing = false;                // the library could not be loaded
  std::string generated = R"({"outbounds":[]})";
  // When set, a parse waits for this promise before it answers.
  std::optional<tk::Promise<void>> hold;
  // Called with the final path once a parse has written it.
  std::function<void(const std::string&)> afterWrite;

  tk::Future<void> init() override { return tk::makeReadyFuture(); }
  Task<Unit> setup(const core::app_info::AppDirectoriesEntity&, bool) override {
    return ok("setup");
  }
  Task<Unit> validateConfigByPath(const std::string& path, const std::string& tempPath,
                                  bool) override {
    return [this, path, tempPath]() -> tk::Future<singbox::CoreResult<Unit>> {
      calls.push_back("validateConfigByPath");
      if (hold) co_await hold->future();
      if (missing) co_return std::unexpected(std::string(kMissingLibrary));
      if (refusal) co_return std::unexpected(*refusal);
      std::ifstream in(tempPath.empty() ? path : tempPath, std::ios::binary);
      if (!in) co_return std::unexpected(std::string("open config: no such file"));
      std::stringstream s;
      s << in.rdbuf();
      std::string temp = path + ".core-tmp";
      {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << s.str();
      }
      std::filesystem::rename(temp, path);
      if (afterWrite) afterWrite(path);
      co_return Unit{};
    };
  }
  Task<Unit> changeOptions(const nlohmann::ordered_json& options) override {
    lastOptions = options;
    return ok("changeOptions");
  }
  Task<std::string> generateFullConfigByPath(const std::string&) override {
    return [this]() -> tk::Future<singbox::CoreResult<std::string>> {
      calls.push_back("generateFullConfigByPath");
      if (missing)
        return tk::makeValueFuture(
            singbox::CoreResult<std::string>(std::unexpected(std::string(kMissingLibrary))));
      return tk::makeValueFuture(singbox::CoreResult<std::string>(generated));
    };
  }
  Task<Unit> start(const std::string&, bool) override { return ok("start"); }
  Task<Unit> restart(const std::string&, bool) override { return ok("restart"); }
  Task<Unit> stop() override { return ok("stop"); }
  Task<Unit> setSystemProxyEnabled(bool) override { return ok("setSystemProxyEnabled"); }
  Task<Unit> urlTest(const std::string&) override { return ok("urlTest"); }
  Task<Unit> selectOutbound(const std::string&, const std::string&) override {
    return ok("selectOutbound");
  }
  Task<singbox::WarpGenerationResult> generateWarpConfig(const std::string&, const std::string&,
                                                         const std::string&) override {
    return [] {
      return tk::makeValueFuture(singbox::CoreResult<singbox::WarpGenerationResult>(
          std::unexpected(std::string("warp generation is disabled"))));
    };
  }
  tk::Stream<singbox::SingboxStatus> watchStatus() override {
    return tk::Stream<singbox::SingboxStatus>::empty();
  }
  tk::Stream<singbox::SingboxStats> watchStats() override {
    return tk::Stream<singbox::SingboxStats>::empty();
  }
  tk::Stream<std::vector<singbox::SingboxOutboundGroup>> watchGroups() override {
    return tk::Stream<std::vector<singbox::SingboxOutboundGroup>>::empty();
  }
  tk::Stream<std::vector<singbox::SingboxOutboundGroup>> watchActiveGroups() override {
    return tk::Stream<std::vector<singbox::SingboxOutboundGroup>>::empty();
  }
  tk::Stream<std::vector<std::string>> watchLogs(const std::filesystem::path&) override {
    return tk::Stream<std::vector<std::string>>::empty();
  }
  Task<Unit> clearLogs() override { return ok("clearLogs"); }

  nlohmann::ordered_json lastOptions;

 private:
  Task<Unit> ok(std::string name) {
    return [this, name] {
      calls.push_back(name);
      if (missing) {
        return tk::makeValueFuture(
            singbox::CoreResult<Unit>(std::unexpected(std::string(kMissingLibrary))));
      }
      return tk::makeValueFuture(singbox::CoreResult<Unit>(Unit{}));
    };
  }
};

}  // namespace app::features::profile::testing
