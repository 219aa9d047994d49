#include "engine/exec/coro_warnings.h"
#include "engine/box.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log_text.h"
#include "engine/api/clash_server.h"
#include "engine/cache/cache_file.h"
#include "engine/dns/dns_router.h"
#include "engine/ntp/ntp_service.h"
#include "engine/option/accepted.h"
#include "engine/option/check.h"
#include "engine/option/codec.h"
#include "engine/outbound_manager.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/listener.h"
#include "engine/desktop_proxy/desktop_proxy_store.h"
#include "engine/desktop_proxy/system_proxy.h"
#include "engine/desktop_proxy/system_proxy_record.h"
#include "engine/protocol/tun/tun_inbound.h"
#include "engine/route/connection_tracker.h"
#include "engine/route/router.h"
#include "engine/route/ruleset_store.h"
#include "engine/route/sniff.h"
#include "engine/route/socket_process_finder.h"
#include "engine/urltest/history_store.h"
#include "engine/urltest/url_tester.h"

namespace engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex gSetupMu;
GlobalSetup* gSetup = new GlobalSetup;  // never freed: engine threads may outlive exit
std::atomic<bool> gMemoryLimit{false};

std::string resolvePath(const std::string& p) {
  if (p.empty() || fs::path(p).is_absolute()) return p;
  std::string base = globalSetup().workingDir;
  if (base.empty()) return p;
  return (fs::path(base) / p).string();
}

std::chrono::milliseconds asMillis(option::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

std::chrono::milliseconds longestResolveTimeout(const std::vector<option::RouteRule>& rules) {
  std::chrono::milliseconds out{0};
  for (const auto& r : rules) {
    if (r.action.action == "resolve") out = std::max(out, asMillis(r.action.timeout));
    out = std::max(out, longestResolveTimeout(r.rules));
  }
  return out;
}

// The longest time limit the lookups of the route and the outbounds name for themselves: the DNS
// servers are built to wait that long.
std::chrono::milliseconds longestLookupTimeout(const option::Options& config,
                                               const option::RouteOptions& route) {
  std::chrono::milliseconds out =
      std::max(longestResolveTimeout(route.rules), asMillis(route.defaultDomainResolver.timeout));
  for (const auto& o : config.outbounds)
    if (const auto* d = option::dialerOptions(o.options))
      out = std::max(out, asMillis(d->domainResolver.timeout));
  return out;
}

}  // namespace

void setup(const GlobalSetup& paths) {
  std::lock_guard lock(gSetupMu);
  for (const auto& d : {paths.basePath, paths.workingDir, paths.tempDir}) {
    if (d.empty()) continue;
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) throw std::runtime_error("create directory " + d + ": " + ec.message());
  }
  GlobalSetup abs = paths;
  std::error_code ec;
  if (!abs.workingDir.empty()) abs.workingDir = fs::absolute(abs.workingDir, ec).string();
  if (!abs.tempDir.empty()) abs.tempDir = fs::absolute(abs.tempDir, ec).string();
  *gSetup = abs;
  std::string recovered = protocol::mixed::recoverSystemProxy(
      protocol::mixed::systemProxyRecordIn(abs.workingDir), protocol::mixed::proxyStoreNamed);
  if (!recovered.empty()) {
    std::fprintf(stderr, "system proxy: %s\n", base::escapeLogText(recovered).c_str());
  }
}

const GlobalSetup& globalSetup() { return *gSetup; }

void setMemoryLimit(bool enabled) {
  gMemoryLimit = enabled;
  freeOsMemory();
}
bool memoryLimit() { return gMemoryLimit; }
void freeOsMemory() { malloc_trim(0); }

std::shared_ptr<Box> Box::create(const option::Options& config, BoxOptions options) {
  if (auto checked = option::checkOptions(config); !checked) {
    throw std::runtime_error(checked.error().message);
  }
  // The members that tune nothing here are taken out before building, each noted once.
  std::vector<std::string> accepted;
  const std::optional<option::Options> cleaned = option::withoutAcceptedMembers(config, accepted);
  const option::Options& built = cleaned ? *cleaned : config;
  // The configuration is read while building only, so the instance keeps no copy of it.
  std::shared_ptr<Box> box(new Box(std::move(options)));
  try {
    box->build(built, accepted);
  } catch (...) {
    box->close();
    throw;
  }
  return box;
}

