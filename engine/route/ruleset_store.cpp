#include "engine/exec/coro_warnings.h"
#include "engine/route/ruleset_store.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "engine/exec/async.h"
#include "engine/wire/http1.h"
#include "engine/wire/url.h"
#include "engine/transport/tls/tls_config.h"
#include "engine/option/duration.h"
#include "engine/route/ruleset_rule.h"
#include "engine/route/ruleset_source.h"

namespace engine::route {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using adapter::Task;

namespace {

constexpr std::size_t kMaxDownload = 64u << 20;

std::expected<std::string, std::string> readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::unexpected("cannot read " + p.string());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAtomic(const fs::path& p, const std::string& data) {
  base::throwOnFileError(base::writeFileAtomically(p, data, {.mode = 0600, .parentMode = 0777}));
}

// The download URL; throws std::runtime_error when it is not http(s) or carries credentials.
adapter::Url parseUrl(const std::string& url) {
  auto u = adapter::parseHttpUrl(url);
  if (!u) throw std::runtime_error("rule-set " + u.error());
  if (!u->userinfo.empty()) throw std::runtime_error("rule-set url with credentials");
  return std::move(*u);
}

// A plain HTTP/1.1 GET through `dialer`; the body of a 200 answer.
Task<std::string> httpGet(adapter::Dialer& dialer, const std::string& url,
                          std::chrono::milliseconds timeout) {
  const adapter::Url u = parseUrl(url);
  auto dest = adapter::Socksaddr::fromHostPort(u.host, u.port);
  adapter::Metadata md;
  md.destination = dest;
  adapter::Stream* current = nullptr;
  adapter::Deadline deadline(co_await asio::this_coro::executor, timeout, [&current] {
    if (current) current->close();
  });
  try {
    auto st = co_await dialer.dialTcp(dest, md);
    current = st.get();
    if (u.tls) {
      // The system roots and the URL's host name; built once, shared by every download.
      static const auto kTls = transport::tlsClientConfig({{"alpn", {"http/1.1"}}});
      st = co_await transport::TlsStream::connect(std::move(st), kTls, u.host);
      current = st.get();
    }
    auto request = adapter::http::requestHead("GET", u.target, u.hostHeader(),
                                              {{"Accept", "*/*"}, {"Connection", "close"}});
    auto r = co_await adapter::http::exchange(*st, request, {}, {64 * 1024, kMaxDownload});
    if (r.status != 200) throw std::runtime_error("HTTP status " + std::to_string(r.status));
    current = nullptr;
    st->close();
    co_return std::move(r.body);
  } catch (const boost::system::system_error& e) {
    if (deadline.expired()) throw std::runtime_error("download timed out");
    throw std::runtime_error(e.code().message());
  } catch (const std::runtime_error&) {
    // The deadline closing the stream shows up as a TLS or short-read error.
    if (deadline.expired()) throw std::runtime_error("download timed out");
    throw;
  }
}

MatchInput inputOf(const adapter::Metadata& m) {
  MatchInput in;
  std::string h = !m.destination.domain.empty() ? m.destination.domain : m.sniffedHost;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.back() == '.') h.pop_back();
  in.host = h;
  if (m.destination.hasAddr()) in.destination = m.destination.addr;
  if (m.source.hasAddr()) in.source = m.source.addr;
  in.port = m.destination.port;
  in.sourcePort = m.source.port;
  in.network = m.network == adapter::Network::kUdp ? "udp" : "tcp";
  return in;
}

}  // namespace

std::expected<RuleSetData, std::string> parseRuleSetFile(std::string_view content,
                                                         const std::string& format) {
  bool binary = format == "binary" || (format.empty() && content.starts_with("SRS"));
  return binary ? readBinaryRuleSet(content) : readSourceRuleSet(content);
}

