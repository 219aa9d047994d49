/*
 * Listens to the connection, runtime alert, left-out server and options providers and turns what
 * they report into calls on three message sinks. Each failure gets its wording from pairOf, or for
 * alerts from presentRuntimeFailure, which may suspend, so such paths carry a lifetime token from
 * scope_ and give up once it has expired. The left-out servers and the connected state can come in
 * either order; both paths meet in showLeftOutServersOnce, which acts when the second one is
 * there. showExperimentalFeatureNotice stands apart: it builds a modal dialog and answers through
 * a future.
 */
#include "app/features/connection/view/connection_wrapper.h"

#include <glibmm/i18n.h>

#include "app/core/notification/user_messages.h"
#include "app/core/preferences/experimental_notice.h"
#include "app/core/preferences/preference_provider.h"
#include "app/core/preferences/preferences_entry.h"
#include "app/core/widgets/dialog_lifetime.h"
#include "app/features/config_option/notifier/config_option_notifier.h"
#include "app/features/connection/data/visible_nodes.h"
#include "base/ascii_case.h"

namespace app::features::connection {
namespace {

using core::model::PresentationPair;
using tk::state::AsyncValue;

// With a message the type is the first line and the message follows, as in "Timeout\nno reply";
// without one there is no trailing line break. The same string is the key by which repeated alerts
// are recognised.
std::string toastText(const PresentationPair& pair) {
  return pair.message ? pair.type + "\n" + *pair.message : pair.type;
}

// Null both for a null failure and for any other kind of failure, so callers can test the result
// alone.
const FriendlyConnectionError* friendlyOf(const ConnectionFailurePtr& failure) {
  const auto* u = dynamic_cast<const UnexpectedConnectionFailure*>(failure.get());
  return u != nullptr ? u->friendlyError() : nullptr;
}

}  // namespace

ConnectionMessageSinks inAppMessageSinks() {
  ConnectionMessageSinks sinks;
  // The controller is a temporary made for each message, so the sinks capture nothing and depend
  // on no object's lifetime.
  sinks.showErrorDialog = [](const PresentationPair& pair) {
    core::notification::InAppNotificationController().showErrorDialog(pair);
  };
  sinks.showErrorToast = [](const std::string& text) {
    core::notification::InAppNotificationController().showErrorToast(text);
  };
  // The desktop's notification controller drops notices that are not errors.
  sinks.showNotice = [](const std::string&) {};
  return sinks;
}

ConnectionMessages::ConnectionMessages(tk::state::Container& container,
                                       TranslationsSource translations,
                                       ConnectionMessageSinks sinks, bool watchOptions)
    : container_(container), t_(std::move(translations)), sinks_(std::move(sinks)) {
  // Each subscription is kept in subscriptions_, since the callbacks capture this and must not
  // outlast the object.
  subscriptions_.push_back(container_.listen(
      connectionNotifierProvider, [this](const ConnectionState* prev, const ConnectionState& next) {
        onConnection(prev, next);
      }));
  subscriptions_.push_back(container_.listen(connectionRuntimeAlertsProvider,
                                             [this](const AsyncValue<ConnectionFailurePtr>*,
                                                    const AsyncValue<ConnectionFailurePtr>& next) {
                                               // A state that holds no value, such as a first load,
                                               // is passed over.
                                               if (const auto* alert = next.valueOrNull())
                                                 onAlert(*alert);
                                             }));
  subscriptions_.push_back(
      container_.listen(connectionLeftOutServersProvider,
                        [this](const AsyncValue<std::optional<LeftOutServers>>*,
                               const AsyncValue<std::optional<LeftOutServers>>& next) {
                          if (const auto* servers = next.valueOrNull()) onLeftOutServers(*servers);
                        }));
  // The values are dropped. The reads come after the listeners, so whatever change a read sets off
  // finds them registered.
  container_.read(connectionNotifierProvider);
  container_.read(connectionRuntimeAlertsProvider);
  container_.read(connectionLeftOutServersProvider);
  // Without the options listener, reconnectNeededChanged runs only when called from outside.
  if (!watchOptions) return;
  subscriptions_.push_back(
      container_.listen(config_option::configOptionNotifierProvider,
                        [this](const AsyncValue<bool>* prev, const AsyncValue<bool>& next) {
                          reconnectNeededChanged(prev, next);
                        }));
  container_.read(config_option::configOptionNotifierProvider);
}

// Closed before any member goes, so a continuation still waiting finds its lifetime expired and
// leaves the sinks and translations alone.
ConnectionMessages::~ConnectionMessages() { scope_.close(); }

// `failure` must not be null: without a friendly error it is dereferenced. t_ is called at each
// use, so the wording follows whatever translations the source gives at that moment.
PresentationPair ConnectionMessages::pairOf(const ConnectionFailurePtr& failure) const {
  if (friendlyOf(failure) != nullptr) return failure->present(t_());
  return core::model::ErrorPresenter(t_()).errorToPair(*failure);
}

void ConnectionMessages::onConnection(const ConnectionState* prev, const ConnectionState& next) {
  // Being told of an equal state again must not open a second dialog. On the first call prev is
  // null, so a failure present from the start is still shown.
  if (prev != nullptr && *prev == next) return;
  const auto* status = connectionStatusOf(next);
  using Kind = ConnectionStatus::Kind;
  if (status != nullptr && status->kind() == Kind::connecting) {
    leftOutArmed_ = true;
    // Servers kept from an earlier start would otherwise be reported for this one.
    leftOutOfThisStart_.reset();
  } else if (status == nullptr || status->kind() != Kind::connected) {
    leftOutArmed_ = false;
  }
  // Placed after the arming above: a state that has just disarmed the report shows nothing, while
  // connected leaves it armed for servers that are named later.
  showLeftOutServersOnce(isConnected(next));
  // No status while loading only means the answer is pending, so that is not reported as a
  // failure.
  if (status == nullptr && !next.isLoading()) {
    // A failed operation (or a broken state): its reason in a dialog.
    sinks_.showErrorDialog(pairOf(connectionFailureOf(next)));
    return;
  }
  // An ordinary disconnect carries no failure and stays silent.
  if (status != nullptr && status->kind() == ConnectionStatus::Kind::disconnected &&
      status->connectionFailure()) {
    sinks_.showErrorToast(toastText(pairOf(status->connectionFailure())));
  }
}

// The failure is taken by value because the coroutine may resume after the caller's reference is
// gone.
tk::Future<std::optional<PresentationPair>> ConnectionMessages::presentRuntimeFailure(
    ConnectionFailurePtr failure) {
  // Taken before the first suspension; afterwards it is the only way to tell whether this object
  // still exists.
  auto alive = scope_.lifetime();
  tk::state::Container& c = container_;
  profile::ProfileResult<std::optional<profile::ProfileEntity>> read;
  const auto& now = c.read(profile::activeProfileProvider);
  if (const auto* v = now.valueOrNull()) {
    read = *v;
  } else {
    read = co_await c.future(profile::activeProfileProvider);
  }
  // A profile that cannot be read leaves the alert unshown.
  if (alive.expired() || !read) co_return std::nullopt;
  // Having no active profile is not an error: remote is then null and the failure keeps its usual
  // wording.
  const std::optional<profile::ProfileEntity>& active = *read;
  const FriendlyConnectionError* friendly = friendlyOf(failure);
  const profile::RemoteProfileEntity* remote = active ? active->remote() : nullptr;
  if (friendly != nullptr && friendly->code == kNodeUnavailable && remote != nullptr &&
      remote->subInfo) {
    const auto& info = *remote->subInfo;
    const bool expired = info.isExpired(c.clock().wallNow());
    // A total below 1 is never used up. With a total of 100, an upload of 30 and a download of 70
    // make 100 >= 100, which counts as used up.
    const bool usedUp = info.total >= 1 && info.upload + info.download >= info.total;
    if (expired || usedUp) {
      const std::string message = friendly->message;
      const bool visible = co_await c.read(visibleNodesProvider)->hasVisibleNodes();
      if (alive.expired()) co_return std::nullopt;
      const auto& sub = t_().profile().subscription();
      // Expiry wins when both hold. Without visible nodes the body stays the failure's own
      // friendly message.
      PresentationPair pair{expired ? sub.expired() : sub.noTraffic(), message};
      if (visible) {
        pair.message = expired ? "Subscription expired. Free nodes remain available."
                               : "No remaining traffic. Free nodes remain available.";
      }
      co_return pair;
    }
  }
  co_return pairOf(failure);
}

// A skipped repeat does not renew the time: a text shown at 0 s is skipped at 5 s and shown again
// at 8 s. Only the last text is remembered, so another one shown in between lets the first through
// at once.
bool ConnectionMessages::shouldSkipRuntimeAlert(const std::string& text) {
  const auto now = container_.clock().now();
  if (lastRuntimeAlertText_ == text && lastRuntimeAlertAt_ &&
      now - *lastRuntimeAlertAt_ < kRuntimeAlertRepeat) {
    return true;
  }
  lastRuntimeAlertText_ = text;
  lastRuntimeAlertAt_ = now;
  return false;
}

void ConnectionMessages::onAlert(const ConnectionFailurePtr& alert) {
  if (!alert) return;
  // The repeat check sits after the wording is made, so different failures that read the same
  // count as one. The lifetime is tested again because the object may go between the coroutine's
  // end and this callback.
  presentRuntimeFailure(alert)
      .then([this, alive = scope_.lifetime()](const std::optional<PresentationPair>& pair) {
        if (alive.expired() || !pair) return;
        const std::string text = toastText(*pair);
        if (!shouldSkipRuntimeAlert(text)) sinks_.showErrorToast(text);
      })
      .catchError([](std::exception_ptr) {
        // The node check failed: this alert is not shown.
      });
}

void ConnectionMessages::onLeftOutServers(const std::optional<LeftOutServers>& servers) {
  // Servers named while no start is armed are dropped, not saved for the next connect.
  if (!leftOutArmed_ || !servers) return;
  leftOutOfThisStart_ = servers;
  showLeftOutServersOnce(isConnected(container_.read(connectionNotifierProvider)));
}

// `connected`: the connection's state, as the caller knows it (a state listener is told of the
// new state before the container gives it).
void ConnectionMessages::showLeftOutServersOnce(bool connected) {
  if (!leftOutArmed_ || !leftOutOfThisStart_ || !connected) return;
  // Disarmed before the sink is called, so one start gives one toast. If servers are named while
  // connecting they wait here for connected; if connected comes first, their arrival triggers the
  // toast.
  leftOutArmed_ = false;
  sinks_.showErrorToast(t_().connection().serversLeftOut(leftOutOfThisStart_->count,
                                                         leftOutOfThisStart_->firstReason));
}

void ConnectionMessages::reconnectNeededChanged(const AsyncValue<bool>* prev,
                                                const AsyncValue<bool>& next) {
  const bool* now = next.valueOrNull();
  if (now == nullptr || !*now) return;
  const bool* before = prev != nullptr ? prev->valueOrNull() : nullptr;
  // Only a change to true counts; a previous state that is missing or has no value is treated as
  // not true.
  if (before != nullptr && *before) return;
  if (!isConnected(container_.read(connectionNotifierProvider))) return;
  const auto at = container_.clock().now();
  // Dropped notices leave the time as it was: after one at 0 s, a change at 1.5 s is dropped and
  // one at 2 s is shown. Changes while not connected return earlier and do not use up the
  // interval.
  if (lastReconnectNoticeAt_ && at - *lastReconnectNoticeAt_ < kReconnectNoticeRepeat) return;
  lastReconnectNoticeAt_ = at;
  sinks_.showNotice(t_().connection().reconnectMsg());
}

ConnectionWrapper::ConnectionWrapper(tk::state::Container& container,
                                     ConnectionMessages::TranslationsSource translations,
                                     Gtk::Widget& child, ConnectionMessageSinks sinks)
    : messages_(container, std::move(translations), std::move(sinks)) {
  set_name("connection_wrapper");
  // The event box then has no window of its own to paint over what lies behind the child.
  set_visible_window(false);
  add(child);
  show();
}

tk::Future<std::optional<bool>> showExperimentalFeatureNotice(
    Gtk::Widget& from, core::preferences::Store& store, const core::localization::Translations& t,
    std::function<void()> openOptions) {
  // The response handler keeps a copy of the promise; both share one state, so the returned future
  // is filled after this function has returned.
  tk::Promise<std::optional<bool>> answer;
  auto* dialog = new Gtk::Dialog(t.connection().experimentalNotice(), true);
  dialog->set_name("experimental_feature_notice");
  if (auto* top = dynamic_cast<Gtk::Window*>(from.get_toplevel())) dialog->set_transient_for(*top);
  auto* area = dialog->get_content_area();
  area->set_spacing(8);
  area->set_border_width(16);
  auto* text = Gtk::make_managed<Gtk::Label>(t.connection().experimentalNoticeMsg());
  text->set_line_wrap(true);
  text->set_xalign(0);
  // A wrapping label asks for its whole text on one line unless its natural width is bounded
  // too, and the dialog would open that wide.
  text->set_size_request(kExperimentalNoticeWidth, -1);
  // One character is narrower than the 468 px requested above, so the request decides the width.
  text->set_max_width_chars(1);
  area->pack_start(*text, Gtk::PACK_SHRINK);
  auto* dontShow = Gtk::make_managed<Gtk::CheckButton>(t.connection().disableExperimentalNotice());
  dontShow->set_name("experimental_notice_dont_show");
  core::preferences::PreferencesEntry<bool> pref(
      store, core::preferences::kDisableExperimentalNoticeKey, false);
  // Set before the toggle handler is connected, so showing the stored value does not write it
  // back.
  dontShow->set_active(pref.read());
  // `store` is held by reference and must outlive the dialog. The entry is built anew at each
  // toggle because `pref` ends with this function.
  dontShow->signal_toggled().connect([dontShow, &store] {
    core::preferences::PreferencesEntry<bool>(
        store, core::preferences::kDisableExperimentalNoticeKey, false)
        .write(dontShow->get_active() && !dontShow->get_inconsistent());
  });
  area->pack_start(*dontShow, Gtk::PACK_SHRINK);
  auto* options = Gtk::make_managed<Gtk::Button>();
  options->set_name("experimental_notice_options");
  options->set_relief(Gtk::RELIEF_NONE);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("preferences-system-symbolic", Gtk::ICON_SIZE_BUTTON);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* title = Gtk::make_managed<Gtk::Label>(t.config().pageTitle());
  title->set_xalign(0);
  row->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  auto* arrow = Gtk::make_managed<Gtk::Image>();
  arrow->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  row->pack_start(*arrow, Gtk::PACK_SHRINK);
  options->add(*row);
  area->pack_start(*options, Gtk::PACK_SHRINK);
  // GTK's own response ids are negative, so a positive one cannot clash with them.
  constexpr int kOptions = 1;
  options->signal_clicked().connect([dialog] { dialog->response(kOptions); });
  // GTK's own translation is used, and its underscore still marks the mnemonic after the change of
  // case: "_Cancel" becomes "_CANCEL".
  dialog->add_button(base::asciiUpper(g_dgettext("gtk30", "_Cancel")), Gtk::RESPONSE_CANCEL)
      ->set_use_underline(true);
  dialog->add_button(base::asciiUpper(t.connection().connectAnyWay()), Gtk::RESPONSE_OK);
  core::widgets::deleteOnResponse(dialog, [answer, openOptions](int response) {
    // Stays empty for any other response, such as closing the window, which callers can thus tell
    // from a cancel.
    std::optional<bool> result;
    if (response == Gtk::RESPONSE_OK) result = true;
    if (response == Gtk::RESPONSE_CANCEL || response == kOptions) result = false;
    answer.setValue(result);
    // The options open once the dialog is gone: its delete is the idle call queued before this.
    if (response == kOptions && openOptions) Glib::signal_idle().connect_once(openOptions);
  });
  dialog->show_all();
  return answer.future();
}

}  // namespace app::features::connection
