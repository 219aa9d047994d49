#include "app/core/http_client/dio_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/core/http_client/client_api_errors.h"
#include "app/core/http_client/shared_http_client.h"
#include "base/testing/test_http_server.h"
#include "app/core/testing/test_support.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::core::http_client {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 peer on a free port that answers every request with `status` and a body
// naming `who`, and records each request head. As the mixed port's stand-in it receives requests
// in proxy form (absolute URIs) and answers them itself.
class Peer {
 public:
  Peer(std::string who, int status = 200) : who_(std::move(who)), status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~Peer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> heads() {
    std::lock_guard l(m_);
    return heads_;
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      if (data.find("\r\n\r\n") == std::string::npos) {  // a port probe: no request
        ::close(c);
        continue;
      }
      {
        std::lock_guard l(m_);
        heads_.push_back(data.substr(0, data.find("\r\n\r\n")));
      }
      std::string body = who_;
      std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                          " X\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::string who_;
  int status_;
  int fd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> heads_;
};

// A loopback port on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <class T>
T await(const tk::Future<T>& f) {
  EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  return f.value();
}

constexpr char kAgent[] = "Vexlane/1.0.0 (linux) like ClashMeta v2ray sing-box";

TEST(DioHttpClient, GetGoesDirectWhileNothingListensAndThroughTheMixedPortOtherwise) {
  testing::recordLogs();
  Peer server("server");
  DioHttpClient client(15s, kAgent);
  client.setProxyPort(closedPort());
  EXPECT_FALSE(await(client.isPortOpen(client.proxyPort())));
  auto direct = await(client.get(server.url("/ip")));
  EXPECT_EQ(direct.body, "server");
  auto head = server.heads().at(0);
  EXPECT_EQ(head.rfind("GET /ip HTTP/1.1", 0), 0u) << head;
  EXPECT_NE(head.find(std::string("User-Agent: ") + kAgent), std::string::npos);

  Peer mixed("mixed port");
  client.setProxyPort(mixed.port());  // a new port applies to the next request
  EXPECT_TRUE(await(client.isPortOpen(mixed.port())));
  auto proxied = await(client.get(server.url("/ip")));
  EXPECT_EQ(proxied.body, "mixed port");
  EXPECT_EQ(mixed.heads().at(0).rfind("GET " + server.url("/ip") + " HTTP/1.1", 0), 0u);

  // POST and DELETE go direct even while the mixed port answers.
  EXPECT_EQ(await(client.post(server.url("/report"), "{}")).body, "server");
  EXPECT_EQ(await(client.del(server.url("/item"))).body, "server");
  EXPECT_EQ(mixed.heads().size(), 1u);
  EXPECT_EQ(server.heads().back().rfind("DELETE /item", 0), 0u);
}

TEST(DioHttpClient, RetriesFailedGetsButNeverResendsPostOrDelete) {
  testing::recordLogs();
  Peer busy("busy", 503);
  tk::VirtualClock clock;
  // No time-outs, so the only timers on the clock are the pauses before retries.
  DioHttpClient client(tk::Duration(0), kAgent, clock);
  auto f =
      client.get(busy.url("/a"), {.directOnly = true, .proxyOnly = false, .options = std::nullopt});
  for (auto pause : {1s, 2s, 3s}) {
    ASSERT_TRUE(tk::runUntil([&] { return clock.pendingTimers() > 0 || f.isReady(); }));
    tk::Duration next;
    ASSERT_TRUE(clock.nextDue(&next));
    EXPECT_EQ(next, pause);
    clock.advance(next);
  }
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  EXPECT_THROW(f.value(), HttpError);
  EXPECT_EQ(busy.heads().size(), 4u);

  auto post = client.post(busy.url("/buy"), "{}");
  ASSERT_TRUE(tk::runUntil([&] { return post.isReady(); }));
  EXPECT_THROW(post.value(), HttpError);
  auto del = client.del(busy.url("/buy"));
  ASSERT_TRUE(tk::runUntil([&] { return del.isReady(); }));
  EXPECT_EQ(busy.heads().size(), 6u);
}

TEST(DioHttpClient, ProxyOnlyFailsWhenTheMixedPortIsClosed) {
  testing::recordLogs();
  Peer server("server");
  tk::VirtualClock clock;
  // No time-outs, so the only timers on the clock are the pauses before retries.
  DioHttpClient client(tk::Duration(0), kAgent, clock);
  client.setProxyPort(closedPort());
  auto f =
      client.get(server.url(), {.directOnly = false, .proxyOnly = true, .options = std::nullopt});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tk::runUntil([&] { return clock.pendingTimers() > 0 || f.isReady(); }));
    clock.advance(1s);
  }
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  try {
    f.value();
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), tk::http::ErrorKind::connectionError);
  }
  EXPECT_TRUE(server.heads().empty());
}

