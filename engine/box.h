// The engine instance: built from the typed configuration (engine/option/), started, and closed. It
// owns the I/O threads, the inbounds and outbounds (in configuration order, with an implicit
// "direct" when no outbound has that tag), the router with its connection tracking, the URL-test
// history and tester, the cache file and the Clash-compatible API.
//
// Contract: create() opens nothing; start() opens every listener, and on failure closes what it
// opened and throws; close() frees every listener and connection and stops the threads; it is
// idempotent. After close() the object stays valid for callers still holding it: its queries
// answer empty and its operations throw "instance closed". Do not call start() or close() from
// the instance's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/adapter/clock.h"
#include "engine/adapter/inbound.h"
#include "engine/adapter/outbound.h"
#include "engine/adapter/system_proxy.h"
#include "engine/log/logger.h"
#include "engine/option/options.h"
#include "engine/outbound_manager.h"
#include "engine/protocol/registry.h"
#include "engine/route/own_listeners.h"

namespace engine {

namespace api {
class ClashServer;
}
namespace cache {
class CacheFile;
}
namespace dns {
class DnsRouter;
}
namespace ntp {
class NtpService;
}
namespace route {
class ConnectionTracker;
class Router;
class RuleSetStore;
}  // namespace route
namespace urltest {
class HistoryStore;
class UrlTester;
}  // namespace urltest

// Process-wide setup: creates the working and temporary directories and records them; relative
// paths of an instance (cache file, log file, external UI) resolve against the working directory.
// Then puts back the desktop's proxy settings when an earlier run that switched them ended
// without restoring them (its record is in the working directory), and says so on standard error.
struct GlobalSetup {
  std::string basePath, workingDir, tempDir;
};
void setup(const GlobalSetup& paths);
const GlobalSetup& globalSetup();

// The memory-limit mode for instances created afterwards: smaller buffers and pipes,
// one I/O thread. Also asks the allocator to hand free memory back.
void setMemoryLimit(bool enabled);
bool memoryLimit();
// Returns free heap memory to the operating system.
void freeOsMemory();

struct BoxOptions {
  log::Logger::PlatformWriter platformWriter;      // receives every engine log line
  std::shared_ptr<urltest::HistoryStore> history;  // shared with the caller; made when null
  std::string defaultTestUrl = "http://www.gstatic.com/generate_204";
  std::chrono::milliseconds testTimeLimit{5000};
  adapter::ProxySettingsStorePtr systemProxy;  // null: the current desktop's settings
  // The record of the settings "set_system_proxy" restores; empty: systemProxyRecordIn(working
  // directory of setup(), or the current directory).
  std::string systemProxyRecord;
  const protocol::Registry* registry = nullptr;  // null: the built-in kinds
  // I/O threads, one context each; 0: one per processor (2 to 8), or 2 in memory-limit mode.
  int threads = 0;
  // Time of the handshake time-outs, URL tests and the DNS cache; null: the system clock. It must
  // outlive the instance.
  const adapter::Clock* clock = nullptr;
  // Outbounds the configuration's source held that were left out before the engine saw it (the
  // servers of a converted subscription that did not convert), as tag and reason: the instance
  // logs them as it logs the ones it leaves out itself, so its log names every server of the
  // source that does not run.
  std::vector<std::pair<std::string, std::string>> leftOutBefore;
  // What the configuration's maker changed in its source and has told the user already (a
  // profile's API moved to loopback): the instance writes each as a warning into its own log
  // output, so that log tells it too.
  std::vector<std::string> notesBefore;
};

class Box : public std::enable_shared_from_this<Box> {
 public:
  // Checks `config` and builds every part of it; throws std::runtime_error naming the entry on
  // a configuration it cannot run, and on any member of an entry its kind does not run.
  static std::shared_ptr<Box> create(const option::Options& config, BoxOptions options = {});
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  void start();
  void close() noexcept;
  bool closed() const;

  // Outbounds in configuration order (the implicit direct last); empty after close.
  std::vector<std::shared_ptr<adapter::Outbound>> outbounds() const;
  std::shared_ptr<adapter::Outbound> outbound(const std::string& tag) const;
  std::vector<std::shared_ptr<adapter::Inbound>> inbounds() const;

  // Shared with the caller; valid after close too.
  std::shared_ptr<urltest::HistoryStore> history() const { return history_; }
  // Null when the configuration enables no cache file.
  std::shared_ptr<cache::CacheFile> cacheFile() const { return cacheFile_; }
  bool hasClashApi() const { return api_ != nullptr; }
  uint64_t uploadTotal() const;
  uint64_t downloadTotal() const;
  std::size_t connectionCount() const;

  // Blocking helpers for callers outside the instance's threads; they throw on failure and
  // "instance closed" after close.
  uint16_t urlTest(const std::string& tag, const std::string& url = {},
                   std::chrono::milliseconds limit = {});
  // Runs a URL-test group's own test.
  std::vector<std::pair<std::string, uint16_t>> checkGroup(const std::string& tag, bool force);

  log::Logger& logger() { return *logger_; }
  route::Router& router() { return *router_; }
  route::ConnectionTracker& tracker() { return *tracker_; }

 private:
  explicit Box(BoxOptions options);
  // build() composes the steps below, in this order.
  // `accepted`: the notes on the members that have no effect here, logged once the logger is up.
  void build(const option::Options& config, const std::vector<std::string>& accepted);
  void buildLogger(const option::Options& config);
  void buildServices(const protocol::Registry& registry, const option::Options& config);
  void buildDns(const option::Options& config);
  void buildNtp(const option::Options& config);
  void refuseLeftOutReferences(const option::Options& config);
  void buildRouter(const option::Options& config);
  void buildApi(const option::Options& config);
  std::shared_ptr<adapter::Outbound> findOutbound(const std::string& tag) const;
  void shutdown() noexcept;
  int threadCount() const;

  BoxOptions options_;
  bool lowMemory_;  // the memory-limit mode when the instance was created
  mutable std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  std::mutex closeMu_;

  // Order matters for destruction: services the coroutines use outlive the I/O context, and
  // objects owning sockets go before it (see shutdown()).
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<route::ConnectionTracker> tracker_;
  std::shared_ptr<route::OwnListeners> ownListeners_;  // the addresses listened on
  std::shared_ptr<urltest::HistoryStore> history_;
  std::shared_ptr<cache::CacheFile> cacheFile_;
  std::unique_ptr<adapter::DnsResolver> resolver_;  // the system resolver
  std::unique_ptr<protocol::BuildContext> dnsCtx_;  // dialers of the DNS servers
  std::unique_ptr<route::RuleSetStore> ruleSets_;
  std::unique_ptr<dns::DnsRouter> dns_;  // the dialers' resolver and the DNS handler
  // With "ntp" enabled: the server's time, whose clock the instance's parts read.
  std::unique_ptr<ntp::NtpService> ntp_;
  std::shared_ptr<boost::asio::io_context> io_;  // listeners, DNS, groups, the API, UDP, TUN
  // The other threads' contexts: accepted TCP connections go to the least loaded of io_ and these.
  std::vector<std::unique_ptr<boost::asio::io_context>> connectionIos_;
  std::unique_ptr<protocol::BuildContext> ctx_;
  std::shared_ptr<route::Router> router_;
  std::unique_ptr<urltest::UrlTester> tester_;
  OutboundManager outbounds_;
  InboundManager inbounds_;
  std::shared_ptr<api::ClashServer> api_;
  route::OwnListeners::Registration apiListed_;  // the API controller's address
  std::vector<std::thread> threads_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace engine
