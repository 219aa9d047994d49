#include <gtest/gtest.h>

#include <fstream>

#include "app/core/notification/message_board.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/testing/connection_test_rig.h"
#include "app/features/connection/testing/fake_connection_core.h"
#include "app/features/connection/view/connection_wrapper.h"
#include "app/features/profile/data/profile_repository.h"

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
  const auto broken =
      cf::unexpected(FriendlyConnectionError{kInternalRouteFailure, "Route broke."});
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

TEST_F(ConnectionMessagesTest,
       TheReconnectNoticeNeedsARisingEdgeWhileConnectedAtMostEveryTwoSeconds) {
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

// How many servers the start left out, once per connect: the log's values before a connect are an
// earlier instance's, and the toast waits for the connection to be up. (The log's reading changes
// to none when an instance closes, so each start's value is a change.)
TEST_F(ConnectionMessagesTest, LeftOutServersAreToldOnceAfterEachConnect) {
  const LeftOutServers two{2, "A: protocol \"mieru\" is not supported"};
  const std::string text =
      "Servers of this profile that cannot run: 2. The first: A: protocol "
      "\"mieru\" is not supported";
  auto leftOut = [&](std::optional<LeftOutServers> servers) {
    repo->leftOut.add(std::move(servers));
    settle();
  };
  setActive(profile::LocalProfileEntity{"A", true, "A"});
  leftOut(two);
  EXPECT_TRUE(toasts.empty()) << "no connect under way";

  notifier().toggleConnection();
  repo->status.add(ConnectionStatus::connecting());
  settle();
  leftOut(std::nullopt);  // the earlier instance closed
  leftOut(two);
  EXPECT_TRUE(toasts.empty()) << "not connected yet";
  repo->status.add(ConnectionStatus::connected());
  settle();
  leftOut(two);
  EXPECT_EQ(toasts, std::vector<std::string>{text});

  // Connected first, the log read after.
  repo->status.add(ConnectionStatus::disconnected());
  repo->status.add(ConnectionStatus::connecting());
  repo->status.add(ConnectionStatus::connected());
  settle();
  leftOut(LeftOutServers{1, "B: why"});
  leftOut(LeftOutServers{1, "B: why"});
  EXPECT_EQ(toasts, (std::vector<std::string>{
                        text, "Servers of this profile that cannot run: 1. The first: B: why"}));

  // A start that left none out says nothing.
  repo->status.add(ConnectionStatus::disconnected());
  repo->status.add(ConnectionStatus::connecting());
  repo->status.add(ConnectionStatus::connected());
  settle();
  leftOut(std::nullopt);
  EXPECT_EQ(toasts.size(), 2u);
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

// What the real repository answers when a connect fails, over the fake core library, reaches the
// user as the dialog of that failure; the notifier's state holds the failure as its value.
TEST(ConnectionMessages, TheRepositorysConnectFailuresAreShownAsTheirDialogs) {
  class Privilege final : public ConnectionPlatformSource {
   public:
    bool root = true;
    tk::Future<bool> checkPrivilege() override { return tk::makeValueFuture(root); }
  };
  struct Case {
    const char* name;
    std::function<void(testing::FakeConnectionCore&, singbox::SingboxConfigOption&, Privilege&,
                       const std::filesystem::path& config)>
        arrange;
    std::string dialog;
    std::size_t times = 1;
  };
  const Case cases[] = {
      {"the core refuses the start",
       [](auto& core, auto&, auto&, auto&) { core.refuse("start", "instance already started"); },
       "Unexpected Error | instance already started"},
      {"the core refuses its set-up (told at start-up and at the connect)",
       [](auto& core, auto&, auto&, auto&) { core.refuse("setup", "permission denied"); },
       "Unexpected Error | permission denied", 2},
      {"the core refuses the options",
       [](auto& core, auto&, auto&, auto&) {
         core.refuse("changeOptions", "decode options: bad port");
       },
       "Invalid Configuration Options | decode options: bad port"},
      {"the VPN mode without root rights",
       [](auto&, auto& options, auto& privilege, auto&) {
         options.setSystemProxy = false;
         options.enableTun = true;
         privilege.root = false;
       },
       "Missing Privilege | VPN Mode Requires Administrator Privileges. Either relaunch the app as "
       "administrator or change service mode."},
      {"a subscription without nodes",
       [](auto&, auto&, auto&, const std::filesystem::path& config) {
         std::ofstream(config, std::ios::trunc) << profile::kNoNodesPlaceholderConfig;
       },
       "Subscription file contains no nodes. This usually means your account tier currently has "
       "no available servers. Submit a ticket on the official site or contact an administrator if "
       "you need help."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConnectionTestRig rig;
    const auto base = rig.home.path() / "app";
    const core::app_info::AppDirectoriesEntity dirs{base, base / "tmp", base / "work"};
    const std::string id = "5d0c3a7e-9b1f-4e2a-8c6d-3f4a5b6c7d8e";
    const auto config = dirs.workingDir / "configs" / (id + ".json");
    std::filesystem::create_directories(config.parent_path());
    std::ofstream(config) << R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
    auto core = std::make_shared<testing::FakeConnectionCore>();
    auto privilege = std::make_shared<Privilege>();
    singbox::SingboxConfigOption options;
    options.connectionTestUrl = "http://127.0.0.1:1/generate_204";
    options.setSystemProxy = true;
    c.arrange(*core, options, *privilege, config);
    core->status.add(singbox::SingboxStatus::stopped());
    ConnectionRepositoryDeps deps;
    deps.directories = dirs;
    deps.singboxService = core;
    deps.platformSource = privilege;
    deps.configOptionRepository =
        std::make_shared<const config_option::ConfigOptionRepository>([&] { return options; });
    deps.clock = &rig.clock;
    rig.reset({connectionRepositoryProvider.overrideWithValue(
        std::shared_ptr<ConnectionRepository>(std::make_shared<ConnectionRepositoryImpl>(deps)))});
    core::localization::Translations t;
    std::vector<std::string> dialogs, toasts;
    ConnectionMessageSinks sinks;
    sinks.showErrorDialog = [&](const core::model::PresentationPair& p) {
      dialogs.push_back(p.type + (p.message ? " | " + *p.message : ""));
    };
    sinks.showErrorToast = [&](const std::string& text) { toasts.push_back(text); };
    sinks.showNotice = [](const std::string&) {};
    ConnectionMessages messages(
        *rig.container, [&t]() -> const core::localization::Translations& { return t; },
        std::move(sinks), false);
    rig.setActive(profile::LocalProfileEntity{id, true, "P"});
    auto& notifier = rig.container->notifier(connectionNotifierProvider);
    notifier.toggleConnection();
    tk::drainMainLoop();

    EXPECT_EQ(dialogs, std::vector<std::string>(c.times, c.dialog));
    EXPECT_TRUE(toasts.empty());
    const auto& state = rig.container->read(connectionNotifierProvider);
    EXPECT_FALSE(state.hasError()) << "the failure is the state's value, not an error";
    EXPECT_NE(connectionFailureOf(state), nullptr);
  }
}

}  // namespace
}  // namespace app::features::connection
