#include "toolkit/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_http_server.h"

namespace tk::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int listenLoopback(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;  // accepted sockets inherit it: a peer that stops reading stalls a sender soon
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (listen(fd, backlog) != 0) std::abort();
  return fd;
}

int portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A scripted HTTP/1.1 server on a free loopback port. The handler answers a whole raw response,
// or nothing to keep the connection open without answering until the server stops.
class TestServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& head)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = listenLoopback(16);
    if (pipe(stop_) != 0) std::abort();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return portOf(fd_); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  int requests() const { return requests_.load(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  static std::string reply(int status, const std::string& body,
                           const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extraHeaders + "\r\n" + body;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) return;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      connections_.emplace_back([this, conn] { serve(conn); });
    }
  }
  void serve(int conn) {
    std::string data;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) {
        close(conn);
        return;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, headEnd);
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    ++requests_;
    auto answer = handler_(head);
    if (answer) {
      // A client that hangs up early (a refused body) must not raise SIGPIPE here.
      (void)!send(conn, answer->data(), answer->size(), MSG_NOSIGNAL);
    } else {
      pollfd p{stop_[0], POLLIN, 0};
      poll(&p, 1, -1);
    }
    close(conn);
  }

  Handler handler_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

template <class T>
T await(const Future<T>& f) {
  EXPECT_TRUE(runUntil([&] { return f.isReady(); }));
  return f.value();
}

