#include "app/features/connection/data/runtime_alerts.h"

#include <gtest/gtest.h>

#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/testing/fake_connection_core.h"
#include "toolkit/async/main_loop.h"
#include "base/testing/temp_dir.h"

namespace app::features::connection {
namespace {

const std::string kRefused = "Node connection was refused.";
const std::string kTimedOut =
    "Node connection timed out. The subscription may be expired or the node may be unavailable.";
const std::string kRoute = "Internal DNS/routing failed. Please reconnect and retry.";

// A failed connection line of the engine through the outbound `via` to `to`.
std::string line(const std::string& to, const std::string& error,
                 const std::string& via = "outbound/shadowsocks[node-1]") {
  return "ERROR [1234 5ms] connection: open connection to " + to + " using " + via + ": " + error;
}

TEST(RuntimeAlerts, RecognisedLines) {
  struct Case {
    std::string line;
    std::optional<FriendlyConnectionError> alert;
  };
  const Case cases[] = {
      {line("example.org:443", "dial tcp 203.0.113.9:8388: connect: connection refused"),
       FriendlyConnectionError{kNodeUnavailable, kRefused}},
      {line("example.org:443", "dial tcp: i/o timeout"),
       FriendlyConnectionError{kNodeUnavailable, kTimedOut}},
      {line("example.org:443", "context deadline exceeded"),
       FriendlyConnectionError{kNodeUnavailable, kTimedOut}},
      {line("example.org:443", "read: connection reset by peer"),
       FriendlyConnectionError{kNodeUnavailable, "Node connection was reset by peer."}},
      {line("example.org:443", "net::ERR_CONNECTION_RESET"),
       FriendlyConnectionError{kNodeUnavailable, "Node connection was reset by peer."}},
      {line("example.org:443", "TLS: failed to verify certificate: x509"),
       FriendlyConnectionError{kNodeUnavailable, "Node TLS verification failed."}},
      {line("example.org:443", "missing server_name or insecure=true"),
       FriendlyConnectionError{kNodeUnavailable, "Node TLS configuration is invalid."}},
      // The engine's own addresses come first, whatever the error.
      {line("198.18.0.7:443", "i/o timeout"),
       FriendlyConnectionError{kInternalRouteFailure, kRoute}},
      {line("[fc00::5]:443", "connection refused"),
       FriendlyConnectionError{kInternalRouteFailure, kRoute}},
      {line("172.18.0.2:853", "i/o timeout"),
       FriendlyConnectionError{kInternalRouteFailure, kRoute}},
      // Containers and LANs in 172.18.0.0/16 are the user's own traffic, and an address that
      // merely contains the fake-IP digits is not one.
      {line("172.18.0.5:80", "connection refused"),
       FriendlyConnectionError{kNodeUnavailable, kRefused}},
      {line("10.198.18.1:80", "connection refused"),
       FriendlyConnectionError{kNodeUnavailable, kRefused}},
      // Letter case does not matter.
      {"Connection: Open Connection To x:1 Using Outbound/SS[n]: CONNECTION REFUSED",
       FriendlyConnectionError{kNodeUnavailable, kRefused}},
      // Not a failure through a proxy node.
      {line("example.org:443", "connection refused", "outbound/urltest[auto]"), std::nullopt},
      {line("example.org:443", "connection refused", "outbound/direct[direct]"), std::nullopt},
      {"connection: open connection to example.org:443: connection refused", std::nullopt},
      {line("example.org:443", "EOF"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeAlertFromLine(c.line), c.alert) << c.line;
}

TEST(RuntimeAlerts, TheNewestRecognisedLineDecides) {
  EXPECT_EQ(mapRuntimeAlert({}), nullptr);
  auto failure = mapRuntimeAlert(
      {line("a:1", "i/o timeout"), line("b:1", "connection refused"), "INFO unrelated"});
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(sameFailure(failure, connection_failure::unexpected(
                                       FriendlyConnectionError{kNodeUnavailable, kRefused})));
}

TEST(RuntimeAlerts, TheWatcherReportsEachAlertOnceInARow) {
  base::testing::TempDir dir;
  auto core = std::make_shared<testing::FakeConnectionCore>();
  ConnectionRepositoryDeps deps;
  deps.directories = {dir.path(), dir.path() / "tmp", dir.path() / "work"};
  deps.singboxService = core;
  auto repo = std::make_shared<ConnectionRepositoryImpl>(std::move(deps));

  std::vector<std::string> seen;
  auto sub = repo->watchRuntimeAlerts().listen([&](const ConnectionFailurePtr& f) {
    seen.push_back(static_cast<const UnexpectedConnectionFailure&>(*f).friendlyError()->message);
  });
  const std::vector<std::vector<std::string>> events = {
      {},
      {line("a:1", "i/o timeout")},
      {line("a:1", "i/o timeout"), "INFO more"},                        // same alert: dropped
      {line("a:1", "i/o timeout"), line("b:1", "connection refused")},  // a new one
      {"INFO cleared"},                                                 // none: dropped
      {line("a:1", "i/o timeout")},
  };
  for (const auto& e : events) {
    core->logs.add(e);
    tk::drainMainLoop();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{kTimedOut, kRefused, kTimedOut}));
  ASSERT_EQ(core->tailedLogs.size(), 1u);
  EXPECT_EQ(core->tailedLogs[0], dir.path() / "work" / "box.log");
}

}  // namespace
}  // namespace app::features::connection
