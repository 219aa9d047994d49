// Fakes of the window-manager and tray plug-ins and of the quit ports, for the desktop
// integration's tests. Every fake records what was asked of it in one shared journal, so tests
// can check the order across plug-ins.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "app/features/window/data/window_ports.h"
#include "toolkit/async/result.h"
#include "toolkit/plugins/tray/tray.h"
#include "toolkit/plugins/window_manager/window_manager.h"
#include "toolkit/prefs/secret_store.h"

namespace app::features::window::testing {

using Journal = std::vector<std::string>;

// The failure value a quit port answers, whose text form names `what`.
class QuitPortFailure final : public core::model::Failure {
 public:
  explicit QuitPortFailure(std::string what) : what_(std::move(what)) {}
  core::model::PresentationPair present(const core::model::Translations&) const override {
    return {what_, std::nullopt};
  }
  std::string toString() const override { return "QuitPortFailure(" + what_ + ")"; }

 private:
  std::string what_;
};

inline core::model::FailurePtr failure(std::string what) {
  return std::make_shared<QuitPortFailure>(std::move(what));
}
inline tk::Future<QuitStepOutcome> done() {
  return tk::makeValueFuture(QuitStepOutcome(tk::Unit{}));
}

class FakeWindowManager final : public tk::plugins::WindowManager {
 public:
  explicit FakeWindowManager(Journal& journal) : journal_(journal) {}

  Result initialize() override { return step("initialize"); }
  Result show() override {
    auto r = step("show");
    if (r) {
      visible = true;
      minimized = false;
    }
    return r;
  }
  Result hide() override {
    auto r = step("hide");
    if (r) visible = false;
    return r;
  }
  Result focus() override {
    auto r = step("focus");
    if (r) focused = true;
    return r;
  }
  bool isVisible() override { return visible; }
  bool isMinimized() override { return minimized; }
  bool isFocused() override { return focused; }
  Result setSize(tk::plugins::Size s) override {
    auto r = step("setSize " + text(s));
    if (r) size_ = {std::max(s.width, minimum.width), std::max(s.height, minimum.height)};
    return r;
  }
  std::optional<tk::plugins::Size> size() override { return size_; }
  Result setMinimumSize(tk::plugins::Size s) override {
    auto r = step("setMinimumSize " + text(s));
    if (r) minimum = s;
    return r;
  }
  Result setPosition(tk::plugins::Point) override { return step("setPosition"); }
  std::optional<tk::plugins::Point> position() override { return tk::plugins::Point{}; }
  Result setTitle(std::string_view) override { return step("setTitle"); }
  std::optional<std::string> title() override { return std::string(); }
  Result setPreventClose(bool prevent) override {
    preventClose = prevent;
    return step(prevent ? "preventClose" : "allowClose");
  }
  bool isPreventClose() override { return preventClose; }
  Result destroy() override {
    auto r = step("window.destroy");
    if (r) destroyed = true;
    return r;
  }
  void addListener(tk::plugins::WindowListener* l) override { listeners.push_back(l); }
  void removeListener(tk::plugins::WindowListener* l) override { std::erase(listeners, l); }

  // The operation whose name starts with this text fails.
  std::string failing;
  bool visible = false, minimized = false, focused = false, preventClose = false;
  bool destroyed = false;
  tk::plugins::Size minimum{}, size_{};
  std::vector<tk::plugins::WindowListener*> listeners;

 private:
  static std::string text(tk::plugins::Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
  }
  Result step(const std::string& name) {
    journal_.push_back(name);
    if (!failing.empty() && name.rfind(failing, 0) == 0) return std::unexpected(name + " failed");
    if (destroyed) return std::unexpected("no window");
    return {};
  }
  Journal& journal_;
};

class FakeTray final : public tk::plugins::Tray {
 public:
  explicit FakeTray(Journal& journal) : journal_(journal) {}

  Result setIcon(std::string_view asset) override {
    icons.emplace_back(asset);
    if (failIcon) return std::unexpected("no icon");
    return {};
  }
  Result setContextMenu(std::vector<tk::plugins::TrayMenuItem> items) override {
    ++menusSent;
    if (failMenu) return std::unexpected("menu refused");
    menu = std::move(items);
    return {};
  }
  Result popUpContextMenu() override {
    journal_.push_back("tray.popUp");
    return {};
  }
  Result destroy() override {
    journal_.push_back("tray.destroy");
    if (failDestroy) return std::unexpected("the tray host is gone");
    return {};
  }
  void addListener(tk::plugins::TrayListener* l) override { listeners.push_back(l); }
  void removeListener(tk::plugins::TrayListener* l) override { std::erase(listeners, l); }

  // Clicks the item of that label in the last menu.
  bool click(const std::string& label) {
    for (auto& item : menu) {
      if (item.label == label && item.onClick && !item.disabled) {
        item.onClick();
        return true;
      }
    }
    return false;
  }

  bool failIcon = false, failMenu = false, failDestroy = false;
  std::vector<std::string> icons;
  std::vector<tk::plugins::TrayMenuItem> menu;
  int menusSent = 0;
  std::vector<tk::plugins::TrayListener*> listeners;

 private:
  Journal& journal_;
};

// The account's clean-up: answers `outcome`, which tests may complete at will.
class FakeAccount final : public AppCloseHandler {
 public:
  explicit FakeAccount(Journal& journal) : journal_(journal) {}
  tk::Future<QuitStepOutcome> handleAppClose() override {
    journal_.push_back("account.handleAppClose");
    if (onCall) onCall();
    if (fail) return tk::makeFailureFuture<tk::Unit>(failure("logout broke"));
    return tk::makeValueFuture(QuitStepOutcome(tk::Unit{}));
  }
  bool fail = false;
  std::function<void()> onCall;

 private:
  Journal& journal_;
};

// A connection that may have set the desktop's proxy; its abort can work, fail, be throttled
// (do nothing) or hang.
class FakeConnection final : public QuitConnection {
 public:
  enum class Abort { works, fails, throttled, hangs };
  explicit FakeConnection(Journal& journal) : journal_(journal) {}

  tk::Future<QuitStepOutcome> abortConnection() override {
    journal_.push_back("connection.abort");
    switch (abort) {
      case Abort::works:
        connected = false;
        systemProxySet = false;
        return done();
      case Abort::fails:
        return tk::makeFailureFuture<tk::Unit>(failure("abort broke"));
      case Abort::throttled:
        return done();
      case Abort::hangs:
        return never.future();
    }
    return done();
  }
  tk::Future<QuitStepOutcome> restoreSystemProxy() override {
    journal_.push_back("connection.restoreSystemProxy");
    systemProxySet = false;
    if (failRestore) return tk::makeFailureFuture<tk::Unit>(failure("stop broke"));
    return done();
  }

  Abort abort = Abort::works;
  bool failRestore = false;  // the proxy settings are put back, but the engine's stop fails
  bool connected = true;
  bool systemProxySet = true;
  tk::Promise<QuitStepOutcome> never;

 private:
  Journal& journal_;
};

class FakeExit final : public AppExit {
 public:
  explicit FakeExit(Journal& journal) : journal_(journal) {}
  void exit() override { journal_.push_back("exit"); }

 private:
  Journal& journal_;
};

// A real preferences store in a private temporary directory.
struct TempPreferences {
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store =
      core::preferences::loadSharedPreferences(home.path(), secrets);
};

}  // namespace app::features::window::testing