Box::Box(BoxOptions options) : options_(std::move(options)), lowMemory_(memoryLimit()) {}

int Box::threadCount() const {
  if (options_.threads > 0) return options_.threads;
  if (lowMemory_) return 2;
  // The processors this process may run on (a CPU set or affinity mask can hold it to fewer than
  // the machine has).
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
              ? CPU_COUNT(&cpus)
              : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

Box::~Box() { close(); }

void Box::build(const option::Options& config, const std::vector<std::string>& accepted) {
  const auto& registry = options_.registry ? *options_.registry : protocol::builtinRegistry();
  buildLogger(config);
  for (const auto& note : accepted) logger_->warn(note);
  if (!config.services.empty()) {
    throw std::runtime_error("services[0]: type \"" + config.services[0].type +
                             "\" is not supported by this engine");
  }
  buildServices(registry, config);
  buildDns(config);
  buildNtp(config);
  for (const auto& note : options_.notesBefore) logger_->writeOwnOutput(log::Level::kWarn, note);
  for (const auto& [tag, reason] : options_.leftOutBefore) {
    logger_->warn("outbound \"" + tag + "\" left out: " + reason);
  }
  outbounds_.build(config, registry, *ctx_);
  refuseLeftOutReferences(config);
  buildRouter(config);
  inbounds_.build(config.inbounds, registry, *ctx_);
  buildApi(config);
}

void Box::buildLogger(const option::Options& config) {
  const option::LogOptions logOptions = config.log.value_or(option::LogOptions{});
  log::LogSettings ls;
  ls.disabled = logOptions.disabled;
  if (!logOptions.level.empty()) {
    auto lvl = log::parseLevel(logOptions.level);
    if (!lvl) throw std::runtime_error("log.level: unknown level " + logOptions.level);
    ls.level = *lvl;
  }
  ls.output = resolvePath(logOptions.output);
  ls.timestamp = logOptions.timestamp;
  logger_ = std::make_shared<log::Logger>(ls, options_.platformWriter);
}

// The instance's own services: connection tracking, URL-test history, the I/O context, the
// cache file and the context every factory builds in.
void Box::buildServices(const protocol::Registry& registry, const option::Options& cfg) {
  adapter::Limits limits =
      lowMemory_ ? adapter::Limits::memoryLimited() : adapter::Limits::normal();
  // Once per process, before any inbound sizes its budget from it.
  protocol::TcpListener::raiseDescriptorLimit();

  tracker_ = std::make_shared<route::ConnectionTracker>();
  ownListeners_ = route::OwnListeners::create();
  history_ = options_.history ? options_.history : std::make_shared<urltest::HistoryStore>();
  // One context per I/O thread (concurrency hint 1: each has a single thread, so a completion
  // never wakes another one). Accepted TCP connections take turns over all of them and stay on
  // theirs from greeting to close, so a connection's steps never hop threads while connections
  // spread over the processors. Everything else (listeners, DNS, groups, UDP, TUN, the API) runs
  // on the first.
  io_ = std::make_shared<asio::io_context>(1);
  for (int i = 1; i < threadCount(); ++i)
    connectionIos_.push_back(std::make_unique<asio::io_context>(1));
  resolver_ = std::make_unique<protocol::SystemResolver>(io_->get_executor());

  // Cache file.
  const option::ExperimentalOptions experimental =
      cfg.experimental.value_or(option::ExperimentalOptions{});
  // The file keeps the groups' selections only, each written at once: its other members are
  // accepted with no effect (option/accepted.h) and gone from `cfg` by now.
  if (experimental.cacheFile && experimental.cacheFile->enabled) {
    const auto& cf = *experimental.cacheFile;
    std::string path = resolvePath(cf.path.empty() ? std::string("cache.db") : cf.path);
    cacheFile_ = std::make_shared<cache::CacheFile>(path, true);
    std::string problem = cacheFile_->load();
    if (!problem.empty()) logger_->error(problem);
  }
  const option::RouteOptions routeOptions = cfg.route.value_or(option::RouteOptions{});

  ctx_ = std::make_unique<protocol::BuildContext>();
  ctx_->executor = io_->get_executor();
  if (!connectionIos_.empty()) {
    std::vector<asio::any_io_executor> executors{io_->get_executor()};
    for (auto& c : connectionIos_) executors.push_back(c->get_executor());
    auto reserve = std::make_shared<protocol::DescriptorReserve>(
        executors, protocol::DescriptorReserve::Deps{});
    ctx_->connectionExecutor =
        [places = protocol::LeastLoadedPlaces(std::move(executors), std::move(reserve))] {
          return places.next();
        };
  }
  ctx_->logger = logger_.get();
  ctx_->limits = limits;
  const adapter::Clock& clock = options_.clock ? *options_.clock : adapter::systemClock();
  ctx_->clock = &clock;
  ctx_->registry = &registry;
  ctx_->resolver = resolver_.get();
  ctx_->history = history_.get();
  ctx_->cacheFile = cacheFile_.get();
  ctx_->tracker = tracker_.get();
  ctx_->ownListeners = ownListeners_.get();
  ctx_->systemProxy = options_.systemProxy;
  ctx_->systemProxyRecord = options_.systemProxyRecord.empty()
                                ? protocol::mixed::systemProxyRecordIn(globalSetup().workingDir)
                                : fs::path(options_.systemProxyRecord);
  ctx_->findOutbound = [this](const std::string& tag) { return findOutbound(tag); };
  protocol::installDialers(*ctx_);
  ctx_->routingMark = protocol::tun::outboundRoutingMark(cfg.inbounds, routeOptions);
  // Downloads go through their detour's outbound: shared HTTP clients are not built. (The mobile
  // platforms' network choice and the LAN device look-ups are accepted with no effect.)
  if (!routeOptions.defaultHttpClient.empty())
    throw std::runtime_error("not supported: route.default_http_client");
  for (std::size_t i = 0; i < routeOptions.ruleSet.size(); ++i) {
    if (routeOptions.ruleSet[i].httpClient != option::HttpClientOptions{}) {
      throw std::runtime_error("not supported: route.rule_set[" + std::to_string(i) +
                               "].http_client");
    }
  }
  if (!cfg.httpClients.empty()) throw std::runtime_error("not supported: http_clients");
  // The TLS clients trust the system's store and the certificates each entry names.
  if (const auto& c = cfg.certificate) {
    for (const auto& [key, set] :
         {std::pair{"store", !c->store.empty() && c->store != "system"},
          {"certificate", !c->certificate.empty()},
          {"certificate_path", !c->certificatePath.empty()},
          {"certificate_directory_path", !c->certificateDirectoryPath.empty()}}) {
      if (set) throw std::runtime_error(std::string("not supported: certificate.") + key);
    }
  }
  ctx_->defaultInterface = routeOptions.defaultInterface;
}

// Before the outbounds and inbounds are built, so that they read the wall time on the NTP
// service's clock (the DNS side keeps the base clock: it only measures durations). Its dialer
// resolves through the DNS side and finds a detour once the outbounds exist.
void Box::buildNtp(const option::Options& config) {
  if (!config.ntp || !config.ntp->enabled) return;
  ntp::NtpService::Deps deps;
  deps.executor = io_->get_executor();
  deps.dialer = ctx_->makeDialer(config.ntp->dialer);
  deps.clock = ctx_->clock;
  deps.logger = logger_.get();
  ntp_ = std::make_unique<ntp::NtpService>(*config.ntp, std::move(deps));
  ctx_->clock = &ntp_->clock();
}

// Rule sets, then the DNS side. The DNS servers' own dialers resolve with the system resolver
// (a server named by a domain must not be looked up through itself); every other dialer
// resolves through the DNS side.
void Box::buildDns(const option::Options& config) {
  const option::RouteOptions routeOptions = config.route.value_or(option::RouteOptions{});
  const adapter::Clock& clock = *ctx_->clock;
  route::RuleSetStoreDeps sd;
  sd.executor = io_->get_executor();
  sd.dialer = [ctx = ctx_.get()](const std::string& detour) {
    option::DialerOptions d;
    d.detour = detour;
    return ctx->makeDialer(d);
  };
  {
    const std::string& wd = globalSetup().workingDir;
    sd.cacheDir = fs::path(wd.empty() ? fs::current_path().string() : wd);
  }
  ruleSets_ = std::make_unique<route::RuleSetStore>(routeOptions.ruleSet, std::move(sd));
  for (const auto& problem : ruleSets_->load()) logger_->error("route.rule_set: " + problem);

  dnsCtx_ = std::make_unique<protocol::BuildContext>(*ctx_);
  protocol::installDialers(*dnsCtx_);
  // The DNS servers' dialers resolve their own way; every other dialer takes the route's default
  // DNS server for the names it dials when its entry names none.
  ctx_->defaultDomainResolver = routeOptions.defaultDomainResolver;
  dns::DnsRouterDeps dd;
  dd.executor = io_->get_executor();
  dd.makeDialer = dnsCtx_->makeDialer;
  dd.system = resolver_.get();
  dd.clock = [c = &clock] { return c->now(); };
  dd.timers = &clock;
  dd.ruleSets = ruleSets_.get();
  if (config.dns && config.dns->timeout.count() > 0) {
    dd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.dns->timeout);
  }
  dd.longestTimeout = longestLookupTimeout(config, routeOptions);
  dd.clashMode = [this] { return router_ ? router_->clashMode() : std::string("rule"); };
  {
    try {
      dns_ = std::make_unique<dns::DnsRouter>(config.dns.value_or(option::DnsOptions{}),
                                              std::move(dd));
    } catch (const std::exception& x) {
      std::string what = x.what();
      throw std::runtime_error(what.starts_with("dns") ? what : "dns: " + what);
    }
  }
  ctx_->resolver = dns_.get();

  tester_ = std::make_unique<urltest::UrlTester>(*ctx_, options_.defaultTestUrl,
                                                 options_.testTimeLimit, clock);
  ctx_->urlTester = tester_.get();
}