RuleSetStore::RuleSetStore(const std::vector<option::RuleSet>& ruleSets, RuleSetStoreDeps deps)
    : deps_(std::move(deps)) {
  for (std::size_t i = 0; i < ruleSets.size(); ++i) {
    const option::RuleSet& j = ruleSets[i];
    std::string path = "route.rule_set[" + std::to_string(i) + "]";
    Entry e;
    e.tag = j.tag;
    e.type = j.type;
    e.format = j.format;
    if (e.tag.empty()) throw std::runtime_error(path + ".tag: missing");
    if (e.type.empty()) e.type = !j.rules.empty() ? "inline" : "local";
    if (e.type == "inline") {
      RuleSetData d;
      d.version = kMaxSourceVersion;
      if (j.rules.empty()) throw std::runtime_error(path + ".rules: expected a list");
      for (std::size_t k = 0; k < j.rules.size(); ++k) {
        auto r = headlessRuleFrom(j.rules[k], path + ".rules[" + std::to_string(k) + "]");
        if (!r) throw std::runtime_error(r.error());
        d.rules.push_back(std::move(*r));
      }
      sets_[e.tag] = std::make_shared<const RuleSetData>(std::move(d));
    } else if (e.type == "local") {
      e.path = j.path;
      if (e.path.empty()) throw std::runtime_error(path + ".path: missing");
    } else if (e.type == "remote") {
      e.url = j.url;
      parseUrl(e.url);
      e.detour = j.downloadDetour;
      e.initialPath = j.initialPath;
      if (j.updateInterval.count() < 0)
        throw std::runtime_error(path + ".update_interval: invalid duration");
      if (j.updateInterval.count() > 0) {
        e.updateInterval = std::chrono::duration_cast<std::chrono::milliseconds>(j.updateInterval);
      }
    } else {
      throw std::runtime_error(path + ".type: unknown rule-set type " + e.type);
    }
    if (e.format != "" && e.format != "source" && e.format != "binary")
      throw std::runtime_error(path + ".format: unknown format " + e.format);
    for (const auto& o : entries_)
      if (o.tag == e.tag) throw std::runtime_error(path + ".tag: duplicate rule set " + e.tag);
    entries_.push_back(std::move(e));
  }
}

fs::path RuleSetStore::keptPath(const std::string& tag) const {
  // Tags are free text: keep only safe characters so the file stays inside the cache directory.
  std::string name;
  for (unsigned char c : tag)
    name += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? char(c) : '_';
  if (name.empty() || name[0] == '.') name = "_" + name;
  return deps_.cacheDir /
         (name +
          (tag.size() != name.size() ? "-" + std::to_string(std::hash<std::string>{}(tag)) : "") +
          ".rs");
}

std::vector<std::string> RuleSetStore::loadFile(Entry& e, const fs::path& p) {
  auto content = readAll(p);
  if (!content) return {"rule-set " + e.tag + ": " + content.error()};
  auto set = parseRuleSetFile(*content, e.format);
  if (!set) return {"rule-set " + e.tag + ": " + p.string() + ": " + set.error()};
  std::lock_guard lock(mu_);
  sets_[e.tag] = std::make_shared<const RuleSetData>(std::move(*set));
  return {};
}

std::vector<std::string> RuleSetStore::load() {
  std::vector<std::string> errors;
  for (auto& e : entries_) {
    std::error_code ec;
    if (e.type == "local") {
      e.mtime = fs::last_write_time(e.path, ec);
      e.size = fs::file_size(e.path, ec);
      for (auto& x : loadFile(e, e.path)) errors.push_back(x);
    } else if (e.type == "remote" && fs::exists(keptPath(e.tag), ec)) {
      auto failed = loadFile(e, keptPath(e.tag));
      for (auto& x : failed) errors.push_back(x);
      // A good kept copy counts as downloaded when it was written, so a restart does not put off
      // the refresh by a whole interval.
      auto written = fs::last_write_time(keptPath(e.tag), ec);
      if (failed.empty() && !ec) {
        auto age = std::max(fs::file_time_type::duration::zero(),
                            fs::file_time_type::clock::now() - written);
        std::lock_guard lock(mu_);
        e.lastAttempt =
            now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
      }
    } else if (e.type == "remote" && !e.initialPath.empty()) {
      // Until the first download, the set the entry ships with; the download stays due.
      for (auto& x : loadFile(e, e.initialPath)) errors.push_back(x);
    }
  }
  return errors;
}

std::vector<std::string> RuleSetStore::reloadChanged() {
  std::vector<std::string> errors;
  for (auto& e : entries_) {
    if (e.type != "local") continue;
    std::error_code ec1, ec2;
    auto mtime = fs::last_write_time(e.path, ec1);
    auto size = fs::file_size(e.path, ec2);
    if (ec1 || ec2) {
      errors.push_back("rule-set " + e.tag + ": cannot read " + e.path);
      continue;
    }
    if (mtime == e.mtime && size == e.size) continue;
    e.mtime = mtime;
    e.size = size;
    for (auto& x : loadFile(e, e.path)) errors.push_back(x);
  }
  return errors;
}

