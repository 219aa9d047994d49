// The instance's rule sets ("route"."rule_set"), by tag: "inline" sets from the configuration,
// "local" files (source or binary, reloaded when they change) and "remote" sets downloaded
// through their "download_detour", kept in the cache directory and refreshed every
// "update_interval". A file that fails to read never replaces the set already loaded nor the
// copy kept on disk. Matching is safe from any thread while updates run.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "engine/adapter/dialer.h"
#include "engine/route/rule.h"
#include "engine/option/rule_set.h"
#include "engine/route/ruleset_rule.h"

namespace engine::route {

struct RuleSetStoreDeps {
  boost::asio::any_io_executor executor;
  // The dialer for downloads: the outbound named by "download_detour", or the default when empty.
  std::function<adapter::DialerPtr(const std::string& detour)> dialer;
  std::filesystem::path cacheDir;                // where remote sets are kept
  std::chrono::milliseconds pollInterval{5000};  // how often local files are checked
  std::chrono::milliseconds downloadTimeout{30000};
  // When remote sets are due for a refresh; null: the steady clock. Tests pass a virtual one and
  // call refreshDue() themselves.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class RuleSetStore final : public RuleSetLookup {
 public:
  // Throws std::runtime_error naming the entry on a malformed declaration.
  RuleSetStore(const std::vector<option::RuleSet>& ruleSets, RuleSetStoreDeps deps);

  // Loads inline and local sets and the kept copies of remote ones; returns the errors (a set
  // that failed stays unloaded).
  std::vector<std::string> load();
  // Downloads a remote set now; throws std::runtime_error when the download or the file is bad.
  adapter::Task<void> update(const std::string& tag);
  // Downloads the remote sets whose last download (or attempt) is "update_interval" ago or more
  // by the clock, or that have none; returns the errors. The refresh loops of start() run this.
  adapter::Task<std::vector<std::string>> refreshDue();
  // Re-reads local files whose size or time changed; returns the errors.
  std::vector<std::string> reloadChanged();
  // Starts the periodic refresh of remote sets and the watch of local files; downloads the remote
  // sets that have no kept copy.
  void start();
  void close();

  bool known(const std::string& tag) const override;
  bool match(const std::string& tag, const adapter::Metadata& metadata) const override;
  std::shared_ptr<const RuleSetData> get(const std::string& tag) const;
  std::filesystem::path keptPath(const std::string& tag) const;

 private:
  struct Entry {
    std::string tag, type, format, path, url, detour;
    std::string initialPath;  // remote: loaded at start while no copy is kept
    std::chrono::milliseconds updateInterval{std::chrono::hours(24)};
    std::filesystem::file_time_type mtime{};
    std::uintmax_t size = 0;
    // Remote sets: when the last download was tried (by the clock), if ever; guarded by mu_.
    std::optional<std::chrono::steady_clock::time_point> lastAttempt;
  };
  std::chrono::steady_clock::time_point now() const;
  // Downloads `tag` when due; returns the time until it is due next.
  adapter::Task<std::chrono::milliseconds> refreshIfDue(const std::string& tag,
                                                        std::vector<std::string>& errors);
  std::vector<std::string> loadFile(Entry& e, const std::filesystem::path& p);
  adapter::Task<void> refreshLoop(std::string tag);
  adapter::Task<void> watchLoop();
  std::shared_ptr<boost::asio::steady_timer> loopTimer(const boost::asio::any_io_executor& ex);

  RuleSetStoreDeps deps_;
  std::vector<Entry> entries_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const RuleSetData>> sets_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  // The loops run on one strand; close() cancels their timers there so they end at once. Owners
  // close the store before its I/O context goes.
  boost::asio::any_io_executor strand_;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;  // guarded by mu_
};

// Reads a rule-set file in the given format ("source", "binary", or empty: by its content).
std::expected<RuleSetData, std::string> parseRuleSetFile(std::string_view content,
                                                         const std::string& format);

}  // namespace engine::route