// Outbounds left out of the instance may not be named where the traffic has no other way: the
// route's rules and final (checked with the router), the default route when there is no final,
// DNS servers' and rule sets' download paths.
void Box::refuseLeftOutReferences(const option::Options& config) {
  if (outbounds_.leftOut().empty()) return;
  if (config.dns) {
    for (std::size_t i = 0; i < config.dns->servers.size(); ++i) {
      const auto& server = config.dns->servers[i];
      const std::string who = "dns.servers[" + std::to_string(i) + "] detour";
      if (const auto* d = option::dialerOptions(server.options))
        outbounds_.requireKept(who, d->detour);
      if (const auto* l = server.as<option::LegacyDnsServerOptions>())
        outbounds_.requireKept(who, l->detour);
    }
  }
  if (config.route) {
    const auto& r = *config.route;
    for (std::size_t i = 0; i < r.ruleSet.size(); ++i)
      outbounds_.requireKept("route.rule_set[" + std::to_string(i) + "] download_detour",
                             r.ruleSet[i].downloadDetour);
    if (r.geoip) outbounds_.requireKept("route.geoip download_detour", r.geoip->downloadDetour);
    if (r.geosite)
      outbounds_.requireKept("route.geosite download_detour", r.geosite->downloadDetour);
    outbounds_.requireKept("route.final", r.final);
    for (std::size_t i = 0; i < r.rules.size(); ++i)
      outbounds_.requireKept("route.rules[" + std::to_string(i) + "]", r.rules[i].action.outbound);
  }
  // Without a final the first outbound listed carries all traffic no rule takes: had it been left
  // out, that traffic would go direct instead of through the server the profile meant.
  const bool hasFinal = config.route && !config.route->final.empty();
  if (!hasFinal && !config.outbounds.empty())
    outbounds_.requireKept("the default route (the first outbound, as route.final is unset)",
                           config.outbounds.front().tag);
  if (config.experimental && config.experimental->clashApi)
    outbounds_.requireKept("experimental.clash_api external_ui_download_detour",
                           config.experimental->clashApi->externalUiDownloadDetour);
  if (config.ntp) outbounds_.requireKept("ntp detour", config.ntp->dialer.detour);
}

