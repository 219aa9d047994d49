// The connection's user messages, for as long as the root view lives: a failed operation
// becomes an error dialog, a refused connect (a disconnected status carrying a failure) an error
// toast, each runtime alert from the engine's log an error toast (one text at most once every
// 8 s, with a friendlier wording when a used-up subscription still has free nodes), and a rising
// "reconnect needed" of the options while connected a notice (at most one per 2 s), and, once
// after each connect, how many servers of the profile the engine left out and the first one's
// reason, as an error toast.
// `ConnectionMessages` holds that logic without a display; `ConnectionWrapper` passes its child
// through unchanged and keeps one alive. Main loop thread only; the container must outlive both.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/model/failures.h"
#include "app/features/connection/data/left_out_servers.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/container.h"

namespace app::features::connection {

inline constexpr tk::Duration kRuntimeAlertRepeat = std::chrono::seconds(8);
inline constexpr tk::Duration kReconnectNoticeRepeat = std::chrono::seconds(2);

struct ConnectionMessageSinks {
  std::function<void(const core::model::PresentationPair&)> showErrorDialog;
  std::function<void(const std::string&)> showErrorToast;
  std::function<void(const std::string&)> showNotice;  // not an error
};

// The sinks of the in-app notification controller.
ConnectionMessageSinks inAppMessageSinks();

class ConnectionMessages {
 public:
  using TranslationsSource = std::function<const core::localization::Translations&()>;
  // `watchOptions`: follow the options notifier's "reconnect needed" (tests feed
  // `reconnectNeededChanged` themselves).
  ConnectionMessages(tk::state::Container& container, TranslationsSource translations,
                     ConnectionMessageSinks sinks, bool watchOptions = true);
  ~ConnectionMessages();

  // The (title, body) pair of a connection failure.
  core::model::PresentationPair pairOf(const ConnectionFailurePtr& failure) const;
  // The wording of a runtime alert, after the active profile and the free-node check; none when
  // the active profile cannot be read.
  tk::Future<std::optional<core::model::PresentationPair>> presentRuntimeFailure(
      ConnectionFailurePtr failure);
  // Whether `text` was shown less than 8 s ago; otherwise it counts as shown now.
  bool shouldSkipRuntimeAlert(const std::string& text);
  // A change of whether the current options differ from those the connection applied last.
  void reconnectNeededChanged(const tk::state::AsyncValue<bool>* prev,
                              const tk::state::AsyncValue<bool>& next);

 private:
  void onConnection(const ConnectionState* prev, const ConnectionState& next);
  void onAlert(const ConnectionFailurePtr& alert);
  void onLeftOutServers(const std::optional<LeftOutServers>& servers);
  void showLeftOutServersOnce(bool connected);

  tk::state::Container& container_;
  TranslationsSource t_;
  ConnectionMessageSinks sinks_;
  std::optional<std::string> lastRuntimeAlertText_;
  std::optional<tk::Clock::TimePoint> lastRuntimeAlertAt_;
  std::optional<tk::Clock::TimePoint> lastReconnectNoticeAt_;
  // Armed when a connect begins: the left-out servers the log names from then on are the new
  // start's, told once the connection is up.
  bool leftOutArmed_ = false;
  std::optional<LeftOutServers> leftOutOfThisStart_;
  std::vector<tk::Subscription> subscriptions_;
  tk::TaskScope scope_;
};

class ConnectionWrapper final : public Gtk::EventBox {
 public:
  ConnectionWrapper(tk::state::Container& container,
                    ConnectionMessages::TranslationsSource translations, Gtk::Widget& child,
                    ConnectionMessageSinks sinks = inAppMessageSinks());

 private:
  ConnectionMessages messages_;
};

// The notice before a connect with experimental options on: connect anyway (true), cancel
// (false), open the options page (false, then `openOptions`), or dismissed (none). Its
// "Don't Show Again" box writes "disable_experimental_feature_notice" at once.
// The width of the notice's text; the dialog is as wide as that and its margins.
inline constexpr int kExperimentalNoticeWidth = 468;
tk::Future<std::optional<bool>> showExperimentalFeatureNotice(
    Gtk::Widget& from, core::preferences::Store& store, const core::localization::Translations& t,
    std::function<void()> openOptions);

}  // namespace app::features::connection
