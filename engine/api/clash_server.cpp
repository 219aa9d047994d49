#include "engine/api/clash_server.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/ascii_case.h"
#include "base/nesting_limit.h"
#include "base/percent_encoding.h"
#include "engine/exec/async.h"
#include "engine/exec/coro_warnings.h"
#include "engine/cache/cache_file.h"
#include "engine/option/members.h"
#include "engine/protocol/listener.h"
#include "engine/route/connection_tracker.h"
#include "engine/route/router.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/urltest/history_store.h"
#include "engine/urltest/url_tester.h"

namespace engine::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using adapter::Task;
using nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

ApiSettings ApiSettings::from(const option::ClashApiOptions& c, const std::string& workingDir) {
  // "default_mode" is the router's, read where the router is built.
  static const option::KeySet used{"external_controller", "secret", "external_ui", "default_mode"};
  nlohmann::ordered_json encoded = nlohmann::ordered_json::object();
  auto mark = [&](bool set, const char* key) {
    if (set) encoded[key] = true;
  };
  mark(!c.externalController.empty(), "external_controller");
  mark(!c.externalUiDownloadUrl.empty(), "external_ui_download_url");
  mark(!c.externalUiDownloadDetour.empty(), "external_ui_download_detour");
  mark(!c.accessControlAllowOrigin.empty(), "access_control_allow_origin");
  mark(c.accessControlAllowPrivateNetwork, "access_control_allow_private_network");
  mark(c.storeMode, "store_mode");
  mark(c.storeSelected, "store_selected");
  mark(c.storeFakeip, "store_fakeip");
  mark(!c.cacheFile.empty(), "cache_file");
  mark(!c.cacheId.empty(), "cache_id");
  option::refuseUnusedMembers(encoded, used, "experimental.clash_api.");
  ApiSettings s;
  s.controller = c.externalController;
  s.secret = c.secret;
  std::string ui = c.externalUi;
  if (!ui.empty() && !fs::path(ui).is_absolute() && !workingDir.empty()) {
    ui = (fs::path(workingDir) / ui).string();
  }
  s.externalUi = ui;
  return s;
}

namespace {

// A request body as JSON; a discarded value when it is not JSON or nests too deeply.
json readBody(const std::string& body) {
  if (!base::jsonNestingWithin(body)) return json(json::value_t::discarded);
  return json::parse(body, nullptr, false);
}

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    auto k = base::percentDecode(part.substr(0, eq));
    auto v = base::percentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (k) out[*k] = v.value_or("");
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buf, static_cast<long long>(ms));
  return out;
}

std::string clashType(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"direct", "Direct"},     {"block", "Reject"},
      {"dns", "DNS"},           {"selector", "Selector"},
      {"urltest", "URLTest"},   {"socks", "Socks"},
      {"http", "HTTP"},         {"shadowsocks", "Shadowsocks"},
      {"vmess", "VMess"},       {"trojan", "Trojan"},
      {"vless", "VLESS"},       {"wireguard", "WireGuard"},
      {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"},
      {"tuic", "TUIC"},         {"shadowtls", "ShadowTLS"},
      {"ssh", "SSH"},           {"tor", "Tor"},
      {"anytls", "AnyTLS"},     {"naive", "Naive"}};
  auto it = names.find(type);
  if (it != names.end()) return it->second;
  std::string t = type;
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

std::string mimeType(const std::string& ext) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"}};
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

long rssBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The documents of a streaming endpoint, one per call to next(): it waits for the next one and
// throws boost::system::system_error once stop() was called. Runs on its connection's strand.
class Feed {
 public:
  virtual ~Feed() = default;
  virtual Task<json> next() = 0;
  virtual void stop() = 0;
};

// A document made at once, then one per interval.
class PeriodicFeed final : public Feed {
 public:
  PeriodicFeed(asio::any_io_executor ex, std::chrono::milliseconds interval,
               std::function<json()> make)
      : timer_(ex), interval_(interval), make_(std::move(make)) {}