// The router over the configuration's rules; every outbound a rule names exists by now.
void Box::buildRouter(const option::Options& config) {
  const option::RouteOptions routeOptions = config.route.value_or(option::RouteOptions{});
  route::RouterSettings rs;
  for (std::size_t i = 0; i < routeOptions.rules.size(); ++i) {
    rs.rules.push_back(
        route::parseRule(routeOptions.rules[i], "route.rules[" + std::to_string(i) + "]"));
  }
  rs.finalOutbound = routeOptions.final;
  if (!rs.finalOutbound.empty() && !outbounds_.contains(rs.finalOutbound)) {
    throw std::runtime_error("route.final: outbound not found: " + rs.finalOutbound);
  }
  for (const auto& r : rs.rules) {
    if (r->action().kind == route::ActionKind::kRoute &&
        !outbounds_.contains(r->action().outbound)) {
      throw std::runtime_error("route.rules: outbound not found: " + r->action().outbound);
    }
  }
  route::RouterDeps deps;
  deps.logger = logger_;
  deps.tracker = tracker_;
  deps.limits = ctx_->limits;
  deps.findOutbound = ctx_->findOutbound;
  deps.firstOutbound = [this] { return closed() ? nullptr : outbounds_.first(); };
  deps.resolver = dns_.get();
  deps.clock = ctx_->clock;
  deps.fakeIpDomain = [d = dns_.get()](const asio::ip::address& a) { return d->fakeIpDomain(a); };
  deps.reverseDomain = [d = dns_.get()](const asio::ip::address& a) { return d->reverseDomain(a); };
  deps.processFinder = std::make_shared<route::SocketProcessFinder>();
  deps.ownListeners = ownListeners_;
  router_ = std::make_shared<route::Router>(std::move(rs), std::move(deps));
  ctx_->router = router_.get();
  router_->setDnsHandler(dns_.get());
  router_->setRuleSets(ruleSets_.get());
  route::addBuiltinSniffers(*router_);
  for (const auto& t : router_->ruleSetTags()) {
    if (!ruleSets_->known(t))
      logger_->warn("route: rule set " + t + " is not loaded; rules naming it never match it");
  }
}