Task<void> RuleSetStore::update(const std::string& tag) {
  Entry* e = nullptr;
  for (auto& x : entries_)
    if (x.tag == tag && x.type == "remote") e = &x;
  if (!e) throw std::runtime_error("no remote rule set " + tag);
  auto dialer = deps_.dialer(e->detour);
  if (!dialer)
    throw std::runtime_error("rule-set " + tag + ": download_detour not found: " + e->detour);
  std::string body;
  try {
    body = co_await httpGet(*dialer, e->url, deps_.downloadTimeout);
  } catch (const std::exception& x) {
    throw std::runtime_error("rule-set " + tag + ": download failed: " + x.what());
  }
  auto set = parseRuleSetFile(body, e->format);
  if (!set)
    throw std::runtime_error("rule-set " + tag + ": downloaded file is bad: " + set.error());
  writeAtomic(keptPath(tag), body);
  std::lock_guard lock(mu_);
  sets_[tag] = std::make_shared<const RuleSetData>(std::move(*set));
}

std::chrono::steady_clock::time_point RuleSetStore::now() const {
  return deps_.clock ? deps_.clock() : std::chrono::steady_clock::now();
}

Task<std::chrono::milliseconds> RuleSetStore::refreshIfDue(const std::string& tag,
                                                           std::vector<std::string>& errors) {
  Entry* e = nullptr;
  for (auto& x : entries_)
    if (x.tag == tag && x.type == "remote") e = &x;
  if (!e) co_return std::chrono::milliseconds::max();
  auto at = now();
  {
    std::lock_guard lock(mu_);
    if (e->lastAttempt && at - *e->lastAttempt < e->updateInterval)
      co_return std::chrono::duration_cast<std::chrono::milliseconds>(e->updateInterval -
                                                                      (at - *e->lastAttempt));
    e->lastAttempt = at;
  }
  try {
    co_await update(tag);
  } catch (const std::exception& x) {
    // Kept: the set already loaded and its copy on disk; the next interval tries again.
    errors.push_back(x.what());
  }
  co_return e->updateInterval;
}

Task<std::vector<std::string>> RuleSetStore::refreshDue() {
  std::vector<std::string> errors;
  for (const auto& e : entries_)
    if (e.type == "remote") co_await refreshIfDue(e.tag, errors);
  co_return errors;
}

Task<void> RuleSetStore::refreshLoop(std::string tag) {
  auto closed = closed_;
  auto ex = co_await asio::this_coro::executor;
  auto timerPtr = loopTimer(ex);
  auto& timer = *timerPtr;
  while (!*closed) {
    std::vector<std::string> errors;
    auto wait = co_await refreshIfDue(tag, errors);
    if (*closed) break;
    timer.expires_after(std::clamp<std::chrono::milliseconds>(wait, std::chrono::seconds(1),
                                                              std::chrono::hours(24)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> RuleSetStore::watchLoop() {
  auto closed = closed_;
  auto ex = co_await asio::this_coro::executor;
  auto timerPtr = loopTimer(ex);
  auto& timer = *timerPtr;
  while (!*closed) {
    timer.expires_after(deps_.pollInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (*closed) break;
    reloadChanged();
  }
}

std::shared_ptr<asio::steady_timer> RuleSetStore::loopTimer(const asio::any_io_executor& ex) {
  auto t = std::make_shared<asio::steady_timer>(ex);
  std::lock_guard lock(mu_);
  timers_.push_back(t);
  return t;
}

void RuleSetStore::start() {
  strand_ = asio::make_strand(deps_.executor);
  bool anyLocal = false;
  for (const auto& e : entries_) {
    if (e.type == "remote") asio::co_spawn(strand_, refreshLoop(e.tag), asio::detached);
    anyLocal = anyLocal || e.type == "local";
  }
  if (anyLocal) asio::co_spawn(strand_, watchLoop(), asio::detached);
}

void RuleSetStore::close() {
  if (closed_->exchange(true) || !strand_) return;
  std::vector<std::weak_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(mu_);
    timers.swap(timers_);
  }
  // On the loops' strand, so the cancel never races a loop touching its timer.
  asio::post(strand_, [timers = std::move(timers)] {
    for (const auto& w : timers)
      if (auto t = w.lock()) t->cancel();
  });
  // The strand must not outlive the I/O context it belongs to.
  strand_ = {};
}

bool RuleSetStore::known(const std::string& tag) const {
  std::lock_guard lock(mu_);
  return sets_.count(tag) > 0;
}

std::shared_ptr<const RuleSetData> RuleSetStore::get(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = sets_.find(tag);
  return it == sets_.end() ? nullptr : it->second;
}

bool RuleSetStore::match(const std::string& tag, const adapter::Metadata& m) const {
  auto set = get(tag);
  return set && matchRuleSet(*set, inputOf(m));
}

}  // namespace engine::route