HttpError awaitError(const Future<Response>& f) {
  EXPECT_TRUE(runUntil([&] { return f.isReady(); }));
  try {
    f.value();
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an HttpError";
  return HttpError(ErrorKind::unknown, "none", Request{});
}

TEST(HttpClient, GetsJsonWithBaseOptionsAndMergedHeaders) {
  TestServer server([](const std::string&) {
    return TestServer::reply(200, R"({"ok": true})", "Content-Type: application/json\r\n");
  });
  BaseOptions base;
  base.baseUrl = server.url("/api/");
  base.headers.set("User-Agent", "TestAgent/1");
  base.headers.set("X-Base", "base");
  Client client(base);
  Request options;
  options.headers.set("x-base", "override");
  auto resp = await(client.get("items?q=1", options));
  EXPECT_EQ(resp.status, 200);
  ASSERT_TRUE(resp.json);
  EXPECT_EQ((*resp.json)["ok"], true);
  EXPECT_EQ(resp.headers.get("content-type"), "application/json");
  auto head = server.heads().at(0);
  EXPECT_EQ(head.rfind("GET /api/items?q=1 HTTP/1.1", 0), 0u) << head;
  EXPECT_NE(head.find("User-Agent: TestAgent/1"), std::string::npos);
  EXPECT_NE(head.find("x-base: override"), std::string::npos);
  EXPECT_EQ(head.find("X-Base: base"), std::string::npos);
}

TEST(HttpClient, BadStatusesCarryTheResponseAndInvalidJsonIsADecodeError) {
  TestServer server([](const std::string& head) -> std::optional<std::string> {
    if (head.find("/missing") != std::string::npos) return TestServer::reply(404, "nope");
    if (head.find("/deep") != std::string::npos) {
      return TestServer::reply(200, std::string(100000, '[') + std::string(100000, ']'),
                               "Content-Type: application/json\r\n");
    }
    return TestServer::reply(200, "{broken", "Content-Type: application/json\r\n");
  });
  Client client;
  auto e = awaitError(client.get(server.url("/missing")));
  EXPECT_EQ(e.kind(), ErrorKind::badResponse);
  ASSERT_TRUE(e.response());
  EXPECT_EQ(e.response()->status, 404);
  EXPECT_EQ(e.response()->body, "nope");
  EXPECT_EQ(e.request().url, server.url("/missing"));

  auto d = awaitError(client.get(server.url("/broken")));
  EXPECT_TRUE(d.isDecodeError());
  EXPECT_FALSE(defaultRetryIf(d));
  // A body nested past the shared limit is refused before it is parsed.
  auto deep = awaitError(client.get(server.url("/deep")));
  EXPECT_TRUE(deep.isDecodeError());
  EXPECT_NE(std::string(deep.what()).find("nesting too deep"), std::string::npos) << deep.what();

  Request anyStatusOk;
  anyStatusOk.validateStatus = anyStatus;
  EXPECT_EQ(await(client.get(server.url("/missing"), anyStatusOk)).status, 404);
}

TEST(HttpClient, RetriesFollowTheDelayListOnTheClock) {
  std::atomic<int> status{503};
  TestServer server([&](const std::string&) { return TestServer::reply(status, "busy"); });
  VirtualClock clock;
  BaseOptions base;
  base.retry = {.retries = 3, .delays = {1s, 2s, 3s}};
  Client client(base, clock);

  auto f = client.get(server.url());
  // Each failed attempt leaves exactly one timer: the pause before the next attempt.
  for (auto [before, pause] : {std::pair{1, 1000ms}, {2, 2000ms}, {3, 3000ms}}) {
    ASSERT_TRUE(runUntil([&] { return clock.pendingTimers() == 1; }));
    EXPECT_EQ(server.requests(), before);
    clock.advance(pause - 1ms);
    EXPECT_EQ(server.requests(), before);
    clock.advance(1ms);
  }
  auto e = awaitError(f);
  EXPECT_EQ(server.requests(), 4);
  EXPECT_EQ(e.response()->status, 503);

  status = 404;  // not retryable: one request only
  auto once = client.get(server.url());
  awaitError(once);
  EXPECT_EQ(server.requests(), 5);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(HttpClient, ReceiveTimeoutRunsOnTheClockAndDoesNotWaitForRealTime) {
  TestServer server([](const std::string&) { return std::nullopt; });  // never answers
  VirtualClock clock;
  BaseOptions base;
  base.receiveTimeout = 15s;
  Client client(base, clock);
  auto f = client.get(server.url());
  ASSERT_TRUE(runUntil([&] { return server.requests() == 1; }));
  clock.advance(14s);
  drainMainLoop();
  EXPECT_FALSE(f.isReady());
  clock.advance(1s);
  auto e = awaitError(f);
  EXPECT_EQ(e.kind(), ErrorKind::receiveTimeout);
  EXPECT_TRUE(defaultRetryIf(e));
}

TEST(HttpClient, SendTimeoutWhenTheServerStopsReadingTheBody) {
  TestServer server([](const std::string&) { return std::nullopt; });  // reads the head only
  VirtualClock clock;
  BaseOptions base;
  base.sendTimeout = 10s;
  base.receiveTimeout = 10s;
  Client client(base, clock);
  // Far more than the loopback socket buffers hold, so the upload cannot finish.
  auto f = client.post(server.url("/upload"), std::string(8 << 20, 'b'));
  ASSERT_TRUE(runUntil([&] { return server.requests() == 1; }));
  clock.advance(10s);
  EXPECT_EQ(awaitError(f).kind(), ErrorKind::sendTimeout);
}

TEST(HttpClient, ConnectTimeoutWhenTheServerNeverAccepts) {
  // A backlog of 0 holds one pending connection; further handshakes are not completed.
  int fd = listenLoopback(0);
  int filler = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(portOf(fd)));
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  VirtualClock clock;
  BaseOptions base;
  base.connectTimeout = 15s;
  Client client(base, clock);
  auto f = client.get("http://127.0.0.1:" + std::to_string(portOf(fd)) + "/");
  drainMainLoop();
  clock.advance(15s);
  auto e = awaitError(f);
  EXPECT_EQ(e.kind(), ErrorKind::connectionTimeout);
  close(filler);
  close(fd);
}

TEST(HttpClient, CancellingStopsTheAttemptAndItsRetries) {
  TestServer server([](const std::string&) { return std::nullopt; });
  BaseOptions base;
  base.retry = {.retries = 3, .delays = {1s}};
  Client client(base);
  Request r;
  auto f = client.get(server.url(), r);
  ASSERT_TRUE(runUntil([&] { return server.requests() == 1; }));
  r.cancel.cancel();
  auto e = awaitError(f);
  EXPECT_EQ(e.kind(), ErrorKind::cancelled);
  EXPECT_EQ(server.requests(), 1);
}

// A virtual clock that counts the calls made after the test retired it: past that point a real
// caller's clock may be destroyed already.
class RetirableClock final : public Clock {
 public:
  TimePoint now() const override {
    used();
    return inner_.now();
  }
  WallTime wallNow() const override {
    used();
    return inner_.wallNow();
  }
  TimerId schedule(Duration after, std::function<void()> fn) override {
    used();
    return inner_.schedule(after, std::move(fn));
  }
  void cancel(TimerId id) override {
    used();
    inner_.cancel(id);
  }
  std::size_t pendingTimers() const { return inner_.pendingTimers(); }
  void retire() { retired_ = true; }
  int usesAfterRetirement() const { return late_; }

 private:
  void used() const { late_ += retired_; }
  VirtualClock inner_;
  bool retired_ = false;
  mutable int late_ = 0;
};

// Requests still running or waiting to retry when the client goes fail as cancelled, and from
// then on nothing reaches the client's clock: not their transfers winding down on a worker, not
// a later cancellation of their tokens.
TEST(HttpClient, RequestsEndWithTheClientAndLeaveItsClockAlone) {
  TestServer server([](const std::string& head) -> std::optional<std::string> {
    if (head.find("/busy") != std::string::npos) return TestServer::reply(503, "busy");
    return std::nullopt;  // still answering when the client goes
  });
  RetirableClock clock;
  BaseOptions base;
  base.connectTimeout = 5s;
  base.receiveTimeout = 5s;
  base.retry = {.retries = 2, .delays = {1s}};
  Request waiting;
  Future<Response> retrying, running;
  {
    Client client(base, clock);
    retrying = client.get(server.url("/busy"), waiting);
    // The only timer left is the pause before the second attempt.
    ASSERT_TRUE(runUntil([&] { return server.requests() == 1 && clock.pendingTimers() == 1; }));
    running = client.get(server.url("/slow"));
    ASSERT_TRUE(runUntil([&] { return server.requests() == 2; }));
    drainMainLoop();
  }
  clock.retire();
  EXPECT_EQ(awaitError(retrying).kind(), ErrorKind::cancelled);
  EXPECT_EQ(awaitError(running).kind(), ErrorKind::cancelled);
  waiting.cancel.cancel();
  drainMainLoop();
  EXPECT_EQ(clock.usesAfterRetirement(), 0);
  EXPECT_EQ(server.requests(), 2);
}

class HttpFiles : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  base::testing::TempDir tmp_{"tk-http"};
  fs::path dir_ = tmp_.path();
};