// The Clash-compatible API, when the configuration names a controller address.
void Box::buildApi(const option::Options& config) {
  const option::ExperimentalOptions experimental =
      config.experimental.value_or(option::ExperimentalOptions{});
  const option::LogOptions logOptions = config.log.value_or(option::LogOptions{});
  if (experimental.clashApi && !experimental.clashApi->externalController.empty()) {
    const option::ClashApiOptions& clash = *experimental.clashApi;
    api::ApiHooks hooks;
    hooks.outbounds = [this] { return outbounds(); };
    hooks.find = ctx_->findOutbound;
    hooks.tracker = tracker_;
    hooks.history = history_;
    hooks.tester = tester_.get();
    hooks.router = router_;
    hooks.cacheFile = cacheFile_;
    json general;
    for (const auto& e : config.inbounds) {
      if (const auto* mixed = e.as<option::MixedInboundOptions>()) {
        const std::string& listen = mixed->listen.listen;
        general["mixed-port"] = mixed->listen.listenPort;
        general["allow-lan"] = !listen.empty() && listen != "127.0.0.1";
        break;
      }
    }
    general["log-level"] = logOptions.level.empty() ? std::string("info") : logOptions.level;
    hooks.configs = [general, r = router_.get()] {
      json g = general;
      g["mode"] = r->clashMode();
      return g;
    };
    if (!clash.defaultMode.empty()) router_->setClashMode(clash.defaultMode);
    hooks.clock = ctx_->clock;
    api_ = std::make_shared<api::ClashServer>(
        io_->get_executor(), api::ApiSettings::from(clash, globalSetup().workingDir),
        std::move(hooks), logger_);
  }
}

std::shared_ptr<adapter::Outbound> Box::findOutbound(const std::string& tag) const {
  if (closed()) return nullptr;
  return outbounds_.find(tag);
}

void Box::start() {
  {
    std::lock_guard lock(mu_);
    if (closed_) throw std::runtime_error("instance closed");
    if (started_) throw std::runtime_error("instance already started");
    started_ = true;
  }
  try {
    work_.push_back(asio::make_work_guard(*io_));
    threads_.emplace_back([io = io_.get()] { io->run(); });
    for (auto& c : connectionIos_) {
      // A context opens its event descriptors with its first I/O object: open them now, so the
      // descriptors the instance holds are fixed from its start instead of growing with its first
      // connections.
      { asio::steady_timer opensReactor(*c); }
      work_.push_back(asio::make_work_guard(*c));
      threads_.emplace_back([io = c.get()] { io->run(); });
    }
    outbounds_.start();
    if (ntp_) ntp_->start();
    ruleSets_->start();
    inbounds_.start();
    if (api_) {
      api_->start();
      const auto at = api_->endpoint();
      apiListed_ = ownListeners_->add(adapter::Network::kTcp, at.address(), at.port());
    }
    logger_->info("engine started");
  } catch (const std::exception& e) {
    logger_->error(std::string("start: ") + e.what());
    close();
    throw;
  }
}

