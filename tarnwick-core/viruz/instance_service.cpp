#include "tarnwick-core/viruz/instance_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tarnwick-core/config/legacy_builder.h"
#include "tarnwick-core/config/official_runtime.h"
#include "tarnwick-core/config/profile_content.h"
#include "tarnwick-core/hcommon/request.h"
#include "tarnwick-core/viruz/core.h"
#include "tarnwick-core/viruz/global_core.h"

namespace tarnwick::viruz {
namespace {

using hcommon::fail;
using hcommon::Result;

// The port the system picks for a listener on all addresses, given back at once.
Result<uint16_t> getRandomAvailblePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("free port: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail("free port: " + err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Result<uint16_t> applyInstanceSettings(config::CoreOptions& o) {
  auto port = getRandomAvailblePort();
  if (!port) return port;
  o.EnableClashApi = false;
  o.MixedPort = *port;
  o.EnableTun = false;
  o.EnableTunService = false;
  o.SetSystemProxy = false;
  o.TProxyPort = 0;
  o.LocalDnsPort = 0;
  o.Region = "other";
  o.BlockAds = false;
  o.LogFile = "/dev/null";
  return port;
}

Result<std::shared_ptr<InstanceService>> runPreparedInstance(const engine::option::Options& built,
                                                             uint16_t port,
                                                             const InstanceDeps& deps) {
  Core& core = deps.core != nullptr ? *deps.core : GlobalCore();
  auto box = core.NewService(built);
  if (!box) return std::unexpected(box.error());
  if (auto st = (*box)->Start(); !st) {
    (void)(*box)->Close();
    return std::unexpected(st.error());
  }
  // The inbound accepts at once; the pause lets the outbounds settle before the first ping.
  constexpr std::chrono::milliseconds kSettle{250};
  if (deps.pause) {
    deps.pause(kSettle);
  } else {
    std::this_thread::sleep_for(kSettle);
  }
  auto instance = std::make_shared<InstanceService>(std::move(*box), port);
  (void)instance->Ping(deps.checkUrl);
  return instance;
}

}  // namespace

Result<std::string> InstanceService::ContentFromURL(const std::string& method,
                                                    const std::string& url,
                                                    std::chrono::milliseconds limit) const {
  hcommon::request::Options options;
  options.proxyPort = ListenPort;
  options.limit = limit;
  auto response = hcommon::request::Send(method, url, options);
  if (!response) return std::unexpected(response.error());
  if (response->StatusCode != 200 && response->StatusCode != 204) {
    return fail("request failed with status code: " + std::to_string(response->StatusCode));
  }
  return std::move(response->Body);
}

Result<std::chrono::nanoseconds> InstanceService::Ping(const std::string& url) const {
  auto start = std::chrono::steady_clock::now();
  auto r = ContentFromURL("HEAD", url, std::chrono::seconds(4));
  if (!r) return std::unexpected(r.error());
  return std::chrono::steady_clock::now() - start;
}

Result<std::chrono::milliseconds> InstanceService::PingAverage(const std::string& url,
                                                               int count) const {
  return PingAverageOf(count, [&] { return Ping(url); });
}

hcommon::Status InstanceService::Close() { return box_->Close(); }

Result<std::chrono::milliseconds> PingAverageOf(
    int count, const std::function<Result<std::chrono::nanoseconds>()>& ping) {
  if (count <= 0) return fail("count must be greater than 0");
  int64_t sum = 0;
  int successes = 0;
  for (int made = 0; made < count; ++made) {
    auto r = ping();
    if (!r) {
      if (successes == 0 && made > count / 2) return fail("ping average failed");
      continue;
    }
    sum += std::chrono::duration_cast<std::chrono::milliseconds>(*r).count();
    ++successes;
  }
  if (successes == 0) return fail("ping average failed");
  return std::chrono::milliseconds(sum / successes);
}

Result<std::shared_ptr<InstanceService>> RunInstanceString(const config::CoreOptions* options,
                                                           const std::string& configuration,
                                                           const InstanceDeps& deps) {
  config::CoreOptions o = options != nullptr ? *options : config::DefaultCoreOptions();
  auto port = applyInstanceSettings(o);
  if (!port) return std::unexpected(port.error());
  auto built = o.ExecuteConfigAsIs
                   ? config::ParseOfficialRuntimeOptions(configuration, &o)
                   : config::ConvertLegacyContentToRuntimeOptions(configuration, &o);
  if (!built) return std::unexpected(built.error());
  return runPreparedInstance(*built, *port, deps);
}

Result<std::shared_ptr<InstanceService>> RunInstance(config::CoreOptions* options,
                                                     const engine::option::Options& input,
                                                     const InstanceDeps& deps) {
  config::CoreOptions defaults;
  config::CoreOptions& o =
      options != nullptr ? *options : (defaults = config::DefaultCoreOptions());
  auto port = applyInstanceSettings(o);
  if (!port) return std::unexpected(port.error());
  auto built = config::GenerateRuntimeOptions(o, input);
  if (!built) return std::unexpected(built.error());
  return runPreparedInstance(*built, *port, deps);
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // "<whole>.<fraction>" of u / 10^digits with the fraction's trailing zeros cut.
  auto fraction = [](uint64_t v, int digits) {
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    std::string frac = std::to_string(v % scale);
    frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = fraction(u, 6) + "ms";
  } else {
    uint64_t secondsPart = u % 60000000000ULL;
    uint64_t minutes = u / 60000000000ULL;
    uint64_t hours = minutes / 60;
    minutes %= 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += fraction(secondsPart, 9) + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace tarnwick::viruz