  Task<json> next() override {
    if (stopped_) throw boost::system::system_error(asio::error::operation_aborted);
    if (!first_) {
      timer_.expires_after(interval_);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (stopped_) throw boost::system::system_error(asio::error::operation_aborted);
    first_ = false;
    co_return make_();
  }
  void stop() override {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  std::function<json()> make_;
  bool first_ = true;
  bool stopped_ = false;
};

// The instance's log lines from `minimum` up, each as {"type", "payload"} as it is written. Lines
// come from any thread; a reader that falls more than kMaxQueued lines behind loses the oldest.
class LogFeed final : public Feed {
 public:
  static constexpr std::size_t kMaxQueued = 1024;

  LogFeed(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger, log::Level minimum)
      : shared_(std::make_shared<Shared>(ex)), logger_(std::move(logger)) {
    id_ = logger_->subscribe([weak = std::weak_ptr<Shared>(shared_), minimum](
                                 log::Level level, const std::string& text) {
      if (level < minimum) return;
      auto shared = weak.lock();
      if (!shared) return;
      {
        std::lock_guard lock(shared->mu);
        if (shared->lines.size() == kMaxQueued) shared->lines.pop_front();
        shared->lines.push_back({{"type", typeOf(level)}, {"payload", text}});
      }
      asio::post(shared->wake.get_executor(), [shared] { shared->wake.cancel(); });
    });
  }
  ~LogFeed() override { logger_->unsubscribe(id_); }

  Task<json> next() override {
    for (;;) {
      if (stopped_) throw boost::system::system_error(asio::error::operation_aborted);
      {
        std::lock_guard lock(shared_->mu);
        if (!shared_->lines.empty()) {
          json line = std::move(shared_->lines.front());
          shared_->lines.pop_front();
          co_return line;
        }
      }
      // Woken by the next line (posted to this strand) or by stop().
      shared_->wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await shared_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void stop() override {
    stopped_ = true;
    shared_->wake.cancel();
  }

  // The level names dashboards read.
  static const char* typeOf(log::Level level) {
    switch (level) {
      case log::Level::kTrace:
      case log::Level::kDebug:
        return "debug";
      case log::Level::kInfo:
        return "info";
      case log::Level::kWarn:
        return "warning";
      default:
        return "error";
    }
  }

 private:
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : wake(ex) {}
    std::mutex mu;
    std::deque<json> lines;
    asio::steady_timer wake;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<log::Logger> logger_;
  std::uint64_t id_ = 0;
  bool stopped_ = false;
};

using WebSocket = beast::websocket::stream<asio::ip::tcp::socket&>;

// Reads what the client sends (answering pings and its close) until it closes or goes, then
// stops the feed.
Task<void> readUntilClosed(std::shared_ptr<WebSocket> ws, std::shared_ptr<Feed> feed) {
  beast::flat_buffer incoming;
  boost::system::error_code ec;
  while (!ec) {
    co_await ws->async_read(incoming, asio::redirect_error(asio::use_awaitable, ec));
    incoming.clear();
  }
  feed->stop();
}

}  // namespace

struct ClashServer::Impl : std::enable_shared_from_this<ClashServer::Impl> {
  asio::any_io_executor ex;
  ApiSettings settings;
  ApiHooks hooks;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<protocol::TcpListener> listener;

  Response make(const Request& req, http::status status, const json& body) {
    Response res(status, req.version());
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    if (!body.is_null()) res.body() = body.dump();
    res.prepare_payload();
    return res;
  }
  Response message(const Request& req, http::status status, const std::string& text) {
    return make(req, status, json{{"message", text}});
  }
  Response noContent(const Request& req) {
    Response res(http::status::no_content, req.version());
    res.keep_alive(req.keep_alive());
    return res;
  }

  static bool sameSecret(const std::string& got, const std::string& expected) {
    return got.size() == expected.size() &&
           CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
  }

  // The secret comes as "Authorization: Bearer <secret>". A WebSocket upgrade may carry it as
  // "?token=<secret>" instead, since a browser's WebSocket cannot set headers; plain requests
  // never take it from the query, where it would end up in histories and logs.
  bool authorised(const Request& req, const std::map<std::string, std::string>& query) const {
    if (settings.secret.empty()) return true;
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      return sameSecret(std::string(it->value()), "Bearer " + settings.secret);
    }
    if (!beast::websocket::is_upgrade(req)) return false;
    auto token = query.find("token");
    return token != query.end() && sameSecret(token->second, settings.secret);
  }

  json proxyInfo(const adapter::Outbound& ob) const {
    json j;
    j["type"] = clashType(ob.type());
    j["name"] = ob.tag();
    j["udp"] = ob.supportsUdp();
    json history = json::array();
    if (hooks.history) {
      if (auto h = hooks.history->load(ob.tag())) {
        history.push_back({{"time", isoTime(h->time)}, {"delay", h->delay}});
      }
    }
    j["history"] = history;
    if (auto* g = dynamic_cast<const adapter::OutboundGroup*>(&ob)) {
      j["now"] = g->now();
      j["all"] = g->all();
      if (hooks.cacheFile) {
        if (auto e = hooks.cacheFile->loadExpand(ob.tag())) j["expanded"] = *e;
      }
    }
    return j;
  }

  json connectionsJson() const {
    json list = json::array();
    for (const auto& c : hooks.tracker->list()) {
      const auto& source = c->source();
      const auto& destination = c->destination();
      json meta = {{"network", c->network() == adapter::Network::kTcp ? "tcp" : "udp"},
                   {"type", c->inboundType() + "/" + c->inbound()},
                   {"sourceIP", source.hasAddr() ? source.addr.to_string() : ""},
                   {"sourcePort", std::to_string(source.port)},
                   {"destinationIP", destination.hasAddr() ? destination.addr.to_string() : ""},
                   {"destinationPort", std::to_string(destination.port)},
                   {"host", !destination.domain.empty() ? destination.domain : c->sniffedHost()},
                   {"dnsMode", "normal"},
                   {"processPath", ""}};
      json chains = json::array();
      for (auto it = c->chain().rbegin(); it != c->chain().rend(); ++it) chains.push_back(*it->tag);
      list.push_back({{"id", c->id()},
                      {"metadata", meta},
                      {"upload", c->bytes().upload.load()},
                      {"download", c->bytes().download.load()},
                      {"start", isoTime(c->start())},
                      {"chains", chains},
                      {"rule", c->rule().empty() ? "final" : c->rule()},
                      {"rulePayload", ""}});
    }
    return {{"downloadTotal", hooks.tracker->downloadTotal()},
            {"uploadTotal", hooks.tracker->uploadTotal()},
            {"connections", list},
            {"memory", rssBytes()}};
  }

  // A delay test's "timeout" query value in milliseconds: 0 (the tester's own) when absent, none
  // when it is not a whole number of milliseconds.
  static std::optional<std::chrono::milliseconds> timeoutOf(
      const std::map<std::string, std::string>& q) {
    auto it = q.find("timeout");
    if (it == q.end()) return std::chrono::milliseconds{0};
    const std::string& text = it->second;
    uint32_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::chrono::milliseconds{ms};
  }

  Task<Response> delay(const Request& req, const std::string& name,
                       const std::map<std::string, std::string>& q) {
    auto ob = hooks.find(name);
    if (!ob) co_return message(req, http::status::not_found, "Resource not found");
    const auto limit = timeoutOf(q);
    if (!limit) co_return message(req, http::status::bad_request, "Body invalid");
    std::string url = q.count("url") ? q.at("url") : std::string();
    std::string failure;
    uint16_t d = 0;
    try {
      d = co_await hooks.tester->test(*ob, url, *limit);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      if (hooks.history) hooks.history->remove(name);
      if (failure.find("timed out") != std::string::npos)
        co_return message(req, http::status::gateway_timeout, "Timeout");
      co_return message(req, http::status::service_unavailable,
                        "An error occurred in the delay test");
    }
    if (hooks.history) hooks.history->store(name, {std::chrono::system_clock::now(), d});
    co_return make(req, http::status::ok, json{{"delay", d}});
  }

  Task<Response> groupDelay(const Request& req, const std::string& name,
                            const std::map<std::string, std::string>& q) {
    auto ob = hooks.find(name);
    auto* group = dynamic_cast<adapter::OutboundGroup*>(ob.get());
    if (!group) co_return message(req, http::status::not_found, "Resource not found");
    const auto limit = timeoutOf(q);
    if (!limit) co_return message(req, http::status::bad_request, "Body invalid");
    std::vector<std::pair<std::string, uint16_t>> results;
    if (auto ut = std::dynamic_pointer_cast<adapter::UrlTestGroup>(ob); ut && !q.count("url")) {
      results = co_await ut->checkOutbounds(true);
    } else {
      std::vector<std::shared_ptr<adapter::Outbound>> members;
      for (const auto& t : group->all())
        if (auto m = hooks.find(t)) members.push_back(m);
      // A named local, not a conditional expression in the awaited call: GCC 12 destroys such a
      // temporary twice once the coroutine resumes (the string freed twice, the reply lost).
      std::string testUrl;
      if (auto url = q.find("url"); url != q.end()) testUrl = url->second;
      results =
          co_await hooks.tester->testAll(std::move(members), hooks.history.get(), testUrl, *limit);
    }
    json out = json::object();
    for (const auto& [tag, d] : results)
      if (d) out[tag] = d;
    co_return make(req, http::status::ok, out);
  }

  Response serveUi(const Request& req, const std::string& rel) {
    if (settings.externalUi.empty())
      return message(req, http::status::not_found, "Resource not found");
    const auto decoded = base::percentDecode(rel);
    if (!decoded || decoded->find('\0') != std::string::npos)
      return message(req, http::status::bad_request, "Bad path");
    std::error_code ec;
    fs::path root = fs::canonical(settings.externalUi, ec);
    if (ec) return message(req, http::status::not_found, "Resource not found");
    fs::path target = fs::weakly_canonical(root / fs::path(*decoded).relative_path(), ec);
    // Resolving links and ".." must land inside the directory.
    if (ec || !within(root, target)) return message(req, http::status::forbidden, "Forbidden");
    if (fs::is_directory(target, ec)) target /= "index.html";
    target = fs::weakly_canonical(target, ec);
    if (ec || !within(root, target) || !fs::is_regular_file(target, ec))
      return message(req, http::status::not_found, "Resource not found");
    std::ifstream in(target, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Response res(http::status::ok, req.version());
    res.set(http::field::content_type, mimeType(target.extension().string()));
    res.keep_alive(req.keep_alive());
    res.body() = ss.str();
    res.prepare_payload();
    return res;
  }

  // The bytes moved since the previous document (0 both ways in the first), one per interval.
  std::shared_ptr<Feed> trafficFeed(asio::any_io_executor ex) const {
    struct Totals {
      uint64_t up, down;
    };
    auto tracker = hooks.tracker;
    auto last = std::make_shared<Totals>(Totals{tracker->uploadTotal(), tracker->downloadTotal()});
    return std::make_shared<PeriodicFeed>(ex, settings.trafficInterval, [tracker, last] {
      const Totals now{tracker->uploadTotal(), tracker->downloadTotal()};
      json line = {{"up", now.up - last->up}, {"down", now.down - last->down}};
      *last = now;
      return line;
    });
  }

  // The feed of a streaming endpoint, or none for any other request. A plain request for the
  // connections gets one list (answered by handle); a WebSocket one list per interval.
  std::shared_ptr<Feed> feedOf(const std::string& endpoint, const Request& req,
                               const std::map<std::string, std::string>& query,
                               asio::any_io_executor ex) {
    const bool upgrade = beast::websocket::is_upgrade(req);
    if (endpoint == "traffic") return trafficFeed(ex);
    if (endpoint == "memory") {
      return std::make_shared<PeriodicFeed>(ex, settings.trafficInterval, [] {
        return json{{"inuse", rssBytes()}, {"oslimit", 0}};
      });
    }
    if (endpoint == "connections" && upgrade) {
      return std::make_shared<PeriodicFeed>(ex, settings.trafficInterval,
                                            [this] { return connectionsJson(); });
    }
    if (endpoint == "logs" && logger) {
      auto level = query.contains("level") ? log::parseLevel(query.at("level")) : std::nullopt;
      return std::make_shared<LogFeed>(ex, logger, level.value_or(log::Level::kInfo));
    }
    return nullptr;
  }

  // Streams the feed as JSON lines in a chunked response until the client goes or the server
  // closes.
  Task<void> streamLines(asio::ip::tcp::socket& socket, const Request& req,
                         std::shared_ptr<Feed> feed) {
    http::response<http::empty_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    res.chunked(true);
    http::response_serializer<http::empty_body> sr(res);
    co_await http::async_write_header(socket, sr, asio::use_awaitable);
    for (;;) {
      std::string line = (co_await feed->next()).dump() + "\n";
      co_await asio::async_write(socket, http::make_chunk(asio::buffer(line)), asio::use_awaitable);
    }
  }

  // Answers the upgrade (101) and sends each document of the feed as one text message, until the
  // client closes or goes or the server closes.
  Task<void> streamMessages(asio::ip::tcp::socket& socket, const Request& req,
                            std::shared_ptr<Feed> feed) {
    auto ws = std::make_shared<WebSocket>(socket);
    co_await ws->async_accept(req, asio::use_awaitable);
    ws->text(true);
    const auto ex = socket.get_executor();
    // The reader refers to the socket: it must be over before the connection is closed.
    auto readerDone = std::make_shared<bool>(false);
    auto readerWake = std::make_shared<asio::steady_timer>(ex);
    readerWake->expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(ex, readUntilClosed(ws, feed), [readerDone, readerWake](std::exception_ptr) {
      *readerDone = true;
      readerWake->cancel();
    });
    for (;;) {
      json doc;
      try {
        doc = co_await feed->next();
      } catch (const boost::system::system_error&) {
        break;
      }
      const std::string text = doc.dump();
      boost::system::error_code ec;
      co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
    if (!*readerDone) {
      co_await readerWake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  Task<Response> handle(const Request& req, asio::ip::tcp::socket& socket, bool& streamed) {
    std::string target(req.target());
    auto qm = target.find('?');
    std::string path = target.substr(0, qm);
    auto query = qm == std::string::npos ? std::map<std::string, std::string>{}
                                         : parseQuery(std::string_view(target).substr(qm + 1));
    if (path == "/ui") {
      Response res(http::status::moved_permanently, req.version());
      res.set(http::field::location, "/ui/");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_return res;
    }
    if (path.rfind("/ui/", 0) == 0) co_return serveUi(req, path.substr(4));
    if (!authorised(req, query)) co_return message(req, http::status::unauthorized, "Unauthorized");

    std::vector<std::string> seg;
    {
      std::size_t i = 1;
      while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        auto s = base::percentDecode(std::string_view(path).substr(i, j - i));
        if (!s) co_return message(req, http::status::bad_request, "Bad path");
        if (!s->empty()) seg.push_back(std::move(*s));
        i = j + 1;
      }
    }
    auto method = req.method();
    if (seg.empty()) co_return make(req, http::status::ok, json{{"hello", "clash"}});
    if (seg[0] == "version" && seg.size() == 1)
      co_return make(req, http::status::ok,
                     json{{"version", "vexlane-engine 0.1.0"}, {"premium", true}});
    if (seg[0] == "proxies") {
      if (seg.size() == 1 && method == http::verb::get) {
        json all = json::object();
        for (const auto& ob : hooks.outbounds()) all[ob->tag()] = proxyInfo(*ob);
        co_return make(req, http::status::ok, json{{"proxies", all}});
      }
      if (seg.size() >= 2) {
        auto ob = hooks.find(seg[1]);
        if (!ob) co_return message(req, http::status::not_found, "Resource not found");
        if (seg.size() == 3 && seg[2] == "delay" && method == http::verb::get)
          co_return co_await delay(req, seg[1], query);
        if (seg.size() == 2 && method == http::verb::get)
          co_return make(req, http::status::ok, proxyInfo(*ob));
        if (seg.size() == 2 && method == http::verb::put) {
          auto* sel = dynamic_cast<adapter::SelectableGroup*>(ob.get());
          if (!sel) co_return message(req, http::status::bad_request, "Must be a Selector");
          json body = readBody(req.body());
          if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
            co_return message(req, http::status::bad_request, "Body invalid");
          if (!sel->select(body["name"].get<std::string>()))
            co_return message(req, http::status::bad_request, "Selector update error: not found");
          co_return noContent(req);
        }
      }
    }
    if (seg[0] == "group" && seg.size() == 3 && seg[2] == "delay" && method == http::verb::get)
      co_return co_await groupDelay(req, seg[1], query);
    if (seg.size() == 1 && method == http::verb::get) {
      if (auto feed = feedOf(seg[0], req, query, socket.get_executor())) {
        streamed = true;
        if (beast::websocket::is_upgrade(req)) {
          co_await streamMessages(socket, req, std::move(feed));
        } else {
          co_await streamLines(socket, req, std::move(feed));
        }
        co_return Response{};
      }
    }
    if (seg[0] == "connections") {
      if (seg.size() == 1 && method == http::verb::get)
        co_return make(req, http::status::ok, connectionsJson());
      if (seg.size() == 1 && method == http::verb::delete_) {
        hooks.tracker->closeAll();
        co_return noContent(req);
      }
      if (seg.size() == 2 && method == http::verb::delete_) {
        if (!hooks.tracker->close(seg[1]))
          co_return message(req, http::status::not_found, "Resource not found");
        co_return noContent(req);
      }
    }
    if (seg[0] == "configs" && seg.size() == 1) {
      if (method == http::verb::get) co_return make(req, http::status::ok, hooks.configs());
      if (method == http::verb::patch) {
        json body = readBody(req.body());
        if (!body.is_object()) co_return message(req, http::status::bad_request, "Body invalid");
        if (body.contains("mode") && body["mode"].is_string())
          hooks.router->setClashMode(body["mode"].get<std::string>());
        co_return noContent(req);
      }
    }
    co_return message(req, http::status::not_found, "Resource not found");
  }

  Task<void> session(adapter::StreamPtr stream, std::shared_ptr<protocol::Handshake> hs) {
    auto self = shared_from_this();
    auto* tcp = dynamic_cast<transport::TcpStream*>(stream.get());
    if (!tcp) co_return;
    auto& socket = tcp->socket();
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      boost::system::error_code ec;
      {
        // The timer runs on the connection's strand, so closing the socket cannot race the read.
        adapter::Deadline idle(
            socket.get_executor(), settings.idleTimeout,
            [&socket] {
              boost::system::error_code ignored;
              socket.close(ignored);
            },
            hooks.clock != nullptr ? *hooks.clock : adapter::systemClock());
        co_await http::async_read(socket, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        // A request the parser refuses gets its answer; a closed or reset connection gets none.
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message &&
            socket.is_open()) {
          Response bad(http::status::bad_request, 11);
          bad.set(http::field::content_type, "application/json");
          bad.body() = json{{"message", "Bad request"}}.dump();
          bad.keep_alive(false);
          bad.prepare_payload();
          co_await http::async_write(socket, bad, asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      Request req = parser.release();
      bool streamed = false;
      Response res;
      try {
        res = co_await handle(req, socket, streamed);
      } catch (const std::exception& e) {
        if (streamed) break;
        res = message(req, http::status::internal_server_error, e.what());
      }
      if (streamed) break;
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) break;
    }
    hs->stream = nullptr;
    stream->close();
  }
};

ClashServer::ClashServer(asio::any_io_executor ex, ApiSettings settings, ApiHooks hooks,
                         std::shared_ptr<log::Logger> logger)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = ex;
  impl_->settings = std::move(settings);
  impl_->hooks = std::move(hooks);
  impl_->logger = std::move(logger);
}

void ClashServer::start() {
  auto& s = impl_->settings;
  std::string host = s.controller;
  uint16_t port = 0;
  auto colon = host.rfind(':');
  if (colon == std::string::npos)
    throw std::runtime_error("clash api: bad external_controller " + host);
  try {
    int p = std::stoi(host.substr(colon + 1));
    if (p < 0 || p > 65535) throw 0;
    port = static_cast<uint16_t>(p);
  } catch (...) {
    throw std::runtime_error("clash api: bad external_controller " + s.controller);
  }
  host = host.substr(0, colon);
  if (host.empty()) host = "0.0.0.0";
  // The one name a controller address may give: the loopback address IPv4 clients reach.
  if (base::asciiLower(host) == "localhost") host = "127.0.0.1";
  option::ListenOptions at;
  at.listen = host;
  at.listenPort = port;
  protocol::ListenSettings listen;
  try {
    listen = protocol::ListenSettings::fromOptions(at);
  } catch (const std::exception&) {
    throw std::runtime_error("clash api: bad external_controller " + s.controller);
  }
  impl_->listener =
      std::make_shared<protocol::TcpListener>(impl_->ex, "clash api", impl_->logger, 0);
  impl_->listener->open(listen);
  impl_->listener->start(
      [impl = impl_](adapter::StreamPtr st, std::shared_ptr<protocol::Handshake> hs) {
        return impl->session(std::move(st), std::move(hs));
      });
  impl_->logger->info(
      "clash api: listening at " +
      adapter::Socksaddr::fromEndpoint(impl_->listener->localEndpoint()).toString());
}

void ClashServer::close() noexcept {
  if (impl_->listener) impl_->listener->close();
}

asio::ip::tcp::endpoint ClashServer::endpoint() const {
  return impl_->listener ? impl_->listener->localEndpoint() : asio::ip::tcp::endpoint{};
}

}  // namespace engine::api