void Box::close() noexcept {
  std::lock_guard closeLock(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  shutdown();
}

void Box::shutdown() noexcept {
  if (api_) api_->close();
  apiListed_.reset();
  inbounds_.close();
  if (tracker_) tracker_->closeAll();
  if (router_) router_->close();
  if (ruleSets_) ruleSets_->close();
  if (ntp_) ntp_->close();
  outbounds_.close();
  if (dns_) dns_->close();
  // Let the coroutines finish on their own (their sockets are closed), then stop what is left.
  work_.clear();
  if (io_ && !threads_.empty()) {
    auto allStopped = [this] {
      if (!io_->stopped()) return false;
      for (auto& c : connectionIos_) {
        if (!c->stopped()) return false;
      }
      return true;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!allStopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever still runs now waits on something close did not end: it is dropped unfinished,
    // and the disconnect took the whole wait.
    if (!allStopped() && logger_) logger_->warn("close: work still running after 2 s is stopped");
    io_->stop();
    for (auto& c : connectionIos_) c->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Drop the instance's own references first, so objects owning sockets go while the I/O
  // contexts still exist; then the contexts destroy what coroutines were left, and with them
  // their last references: the connections' contexts first, as what their connections still
  // hold (an outbound, a group's timer) may live on the main one.
  api_.reset();
  inbounds_.release();
  outbounds_.release();
  connectionIos_.clear();
  io_.reset();
  if (logger_) logger_->info("closed");
  freeOsMemory();
}

bool Box::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<std::shared_ptr<adapter::Outbound>> Box::outbounds() const {
  if (closed()) return {};
  return outbounds_.all();
}

std::shared_ptr<adapter::Outbound> Box::outbound(const std::string& tag) const {
  return findOutbound(tag);
}

std::vector<std::shared_ptr<adapter::Inbound>> Box::inbounds() const {
  if (closed()) return {};
  return inbounds_.all();
}

uint64_t Box::uploadTotal() const { return tracker_ ? tracker_->uploadTotal() : 0; }
uint64_t Box::downloadTotal() const { return tracker_ ? tracker_->downloadTotal() : 0; }
std::size_t Box::connectionCount() const { return tracker_ ? tracker_->count() : 0; }

namespace {

// Runs `task` on the instance and waits; gives up with "instance closed" when the instance
// closes first (the shared context keeps the task's frame valid until it is dropped).
template <typename T>
T runBlocking(std::shared_ptr<asio::io_context> io, const Box& box, adapter::Task<T> task) {
  auto fut = asio::co_spawn(asio::make_strand(*io), std::move(task), asio::use_future);
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (box.closed()) throw std::runtime_error("instance closed");
  }
  return fut.get();
}

}  // namespace

uint16_t Box::urlTest(const std::string& tag, const std::string& url,
                      std::chrono::milliseconds limit) {
  std::shared_ptr<adapter::Outbound> ob;
  std::shared_ptr<asio::io_context> io;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !started_) throw std::runtime_error("instance closed");
    io = io_;
  }
  ob = findOutbound(tag);
  if (!ob) throw std::runtime_error("outbound not found: " + tag);
  auto* tester = tester_.get();
  return runBlocking(io, *this,
                     [](urltest::UrlTester* t, std::shared_ptr<adapter::Outbound> o, std::string u,
                        std::chrono::milliseconds l) -> adapter::Task<uint16_t> {
                       co_return co_await t->test(*o, u, l);
                     }(tester, ob, url, limit));
}

std::vector<std::pair<std::string, uint16_t>> Box::checkGroup(const std::string& tag, bool force) {
  std::shared_ptr<asio::io_context> io;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !started_) throw std::runtime_error("instance closed");
    io = io_;
  }
  auto ob = findOutbound(tag);
  auto group = std::dynamic_pointer_cast<adapter::UrlTestGroup>(ob);
  if (!group) throw std::runtime_error("not a URL-test group: " + tag);
  return runBlocking(io, *this,
                     [](std::shared_ptr<adapter::UrlTestGroup> g,
                        bool f) -> adapter::Task<std::vector<std::pair<std::string, uint16_t>>> {
                       co_return co_await g->checkOutbounds(f);
                     }(group, force));
}

}  // namespace engine
