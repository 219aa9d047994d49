/*
 * Checks what a close request does and what the closing dialog's answers store.
 * CloseRequestHandler and WindowClosingChoice work here on a real WindowNotifier and real
 * preferences, while the window, tray, account and dialog are fakes. A request reads the stored
 * action and ends in a hidden window, a destroyed one or an open dialog. A dialog stays open until
 * the test completes its promise, so a request that asks stays pending until then.
 */
#include "app/features/window/notifier/close_request_handler.h"

#include <gtest/gtest.h>

#include "app/features/window/testing/desktop_fakes.h"
#include "app/features/window/model/window_closing_choice.h"
#include "toolkit/async/main_loop.h"

namespace app::features::window {
namespace {

using core::preferences::ActionsAtClosing;
using testing::FakeAccount;
using testing::FakeTray;
using testing::FakeWindowManager;
using testing::Journal;

// Shows nothing: counts the dialogs and lets the test end each one.
class FakeDialog final : public ClosingDialogPresenter {
 public:
  // Each call adds a promise, so the size of `shown` is the number of dialogs asked for.
  tk::Future<void> show() override {
    shown.emplace_back();
    return shown.back().future();
  }
  std::vector<tk::Promise<void>> shown;
};

// The handler keeps references to the members above it, so it is declared after them. It asks for
// `shellMounted` at each request, which lets a test change the flag later.
struct Rig {
  Journal journal;
  FakeWindowManager window{journal};
  FakeTray tray{journal};
  FakeAccount account{journal};
  WindowNotifier notifier{{&window, &tray, &account}};
  testing::TempPreferences prefs;
  core::preferences::GeneralPreferences general{*prefs.store};
  FakeDialog dialog;
  bool shellMounted = true;
  CloseRequestHandler handler{notifier, general.actionAtClose, dialog,
                              [this] { return shellMounted; }};

  void settle(const tk::Future<void>& f) {
    ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    EXPECT_FALSE(f.hasError());
  }
  // Reads the store itself, past the notifier; none means that nothing was written under the key.
  std::optional<std::string> stored() const { return prefs.store->getString("action_at_close"); }
};

TEST(CloseRequest, FollowsTheCloseActionAndQuitsWithoutTheShell) {
  struct Case {
    ActionsAtClosing action;
    bool shellMounted;
    bool hidden, destroyed;
    std::size_t dialogs;
  };
  const Case cases[] = {
      {ActionsAtClosing::hide, true, true, false, 0},
      {ActionsAtClosing::exit, true, false, true, 0},
      {ActionsAtClosing::ask, true, false, false, 1},
      // Nothing to show a dialog over: quit, whatever the preference says.
      {ActionsAtClosing::ask, false, false, true, 0},
      {ActionsAtClosing::hide, false, false, true, 0},
      {ActionsAtClosing::exit, false, false, true, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.window.visible = true;
    ASSERT_TRUE(rig.general.actionAtClose.update(c.action));
    rig.shellMounted = c.shellMounted;
    auto f = rig.handler.onWindowClose();
    // With a dialog open the request cannot complete, so waiting for it would fail the test.
    if (c.dialogs == 0) rig.settle(f);
    tk::drainMainLoop();
    const auto name = std::string(core::preferences::actionsAtClosingName(c.action)) +
                      (c.shellMounted ? " with shell" : " without shell");
    // Quitting destroys the window without hiding it first, so the cases that quit expect `hidden`
    // to be false.
    EXPECT_EQ(!rig.window.visible, c.hidden) << name;
    EXPECT_EQ(rig.window.destroyed, c.destroyed) << name;
    EXPECT_EQ(rig.dialog.shown.size(), c.dialogs) << name;
  }
}

TEST(CloseRequest, RepeatedRequestsShowOneDialogAndAskAgainOnceItIsGone) {
  Rig rig;
  auto first = rig.handler.onWindowClose();
  auto second = rig.handler.onWindowClose();
  // The second request finds the dialog flag set and returns at once, while the first still waits
  // for its dialog.
  rig.settle(second);
  EXPECT_EQ(rig.dialog.shown.size(), 1u);
  EXPECT_TRUE(rig.handler.dialogOpen());
  // Dismissed: nothing written, the window stays, the next request asks again.
  rig.dialog.shown[0].setValue();
  // The flag is cleared before the first request completes, so it can be checked right after this.
  rig.settle(first);
  EXPECT_FALSE(rig.handler.dialogOpen());
  EXPECT_EQ(rig.stored(), std::nullopt);
  EXPECT_FALSE(rig.window.destroyed);
  auto third = rig.handler.onWindowClose();
  tk::drainMainLoop();
  EXPECT_EQ(rig.dialog.shown.size(), 2u);
}

TEST(ClosingChoice, RememberingStoresTheAnswerBeforeActing) {
  struct Case {
    bool remember;
    bool exit;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {true, false, "hide"},
      {false, false, std::nullopt},
      {true, true, "exit"},
      {false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.window.visible = true;
    // Starts with a text that no case expects, so the check fails if the account is not called.
    std::optional<std::string> storedWhenQuitting = "not quitting";
    // The account clean-up is the first step of quitting, so what is stored at this point was
    // written before quitting began.
    rig.account.onCall = [&] { storedWhenQuitting = rig.stored(); };
    WindowClosingChoice choice(rig.notifier, rig.general.actionAtClose);
    choice.setRemember(std::nullopt);  // no report keeps the flag
    if (c.remember) choice.toggleRemember();
    bool dialogClosed = false;
    if (c.exit) {
      choice.exit([&] { dialogClosed = true; });
      // `exit` starts quitting and returns nothing to wait for, so the destroyed window marks the
      // end.
      ASSERT_TRUE(tk::runUntil([&] { return rig.window.destroyed; }));
      EXPECT_EQ(storedWhenQuitting, c.stored);
    } else {
      rig.settle(choice.hide([&] { dialogClosed = true; }));
      EXPECT_FALSE(rig.window.visible);
      EXPECT_FALSE(rig.window.destroyed);
    }
    EXPECT_TRUE(dialogClosed);
    EXPECT_EQ(rig.stored(), c.stored) << c.remember << c.exit;
  }
}

TEST(ClosingChoice, ARememberedHideHidesTheNextCloseWithoutADialog) {
  Rig rig;
  rig.window.visible = true;
  WindowClosingChoice choice(rig.notifier, rig.general.actionAtClose);
  choice.setRemember(true);
  rig.settle(choice.hide({}));
  // Shown again, so that the check below sees the work of the close request and not of the
  // dialog's answer.
  rig.window.visible = true;
  rig.settle(rig.handler.onWindowClose());
  EXPECT_FALSE(rig.window.visible);
  EXPECT_TRUE(rig.dialog.shown.empty());
}

}  // namespace
}  // namespace app::features::window
