#include <gtest/gtest.h>

#include "app/core/notification/message_board.h"
#include "app/features/connection/testing/connection_test_rig.h"
#include "app/features/connection/widget/connection_wrapper.h"

namespace app::features::connection {
namespace {

using namespace std::chrono_literals;
namespace cf = connection_failure;
using tk::state::AsyncValue;

class ConnectionMessagesTest : public ::testing::Test, public testing::ConnectionTestRig {
 protected:
  ConnectionMessagesTest() {
    ConnectionMessageSinks sinks;
    sinks.showErrorDialog = [this](const core::model::PresentationPair& p) {
      dialogs.push_back(p.type + (p.message ? " | " + *p.message : ""));
    };
    sinks.showErrorToast = [this](const std::string& text) { toasts.push_back(text); };
    sinks.showNotice = [this](const std::string& text) { notices.push_back(text); };
    repo->status.add(ConnectionStatus::disconnected());
    messages = std::make_unique<ConnectionMessages>(
        *container, [this]() -> const core::localization::Translations& { return t; },
        std::move(sinks), false);
    settle();
  }
  ~ConnectionMessagesTest() override { messages.reset(); }
  void settle() { tk::drainMainLoop(); }
  ConnectionNotifier& notifier() { return container->notifier(connectionNotifierProvider); }
  void alert(ConnectionFailurePtr f) {
    repo->alerts.add(std::move(f));
    settle();
  }
  profile::ProfileEntity usedUpRemote() {
    profile::RemoteProfileEntity r;
    r.id = "R";
    r.name = "R";
    r.lastUpdate = profile::localTime(clock.wallNow());
    profile::SubscriptionInfo i;
    i.total = 10;
    i.download = 10;
    i.expire = profile::localTime(clock.wallNow() + 24h);
    r.subInfo = i;
    return r;
  }

  core::localization::Translations t;
  std::vector<std::string> dialogs, toasts, notices;
  std::unique_ptr<ConnectionMessages> messages;
};

TEST_F(ConnectionMessagesTest, FailedOperationsGiveADialogAndRefusedConnectsAToast) {
  setActive(profile::LocalProfileEntity{"A", true, "A"});
  repo->failures["connect"] = cf::missingPrivilege();
  notifier().toggleConnection();
  settle();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].substr(0, dialogs[0].find(" | ")), "Missing Privilege");
  // From the error form back to a plain disconnected status: nothing more.
  repo->status.add(ConnectionStatus::connecting());
  repo->status.add(ConnectionStatus::disconnected());
  settle();
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(toasts.empty());

  // A preflight refusal: one toast with the title, a line break and the message.
  clock.advance(2s);
  setActive(profile::ProfileEntity([&] {
    auto p = *usedUpRemote().remote();
    p.subInfo->expire = profile::localTime(clock.wallNow() - 1h);
    return p;
  }()));
  notifier().toggleConnection();
  settle();
  EXPECT_EQ(toasts,
            std::vector<std::string>{"Expired\nSubscription expired. No free nodes are currently "
                                     "available."});
}

TEST_F(ConnectionMessagesTest, RuntimeAlertsAreFilteredForEightSecondsAndWordedForFreeNodes) {
  setActive(profile::LocalProfileEntity{"A", true, "A"});
  const auto broken = cf::unexpected(FriendlyConnectionError{kInternalRouteFailure, "Route broke."});
  alert(broken);
  clock.advance(5s);
  alert(cf::unexpected(FriendlyConnectionError{kInternalRouteFailure, "Route broke."}));
  EXPECT_EQ(toasts.size(), 1u) << "the same text within 8 s";
  clock.advance(4s);
  alert(cf::unexpected(FriendlyConnectionError{kInternalRouteFailure, "Route broke."}));
  EXPECT_EQ(toasts.size(), 2u) << "9 s after the first";

  // Used up, but the configuration still lists visible nodes.
  setActive(usedUpRemote());
  nodes->visibleNodes = true;
  alert(cf::unexpected(FriendlyConnectionError{kNodeUnavailable, "The node is unavailable."}));
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_EQ(toasts.back(), "Out of Quota\nNo remaining traffic. Free nodes remain available.");
}

TEST_F(ConnectionMessagesTest, TheReconnectNoticeNeedsARisingEdgeWhileConnectedAtMostEveryTwoSeconds) {
  const auto no = AsyncValue<bool>::data(false), yes = AsyncValue<bool>::data(true);
  messages->reconnectNeededChanged(&no, yes);
  EXPECT_TRUE(notices.empty()) << "disconnected";

  setActive(profile::LocalProfileEntity{"A", true, "A"});
  notifier().toggleConnection();
  repo->status.add(ConnectionStatus::connected());
  settle();
  messages->reconnectNeededChanged(&no, yes);
  messages->reconnectNeededChanged(&yes, yes);  // not a rising edge
  clock.advance(1s);
  messages->reconnectNeededChanged(&no, yes);  // within 2 s
  EXPECT_EQ(notices,
            std::vector<std::string>{"Reconnecting for taking into account the changes..."});
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"setup", "connect A"})) << "no reconnect here";
}

// The app's own sinks put a failed connect's reason on the window's message board.
TEST(ConnectionMessageSinks, AFailedConnectShowsItsReasonOnTheBoard) {
  struct Rig : testing::ConnectionTestRig {};
  Rig rig;
  tk::VirtualClock boardClock;
  core::notification::MessageBoard board(boardClock);
  core::notification::MessageBoard::Installation installed(board);
  core::localization::Translations t;
  rig.repo->status.add(ConnectionStatus::disconnected());
  ConnectionMessages messages(
      *rig.container, [&t]() -> const core::localization::Translations& { return t; },
      inAppMessageSinks(), false);
  tk::drainMainLoop();
  rig.setActive(profile::LocalProfileEntity{"A", true, "A"});
  rig.repo->failures["connect"] = cf::missingPrivilege();
  rig.container->notifier(connectionNotifierProvider).toggleConnection();
  tk::drainMainLoop();
  ASSERT_EQ(board.dialogs().size(), 1u);
  EXPECT_EQ(board.dialogs().front().title, "Missing Privilege");
  EXPECT_FALSE(board.dialogs().front().message.empty());
}

}  // namespace
}  // namespace app::features::connection
