#include "app/features/connection/data/rule_set_manager.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/rule_set/binary.h"
#include "toolkit/http/client.h"

namespace app::features::connection {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAssetDirectory = "assets/core/rule-set/";

// A downloaded rule set that the rule-set reader refuses.
class InvalidRuleSetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Downloads one row from its mirrors in order until one gives a valid file.
tk::Future<void> updateRow(RuleSetDefinition row, fs::path target, tk::Clock& clock,
                           const core::logger::Logger& log) {
  std::exception_ptr lastError;
  for (const auto& mirror : row.mirrors) {
    // A client of its own per attempt, direct, with nothing shared with the app's client.
    tk::http::BaseOptions base;
    base.connectTimeout = RuleSetManager::kConnectTimeout;
    base.receiveTimeout = RuleSetManager::kReceiveTimeout;
    base.responseType = tk::http::ResponseType::text;
    base.validateStatus = tk::http::anyStatus;
    auto client = std::make_unique<tk::http::Client>(std::move(base), clock, 1);
    try {
      // The request is made before it is awaited: a temporary inside a co_await expression is
      // not safe with this compiler.
      const tk::Future<tk::http::Response> pending = client->get(mirror);
      const tk::http::Response response = co_await pending;
      if (response.status != 200) {
        log.debug("skip updating rule-set [" + row.name + "] from [" + mirror + "] http " +
                  std::to_string(response.status));
        continue;
      }
      // The body goes to a temporary file beside the target; only a file the rule-set reader
      // accepts is renamed over the old one.
      base::throwOnFileError(base::writeFileAtomically(
          target, response.body, {.mode = 0644, .beforeRename = [](const fs::path& temp) {
                                    const auto read =
                                        base::rule_set::readBinaryRuleSet(readWhole(temp));
                                    if (read) return;
                                    std::error_code ignored;
                                    fs::remove(temp, ignored);
                                    throw InvalidRuleSetError("invalid rule-set: " + read.error());
                                  }}));
      log.debug("updated rule-set [" + row.name + "] from [" + mirror + "]");
      co_return;
    } catch (...) {
      lastError = std::current_exception();
    }
  }
  if (lastError) log.debug("failed updating rule-set [" + row.name + "]", lastError);
}

tk::Future<void> refreshAll(std::vector<RuleSetDefinition> rows, fs::path dir, tk::Clock& clock,
                            const core::logger::Logger& log) {
  try {
    fs::create_directories(dir);
  } catch (...) {
    log.debug("failed updating rule-sets", std::current_exception());
    co_return;
  }
  for (auto& row : rows) {
    const tk::Future<void> done = updateRow(row, dir / row.fileName, clock, log);
    co_await done;
  }
}

}  // namespace

std::vector<RuleSetDefinition> ruleSetDefinitions(const RuleSetMirrors& m) {
  auto geoip = [&](std::string name) {
    const std::string file = name + ".srs";
    return RuleSetDefinition{name, file, {m.geoipCdn + file, m.geoipRaw + file}};
  };
  auto geosite = [&](std::string name) {
    const std::string file = name + ".srs";
    return RuleSetDefinition{name, file, {m.geositeCdn + file, m.geositeRaw + file}};
  };
  return {geoip("geoip-cn"),
          geosite("geosite-cn"),
          geosite("geosite-category-ads-all"),
          geosite("geosite-geolocation-cn"),
          geosite("geosite-geolocation-!cn"),
          geosite("geosite-netease"),
          geosite("geosite-bilibili")};
}

std::optional<std::string> readFileIfExists(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;  // throws fs::filesystem_error when unreadable
  return readWhole(file);
}

bool writeIfDifferent(const fs::path& file, std::string_view bytes) {
  // Same length is not enough: a file of equal size may still hold other rules.
  if (fs::exists(file) && fs::file_size(file) == bytes.size() && readWhole(file) == bytes) {
    return false;
  }
  base::throwOnFileError(base::writeFileAtomically(file, bytes, {.mode = 0644}));
  return true;
}

RuleSetManager::RuleSetManager(std::vector<RuleSetDefinition> definitions,
                               core::assets::AssetBundle& assets, tk::Clock& clock)
    : definitions_(std::move(definitions)), assets_(assets), clock_(clock) {}

void RuleSetManager::seedFromAssets(const fs::path& workingDir) {
  const fs::path dir = workingDir / "rule-set";
  fs::create_directories(dir);
  for (const auto& row : definitions_) {
    std::string bytes;
    try {
      bytes = assets_.loadBytes(std::string(kAssetDirectory) + row.fileName);
    } catch (const core::assets::AssetNotFoundError&) {
      continue;
    }
    writeIfDifferent(dir / row.fileName, bytes);
  }
}

tk::Future<void> RuleSetManager::updateFromRemote(fs::path workingDir) {
  // The refresh keeps its own copies, so it may outlive the manager.
  return refreshAll(definitions_, workingDir / "rule-set", clock_, loggy());
}

}  // namespace app::features::connection
