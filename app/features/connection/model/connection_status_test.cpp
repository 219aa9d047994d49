#include "app/features/connection/model/connection_status.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <unordered_set>

namespace app::features::connection {
namespace {

namespace cf = connection_failure;
using core::model::PresentationPair;

const core::localization::Translations english;

TEST(ConnectionStatus, EqualityFollowsVariantAndFailure) {
  const auto plain = ConnectionStatus::disconnected();
  const auto privilege = ConnectionStatus::disconnected(cf::missingPrivilege());
  EXPECT_NE(plain, privilege);
  EXPECT_EQ(privilege, ConnectionStatus::disconnected(cf::missingPrivilege()));
  EXPECT_EQ(ConnectionStatus::disconnected(cf::invalidConfig("x")),
            ConnectionStatus::disconnected(cf::invalidConfig("x")));
  EXPECT_NE(ConnectionStatus::disconnected(cf::invalidConfig("x")),
            ConnectionStatus::disconnected(cf::invalidConfigOption("x")));
  EXPECT_NE(ConnectionStatus::disconnected(cf::invalidConfig("x")),
            ConnectionStatus::disconnected(cf::invalidConfig()));
  EXPECT_EQ(ConnectionStatus::connected(), ConnectionStatus::connected());
  EXPECT_NE(ConnectionStatus::connecting(), ConnectionStatus::disconnecting());

  std::unordered_set<ConnectionStatus> set{plain, privilege,
                                           ConnectionStatus::disconnected(cf::missingPrivilege()),
                                           ConnectionStatus::connected()};
  EXPECT_EQ(set.size(), 3u);
}

TEST(ConnectionStatus, TextFormsAndLabels) {
  struct Case {
    ConnectionStatus status;
    std::string text, format, label;
  };
  const Case cases[] = {
      {ConnectionStatus::disconnected(), "ConnectionStatus.disconnected(connectionFailure: null)",
       "DISCONNECTED", "Tap To Connect"},
      {ConnectionStatus::disconnected(cf::missingPrivilege()),
       "ConnectionStatus.disconnected(connectionFailure: ConnectionFailure.missingPrivilege())",
       "CONNECTION FAILURE: ConnectionFailure.missingPrivilege()", "Tap To Connect"},
      {ConnectionStatus::connecting(), "ConnectionStatus.connecting()", "CONNECTING", "Connecting"},
      {ConnectionStatus::connected(), "ConnectionStatus.connected()", "CONNECTED", "Connected"},
      {ConnectionStatus::disconnecting(), "ConnectionStatus.disconnecting()", "DISCONNECTING",
       "Disconnecting"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.toString(), c.text);
    EXPECT_EQ(c.status.format(), c.format);
    EXPECT_EQ(c.status.present(english), c.label);
  }
}

TEST(ConnectionFailure, ValueEquality) {
  auto thrown = std::make_exception_ptr(std::runtime_error("boom"));
  EXPECT_TRUE(sameFailure(cf::unexpected("stop timeout"), cf::unexpected("stop timeout")));
  EXPECT_FALSE(sameFailure(cf::unexpected("stop timeout"), cf::unexpected("start timeout")));
  EXPECT_FALSE(sameFailure(cf::unexpected("a", "trace"), cf::unexpected("a")));
  EXPECT_TRUE(sameFailure(cf::unexpected(thrown), cf::unexpected(thrown)));
  EXPECT_FALSE(sameFailure(cf::unexpected(thrown),
                           cf::unexpected(std::make_exception_ptr(std::runtime_error("boom")))));
  EXPECT_TRUE(sameFailure(cf::unexpected(FriendlyConnectionError{kNodeUnavailable, "m"}),
                          cf::unexpected(FriendlyConnectionError{kNodeUnavailable, "m"})));
  EXPECT_FALSE(sameFailure(cf::unexpected(FriendlyConnectionError{kNodeUnavailable, "m"}),
                           cf::unexpected(FriendlyConnectionError{kNodeUnavailable, "n"})));
  EXPECT_FALSE(sameFailure(cf::emptyConfig(), cf::invalidConfig()));
  EXPECT_FALSE(sameFailure(cf::missingVpnPermission("m"), cf::missingNotificationPermission("m")));
  EXPECT_TRUE(sameFailure(nullptr, nullptr));
  EXPECT_FALSE(sameFailure(cf::emptyConfig(), nullptr));
}

TEST(ConnectionFailure, TextForms) {
  EXPECT_EQ(cf::unexpected("stop timeout")->toString(),
            "ConnectionFailure.unexpected(error: stop timeout, stackTrace: null)");
  EXPECT_EQ(cf::unexpected()->toString(),
            "ConnectionFailure.unexpected(error: null, stackTrace: null)");
  EXPECT_EQ(cf::missingVpnPermission("m")->toString(),
            "ConnectionFailure.missingVpnPermission(message: m)");
  EXPECT_EQ(cf::missingNotificationPermission()->toString(),
            "ConnectionFailure.missingNotificationPermission(message: null)");
  EXPECT_EQ(cf::invalidConfigOption("bad")->toString(),
            "ConnectionFailure.invalidConfigOption(message: bad)");
  EXPECT_EQ(cf::invalidConfig()->toString(), "ConnectionFailure.invalidConfig(message: null)");
  EXPECT_EQ(cf::emptyConfig()->toString(), "ConnectionFailure.emptyConfig(message: null)");
}

TEST(ConnectionFailure, Presentation) {
  const std::string unexpected = "Unexpected Failure";
  struct Case {
    ConnectionFailurePtr failure;
    PresentationPair pair;
  };
  const Case cases[] = {
      {cf::unexpected("stop timeout"), {unexpected, "stop timeout"}},
      {cf::unexpected(std::make_exception_ptr(std::runtime_error("x"))), {unexpected, {}}},
      {cf::unexpected(FriendlyConnectionError{kInternalRouteFailure, "route"}),
       {"Connection Error", "route"}},
      {cf::unexpected(FriendlyConnectionError{kNodeUnavailable, "node"}),
       {"Connection Error", "node"}},
      {cf::unexpected(FriendlyConnectionError{kSubscriptionExpired, "exp"}), {"Expired", "exp"}},
      {cf::unexpected(FriendlyConnectionError{kSubscriptionNoTraffic, "q"}), {"Out of Quota", "q"}},
      {cf::unexpected(FriendlyConnectionError{"other", "o"}), {unexpected, "o"}},
      {cf::emptyConfig("ignored"),
       {"Subscription file contains no nodes. This usually means your account tier currently has "
        "no available servers. Submit a ticket on the official site or contact an administrator "
        "if you need help.",
        {}}},
      {cf::invalidConfig("m"), {"Invalid Configuration", "m"}},
      {cf::invalidConfigOption("m"), {"Invalid Configuration Options", "m"}},
      {cf::missingPrivilege(),
       {"Missing Privilege",
        "VPN Mode Requires Administrator Privileges. Either relaunch the app as administrator or "
        "change service mode."}},
      {cf::missingNotificationPermission("n"), {"Missing Notification Permission", "n"}},
      {cf::missingVpnPermission("v"), {"Missing VPN Permission", "v"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.failure->present(english), c.pair) << c.failure->toString();
}

TEST(ConnectionFailure, OnlyTheUnexpectedVariantIsReported) {
  EXPECT_NE(dynamic_cast<const core::model::UnexpectedFailure*>(cf::unexpected("x").get()),
            nullptr);
  for (const auto& f :
       {cf::missingPrivilege(), cf::emptyConfig(), cf::invalidConfig(), cf::invalidConfigOption(),
        cf::missingVpnPermission(), cf::missingNotificationPermission()}) {
    EXPECT_NE(dynamic_cast<const core::model::ExpectedMeasuredFailure*>(f.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const core::model::UnexpectedFailure*>(f.get()), nullptr);
  }
}

}  // namespace
}  // namespace app::features::connection