TEST_F(HttpFiles, DownloadReplacesTheFileOnlyAfterASuccess) {
  const std::string big(300000, 'z');
  TestServer server([&](const std::string& head) -> std::optional<std::string> {
    if (head.find("/gone") != std::string::npos) return TestServer::reply(410, "gone");
    return TestServer::reply(200, big);
  });
  Client client;
  const auto target = dir_ / "profile.json";
  std::ofstream(target) << "previous";
  awaitError(client.download(server.url("/gone"), target));
  EXPECT_EQ(read(target), "previous");
  auto resp = await(client.download(server.url("/file"), target));
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(read(target), big);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The body limit holds whether the server announces the length or only closes the connection
// after the body, for bodies kept in memory and for downloads; a refusal is never retried and
// leaves the download target as it was.
TEST_F(HttpFiles, BodiesOverTheLimitAreRefusedOnceAndTheTargetStays) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* name;
    std::size_t size;
    bool announced;  // Content-Length sent, else the body ends with the connection
    bool accepted;
  };
  const Case cases[] = {
      {"announced at the limit", kLimit, true, true},
      {"announced one over", kLimit + 1, true, false},
      {"unannounced at the limit", kLimit, false, true},
      {"unannounced one over", kLimit + 1, false, false},
      {"unannounced far over", 4 << 20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'b');
    TestServer server([&](const std::string&) -> std::optional<std::string> {
      if (c.announced) return TestServer::reply(200, body);
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    });
    BaseOptions base;
    base.retry = {.retries = 2, .delays = {0s}};
    Client client(base);
    Request limited;
    limited.maxBodySize = kLimit;
    const auto target = dir_ / "profile.json";
    std::ofstream(target) << "previous";

    auto inMemory = client.get(server.url("/memory"), limited);
    auto download = client.download(server.url("/file"), target, limited);
    if (c.accepted) {
      EXPECT_EQ(await(inMemory).body, body);
      await(download);
      EXPECT_EQ(read(target), body);
      EXPECT_EQ(server.requests(), 2);
      continue;
    }
    for (auto* f : {&inMemory, &download}) {
      auto e = awaitError(*f);
      EXPECT_TRUE(e.isBodyTooLarge());
      EXPECT_EQ(e.kind(), ErrorKind::badResponse);
      EXPECT_STREQ(e.what(), "the response body is larger than 1000 bytes");
      ASSERT_TRUE(e.response());
      EXPECT_EQ(e.response()->status, 200);
    }
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(read(target), "previous");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(std::random_device{}());
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A server that sends one byte a second never lets a pause grow long: only the total time-out
// ends its download, once, with its own message, and leaves no file behind.
TEST_F(HttpFiles, ATrickledBodyEndsAtTheTotalTimeoutWithoutARetry) {
  base::testing::TestHttpServer server;
  const std::string fast = randomBytes(64 << 10);
  server.set("/fast", base::testing::TestReply::ok(fast));
  auto slow = base::testing::TestReply::ok(randomBytes(4096));
  slow.chunkBytes = 1;
  slow.chunkPause = 1s;  // the peer's pace; the deadline runs on the test's clock
  server.set("/slow", slow);
  VirtualClock clock;
  BaseOptions base;
  base.totalTimeout = 60s;
  base.retry = {.retries = 2, .delays = {0s}};
  Client client(base, clock);

  // A body that arrives within the deadline is whole.
  const auto fastTarget = dir_ / "fast.bin";
  await(client.download(server.url("/fast"), fastTarget));
  EXPECT_EQ(std::hash<std::string>{}(read(fastTarget)), std::hash<std::string>{}(fast));

  const fs::path slowDir = dir_ / "slow";
  fs::create_directory(slowDir);
  auto f = client.download(server.url("/slow"), slowDir / "profile.json");
  ASSERT_TRUE(runUntil([&] { return server.requests("/slow").size() == 1; }));
  clock.advance(59s);
  drainMainLoop();
  EXPECT_FALSE(f.isReady());
  clock.advance(1s);
  auto e = awaitError(f);
  EXPECT_TRUE(e.isDeadlineExceeded());
  EXPECT_EQ(e.kind(), ErrorKind::receiveTimeout);
  EXPECT_STREQ(e.what(), "the transfer did not finish within 60 s and was stopped");
  drainMainLoop();
  EXPECT_EQ(server.requests("/slow").size(), 1u) << "a deadline is not retried";
  EXPECT_TRUE(fs::is_empty(slowDir)) << "neither the target nor a partial file remains";
}

TEST(HttpClient, ProxyRoutesFallBackAndEnvironmentProxiesAreIgnored) {
  TestServer proxy([](const std::string&) { return TestServer::reply(200, "via proxy"); });
  TestServer origin([](const std::string&) { return TestServer::reply(200, "direct"); });
  int dead = listenLoopback(1);
  const int deadPort = portOf(dead);
  close(dead);  // nothing listens there any more

  Client client;
  Request viaProxy;
  viaProxy.proxy = ProxyRule{ProxyRoute::viaHttp("127.0.0.1", proxy.port())};
  EXPECT_EQ(await(client.get(origin.url("/x"), viaProxy)).body, "via proxy");
  EXPECT_EQ(proxy.heads().at(0).rfind("GET " + origin.url("/x") + " HTTP/1.1", 0), 0u);

  Request fallBack;
  fallBack.proxy = ProxyRule{ProxyRoute::viaHttp("127.0.0.1", deadPort), ProxyRoute::direct()};
  EXPECT_EQ(await(client.get(origin.url(), fallBack)).body, "direct");

  Request proxyOnly;
  proxyOnly.proxy = ProxyRule{ProxyRoute::viaHttp("127.0.0.1", deadPort)};
  EXPECT_EQ(awaitError(client.get(origin.url(), proxyOnly)).kind(), ErrorKind::connectionError);

  setenv("http_proxy", proxy.url().c_str(), 1);
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  EXPECT_EQ(await(client.get(origin.url())).body, "direct");
  Request fromEnv;
  fromEnv.proxy = ProxyRule{ProxyRoute::environment()};
  EXPECT_EQ(await(client.get(origin.url(), fromEnv)).body, "via proxy");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
}

TEST_F(HttpFiles, OnlyHttpAndHttpsAreSpokenEvenAcrossRedirects) {
  const auto secret = dir_ / "secret.txt";
  std::ofstream(secret) << "local file";
  TestServer server([&](const std::string&) {
    return TestServer::reply(302, "", "Location: file://" + secret.string() + "\r\n");
  });
  Client client;
  auto direct = awaitError(client.get("file://" + secret.string()));
  EXPECT_EQ(direct.kind(), ErrorKind::unknown);
  auto redirected = client.get(server.url());
  ASSERT_TRUE(runUntil([&] { return redirected.isReady(); }));
  ASSERT_TRUE(redirected.hasError());
  try {
    auto r = redirected.value();
    FAIL() << r.body;
  } catch (const HttpError& e) {
    EXPECT_EQ(e.response() ? e.response()->body.find("local file") : std::string::npos,
              std::string::npos);
  }
}

class Recorder : public Interceptor {
 public:
  Recorder(std::string name, std::vector<std::string>& log, bool recover = false)
      : name_(std::move(name)), log_(log), recover_(recover) {}
  Future<Request> onRequest(Request r) override {
    log_.push_back(name_ + ":request");
    r.headers.add("X-Seen", name_);
    return makeValueFuture(std::move(r));
  }
  Future<Response> onResponse(Response r) override {
    log_.push_back(name_ + ":response");
    return makeValueFuture(std::move(r));
  }
  Future<Response> onError(const HttpError& e) override {
    log_.push_back(name_ + ":error");
    if (recover_) return makeValueFuture(Response{.status = 299});
    return Interceptor::onError(e);
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool recover_;
};

TEST(HttpClient, InterceptorsRunInOrderAndMayRecover) {
  TestServer server([](const std::string& head) -> std::optional<std::string> {
    return TestServer::reply(head.find("/fail") != std::string::npos ? 500 : 200, "body");
  });
  std::vector<std::string> log;
  Client client;
  client.addInterceptor(std::make_shared<Recorder>("a", log));
  client.addInterceptor(std::make_shared<Recorder>("b", log, true));
  await(client.get(server.url("/ok")));
  EXPECT_EQ(log, (std::vector<std::string>{"a:request", "b:request", "a:response", "b:response"}));
  auto head = server.heads().at(0);
  EXPECT_NE(head.find("X-Seen: a\r\nX-Seen: b"), std::string::npos) << head;

  log.clear();
  EXPECT_EQ(await(client.get(server.url("/fail"))).status, 299);  // b turned the error around
  EXPECT_EQ(log, (std::vector<std::string>{"a:request", "b:request", "a:error", "b:error"}));
}

}  // namespace
}  // namespace tk::http