TEST(DioHttpClient, DownloadSendsCredentialsOfTheUrlAndTheGivenAgent) {
  testing::recordLogs();
  testing::TempDataHome home;
  Peer server("profile");
  DioHttpClient client(15s, kAgent);
  client.setProxyPort(closedPort());
  auto url = "http://user:p%40ss@127.0.0.1:" + std::to_string(server.port()) + "/sub";
  await(client.download(url, home.path() / "sub.json", {}, std::string("Custom/2")));
  EXPECT_EQ(testing::readFile(home.path() / "sub.json"), "profile");
  auto head = server.heads().at(0);
  EXPECT_NE(head.find("authorization: Basic dXNlcjpwJTQwc3M="), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: Custom/2"), std::string::npos) << head;
}

// A profile download is cut off at the core's document limit, whether the server sends an
// endless body or announces one byte too many; the refusal is not retried and the file it would
// replace stays. A body of exactly the limit is stored.
TEST(DioHttpClient, DownloadsStopAtTheDocumentLimit) {
  testing::recordLogs();
  testing::TempDataHome home;
  ::base::testing::TestHttpServer server;
  using ::base::testing::TestReply;
  TestReply endless = TestReply::ok(std::string(1 << 20, 'e'));
  endless.endless = true;
  server.set("/endless", endless);
  server.set("/over", TestReply::ok(std::string(kMaxDownloadSize + 1, 'o')));
  server.set("/limit", TestReply::ok(std::string(kMaxDownloadSize, 'l')));
  DioHttpClient client(15s, kAgent);
  client.setProxyPort(closedPort());
  const auto target = home.path() / "sub.json";

  for (const char* path : {"/endless", "/over"}) {
    SCOPED_TRACE(path);
    std::ofstream(target) << "stored";
    auto f = client.download(server.url(path), target);
    ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }, 60s));
    try {
      f.value();
      ADD_FAILURE() << "the download was accepted";
    } catch (const HttpError& e) {
      EXPECT_TRUE(e.isBodyTooLarge());
      EXPECT_STREQ(e.what(), "the response body is larger than 64 MiB");
    }
    EXPECT_EQ(server.count(path), 1u);
    EXPECT_EQ(testing::readFile(target), "stored");
  }
  auto f = client.download(server.url("/limit"), target);
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }, 60s));
  f.value();
  EXPECT_EQ(std::filesystem::file_size(target), kMaxDownloadSize);
}

TEST(DioHttpClient, SharedClientFollowsTheMixedPortPreference) {
  testing::recordLogs();
  testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  auto store = preferences::loadSharedPreferences(home.path(), secrets);
  app_info::AppInfoEntity info;
  info.version = "2.0";
  SharedHttpClient shared(info, *store);
  EXPECT_EQ(shared.client().proxyPort(), 7895);
  store->setInt("mixed-port", 7897);
  ASSERT_TRUE(tk::runUntil([&] { return shared.client().proxyPort() == 7897; }));
  store->setInt("mixed-port", 70000);  // rejected by the validator: the default applies
  ASSERT_TRUE(tk::runUntil([&] { return shared.client().proxyPort() == 7895; }));

  Peer server("server");
  auto r = await(shared.client().get(
      server.url(), {.directOnly = true, .proxyOnly = false, .options = std::nullopt}));
  EXPECT_NE(
      server.heads().at(0).find("User-Agent: Vexlane/2.0 (linux) like ClashMeta v2ray sing-box"),
      std::string::npos);
}

TEST(ClientApiErrors, RecognisesTheApiAndItsCodes) {
  tk::http::Request r;
  r.url = "https://api.example.com:443/v1/login";
  EXPECT_TRUE(isClientApiRequest(r, "https://api.example.com/v1/"));
  r.url = "https://other.example.com/v1/login";
  EXPECT_FALSE(isClientApiRequest(r, "https://api.example.com/v1/"));
  r.url = "https://api.example.com/v2/login";
  EXPECT_FALSE(isClientApiRequest(r, "https://api.example.com/v1/"));

  localization::Translations t;
  EXPECT_EQ(localizeClientApiMessage("client.accountDisabled", t),
            localizeClientApiMessage("client.accoundBanned", t));
  EXPECT_EQ(localizeClientApiMessage("client.accoundBanned", t),
            "Account has been disabled, please contact the administrator");
  EXPECT_EQ(localizeClientApiMessage("client.nothing", t), std::nullopt);
  EXPECT_EQ(localizeClientApiMessage("Client.sessionExpired", t), std::nullopt);

  tk::http::Response body;
  body.status = 400;
  body.body = R"({"msg": "  client.ipLimitReached "})";
  tk::http::HttpError e(tk::http::ErrorKind::badResponse, "bad", r, body);
  EXPECT_EQ(clientApiErrorMessage(e), "client.ipLimitReached");
}

}  // namespace
}  // namespace app::core::http_client
