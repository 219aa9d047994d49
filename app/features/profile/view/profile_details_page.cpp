/*
 * Shows one profile's details and keeps them in step with the notifier for its id. The constructor
 * builds the fixed parts and then subscribes; from there `onState` drives the page, hiding the bar
 * while loading, replacing the body with an error, or building the form once and refreshing it.
 * User input goes the other way, as `setField` patches or calls to save, update and delete, and
 * the result returns as a new state. `reactToOutcomes` compares the old and new state to announce
 * finished operations. Callbacks that may arrive late check the lifetime of `scope_` before they
 * touch the page.
 */
#include "app/features/profile/view/profile_details_page.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include "app/core/notification/user_messages.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/common/view/confirmation_dialog.h"
#include "app/features/profile/model/interval_in_words.h"
#include "app/features/settings/view/settings_dialogs.h"
#include "app/utils/byte_formatter.h"
#include "app/utils/validators.h"

namespace app::features::profile::details {
namespace {

using core::notification::CustomAlertDialog;
using core::notification::CustomToast;
using DetailsValue = tk::state::AsyncValue<ProfileDetailsResult>;

// The returned label is managed, so the container it is packed into owns it.
Gtk::Label* text(const std::string& s, bool dim = false) {
  auto* label = Gtk::make_managed<Gtk::Label>(s);
  label->set_xalign(0);
  label->set_line_wrap(true);
  if (dim) label->get_style_context()->add_class("dim-label");
  return label;
}

// A two-line row: an icon, the title and the second line.
Gtk::Box* infoRow(const char* icon, const std::string& title, Gtk::Label*& second) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->set_border_width(8);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  row->pack_start(*image, Gtk::PACK_SHRINK);
  auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  lines->pack_start(*text(title), Gtk::PACK_SHRINK);
  second = text("", true);
  lines->pack_start(*second, Gtk::PACK_SHRINK);
  row->pack_start(*lines, Gtk::PACK_EXPAND_WIDGET);
  return row;
}

// The labelled field of the form with its validation line under it.
Gtk::Box* field(const std::string& label, const std::string& hint, const std::string& initial,
                Gtk::Entry*& entry, Gtk::Label*& error) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  box->pack_start(*text(label), Gtk::PACK_SHRINK);
  entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_placeholder_text(hint);
  entry->set_text(initial);
  box->pack_start(*entry, Gtk::PACK_SHRINK);
  error = Gtk::make_managed<Gtk::Label>();
  error->set_xalign(0);
  // Keeps the `show_all` of the body from revealing an empty validation line; `setError` alone
  // shows and hides it.
  error->set_no_show_all(true);
  box->pack_start(*error, Gtk::PACK_SHRINK);
  return box;
}

// Shows the message in red, or hides the line when there is none. The label is null if its field
// was not built, as for the URL of a profile that is not remote.
void setError(Gtk::Label* label, const std::optional<std::string>& message) {
  if (!label) return;
  if (!message) {
    label->hide();
    return;
  }
  // The message is placed inside markup, so it is escaped first.
  label->set_markup("<span foreground='#d32f2f'>" + Glib::Markup::escape_text(*message) +
                    "</span>");
  label->show();
}

std::string dateText(const DateTime& t) {
  return utils::formatDateTime(std::chrono::system_clock::time_point(t.instant));
}

// True while any of the three operations runs; the busy layer is shown for exactly that time.
bool running(const ProfileDetailsState& s) {
  return s.save.loading() || s.update.loading() || s.deletion.loading();
}

}  // namespace

// The returned function holds the translations by reference, so they have to outlive it.
IntervalInput defaultIntervalInput(const core::localization::Translations& t) {
  return [&t](Gtk::Window* parent, const std::string& title, std::optional<int> initial,
              std::function<void(IntervalAnswer)> done) {
    settings::SettingsInputDialog::Options options;
    options.title = title;
    // Without a current interval the dialog opens with an empty field.
    options.initialText = initial ? std::to_string(*initial) : "";
    // The port check is used here only for its number range; the number entered is a count of
    // hours.
    options.validator = [](const std::string& text) { return utils::isPort(text); };
    options.digitsOnly = true;
    // The action itself does nothing: the dialog's outcome says that it was chosen, and the
    // continuation below turns that into a disable answer.
    options.customAction =
        std::pair<std::string, std::function<void()>>(t.general().state().disable(), [] {});
    settings::SettingsInputDialog::show(parent, t, std::move(options))
        .then([done](const std::optional<settings::InputOutcome>& outcome) {
          // If the dialog ends without an outcome, the answer keeps its default value and is still
          // passed on, so `done` runs in all three cases.
          IntervalAnswer answer;
          if (outcome && outcome->via == settings::InputOutcome::Via::customAction) {
            answer.kind = IntervalAnswer::Kind::disable;
          } else if (outcome) {
            // The validator let only 1 to 65535 through.
            answer = {IntervalAnswer::Kind::hours, std::stoi(outcome->text)};
          }
          done(answer);
        });
  };
}

ProfileDetailsPage::ProfileDetailsPage(tk::state::Container& container, std::string id,
                                       const core::localization::Translations& t, Services services)
    : container_(container), id_(std::move(id)), t_(t), services_(std::move(services)) {
  set_name("profile-details-page");
  // A caller may supply its own way of asking for the interval; otherwise the settings dialog is
  // used, so `askInterval` can call it without a check.
  if (!services_.intervalInput) services_.intervalInput = defaultIntervalInput(t_);
  buildBar();
  // A full-screen page in the app's page colour, like the app's other dialog pages.
  page_.get_style_context()->add_class("background");
  page_.get_style_context()->add_class("vex-page");
  page_.get_style_context()->add_class("vex-dialog-page");
  page_.pack_start(bar_, Gtk::PACK_SHRINK);
  body_.set_border_width(16);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(body_);
  page_.pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  add(page_);

  // Comes after the page has been added, as an overlay child is drawn above the main one.
  buildBusyLayer();
  page_.show_all();

  // Subscribing is the last step, so that `onState` finds the bar, the body and the busy layer in
  // place whenever it is called.
  const auto& provider = profileDetailsNotifierProvider(id_);
  subscription_ = container_.listen(
      provider,
      [this](const DetailsValue* previous, const DetailsValue& next) { onState(previous, next); },
      true);
}

// The bar: close (when the page can close), the title, Save and the menu of more actions.
void ProfileDetailsPage::buildBar() {
  bar_.set_border_width(6);
  // Without a close callback the page has no close button, and `closeLater` does nothing either.
  if (services_.close) {
    auto* close =
        core::widgets::iconButton("window-close-symbolic", g_dgettext("gtk30", "Close"),
                                  Gtk::ICON_SIZE_BUTTON, core::widgets::IconLabel::nameOnly);
    close->set_name("profile-details-close");
    close->signal_clicked().connect([this] {
      // Closing may destroy the page and with it the button whose click is being handled, so it
      // waits for idle. The callback is copied, and the call is dropped if the page has already
      // gone.
      Glib::signal_idle().connect_once([close = services_.close, alive = scope_.lifetime()] {
        if (!alive.expired()) close();
      });
    });
    bar_.pack_start(*close, Gtk::PACK_SHRINK);
  }
  auto* title = Gtk::make_managed<Gtk::Label>();
  title->set_markup("<b>" + Glib::Markup::escape_text(t_.profile().detailsPageTitle()) + "</b>");
  title->set_xalign(0);
  bar_.pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  save_.set_label(t_.profile().save().buttonText());
  save_.set_name("profile-save-button");
  save_.signal_clicked().connect([this] { notifier().save(); });
  bar_.pack_start(save_, Gtk::PACK_SHRINK);
  more_.set_image_from_icon_name("view-more-symbolic", Gtk::ICON_SIZE_BUTTON);
  more_.set_relief(Gtk::RELIEF_NONE);
  // The menu button stays hidden until `buildForm` has filled its menu, which happens only when an
  // existing profile is edited.
  more_.set_no_show_all(true);
  more_.set_popup(moreMenu_);
  bar_.pack_start(more_, Gtk::PACK_SHRINK);
}

// The busy layer dims the page and takes every pointer event while it is shown.
void ProfileDetailsPage::buildBusyLayer() {
  busy_.set_name("profile-busy-overlay");
  busy_.set_no_show_all(true);
  // Puts the event box's input window above its child, so the dimmed area and the progress bar do
  // not receive the events themselves.
  busy_.set_above_child(true);
  auto* dim = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto css = Gtk::CssProvider::create();
  css->load_from_data("box { background-color: rgba(0,0,0,0.3); }");
  // The provider is added to this one context, so the broad `box` selector does not dim any other
  // box.
  dim->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  auto* progress = Gtk::make_managed<Gtk::ProgressBar>();
  progress->set_valign(Gtk::ALIGN_CENTER);
  progress->set_vexpand(true);
  progress->pulse();
  dim->pack_start(*progress, Gtk::PACK_EXPAND_WIDGET);
  // The busy layer opts out of `show_all`, so its content has to be shown here; later only the
  // layer itself is switched on and off.
  dim->show_all();
  busy_.add(*dim);
  add_overlay(busy_);
}

// Closing the scope first makes waiting idle calls and open dialogs see that the page has gone.
// Cancelling the subscription then stops further calls to `onState`.
ProfileDetailsPage::~ProfileDetailsPage() {
  scope_.close();
  subscription_.cancel();
}

// Looked up by id on each call, so the page holds no reference to the notifier between calls.
ProfileDetailsNotifier& ProfileDetailsPage::notifier() {
  return container_.notifier(profileDetailsNotifierProvider(id_));
}

// Null while the page is not inside a window, because the toplevel is then not a `Gtk::Window`.
// Callers have to allow for that.
Gtk::Window* ProfileDetailsPage::window() { return dynamic_cast<Gtk::Window*>(get_toplevel()); }

// Handles each value from the provider: loading, failed, or a profile to show. On success the
// order is build, refresh, react, so the widgets already show the new state when a message
// appears.
void ProfileDetailsPage::onState(const DetailsValue* previous, const DetailsValue& next) {
  if (next.isLoading()) {
    // Nothing can be saved or chosen while there is no profile yet, so the whole bar goes.
    bar_.hide();
    return;
  }
  bar_.show();
  const ProfileDetailsResult* built = next.valueOrNull();
  if (built == nullptr || !*built) {
    // The profile could not be loaded (a failure), or loading it broke (a fault).
    const core::model::ErrorPresenter presenter(t_);
    // The two error levels differ: a value that is present but holds an error carries a profile
    // failure, while no value at all means the error lies in the async value itself.
    showLoadError(built != nullptr ? presenter.presentShortError(*built->error())
                                   : presenter.presentShortError(next.error()));
    return;
  }
  const ProfileDetailsState& s = **built;
  // The form is built from the first good state only. Later states do not rewrite the entries, so
  // the cursor and the text being typed are left alone.
  if (!built_) buildForm(s);
  refresh(s);
  const ProfileDetailsResult* before = previous ? previous->valueOrNull() : nullptr;
  // Outcomes need a good state before this one to compare with; the first state shown announces
  // nothing.
  if (before && *before) reactToOutcomes(&**before, s);
}

// Save and the menu act on a loaded profile, so both are hidden; a close button, if there is one,
// stays available.
void ProfileDetailsPage::showLoadError(const std::string& title) {
  save_.hide();
  more_.hide();
  for (Gtk::Widget* child : body_.get_children()) body_.remove(*child);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  body_.pack_start(*icon, Gtk::PACK_SHRINK);
  body_.pack_start(*text(title), Gtk::PACK_SHRINK);
  body_.show_all();
}

// Creates the widgets that suit this profile. The URL and interval exist only for a remote
// profile, and the last update, figures and editor only when editing. The members of parts not
// built stay null, which `refresh` tests.
void ProfileDetailsPage::buildForm(const ProfileDetailsState& s) {
  built_ = true;
  const auto& form = t_.profile().detailsForm();
  body_.pack_start(*field(form.nameLabel(), form.nameHint(), s.profile.name(), name_, nameError_),
                   Gtk::PACK_SHRINK);
  name_->set_name("profile-name-entry");
  // The patch names only the field that changed. `field` has already set the initial text before
  // this connection, so building the form does not count as an edit.
  name_->signal_changed().connect([this] { notifier().setField({.name = name_->get_text()}); });
  if (const auto* remote = s.profile.remote()) {
    body_.pack_start(*field(form.urlLabel(), form.urlHint(), remote->url, url_, urlError_),
                     Gtk::PACK_SHRINK);
    url_->set_name("profile-url-entry");
    url_->signal_changed().connect([this] { notifier().setField({.url = url_->get_text()}); });
    auto* intervalButton = Gtk::make_managed<Gtk::Button>();
    intervalButton->set_name("profile-interval-row");
    intervalButton->set_relief(Gtk::RELIEF_NONE);
    // `infoRow` hands its second line back through `intervalText_`, which `refresh` fills.
    intervalButton->add(*infoRow("view-refresh-symbolic", form.updateInterval(), intervalText_));
    intervalButton->signal_clicked().connect([this] { askInterval(); });
    body_.pack_start(*intervalButton, Gtk::PACK_SHRINK);
  }
  if (s.isEditing) {
    body_.pack_start(*infoRow("document-open-recent-symbolic", form.lastUpdate(), lastUpdate_),
                     Gtk::PACK_SHRINK);
    const auto* remote = s.profile.remote();
    if (remote && remote->subInfo) {
      figures_ = text("");
      figures_->get_style_context()->add_class("dim-label");
      body_.pack_start(*figures_, Gtk::PACK_SHRINK);
    }
    // The editor takes 0.9 of the window's height; it keeps its own document from here on.
    editor_ = Gtk::make_managed<JsonEditor>(s.configContent, [this](const Json& document) {
      // The document is written with an indent of 2 and non-ASCII characters left as they are. The
      // `replace` handler substitutes invalid UTF-8, where the default one would throw out of this
      // callback.
      notifier().setField(
          {.configContent = document.dump(2, ' ', false, Json::error_handler_t::replace)});
    });
    const Gtk::Window* w = window();
    // With a window 900 px high the editor asks for 810. At 300 the share would be 270, so the
    // minimum of 300 applies, and without a window the assumed 720 gives 648.
    const int height = w ? w->get_height() : 720;
    editor_->set_size_request(-1, std::max(300, static_cast<int>(height * 0.9)));
    body_.pack_start(*editor_, Gtk::PACK_SHRINK);

    for (Gtk::Widget* child : moreMenu_.get_children()) moreMenu_.remove(*child);
    if (s.profile.isRemote()) {
      auto* update = Gtk::make_managed<Gtk::MenuItem>(t_.profile().update().buttonTxt());
      update->signal_activate().connect([this] { notifier().updateProfile(); });
      moreMenu_.append(*update);
    }
    auto* del = Gtk::make_managed<Gtk::MenuItem>(t_.profile().delete_().buttonTxt());
    del->signal_activate().connect([this] {
      common::showConfirmationDialog(
          window(), t_.profile().delete_().buttonTxt(), t_.profile().delete_().confirmationMsg(),
          std::string("edit-delete-symbolic"), [this, alive = scope_.lifetime()](bool ok) {
            // The user may answer after the page has closed, so the lifetime is checked before the
            // notifier is reached through `this`.
            if (ok && !alive.expired()) notifier().deleteProfile();
          });
    });
    moreMenu_.append(*del);
    moreMenu_.show_all();
    // The `show_all` calls skip this button, so it has to be shown by itself.
    more_.show();
  }
  body_.show_all();
}

// Updates what changes after the form is built: validation lines, interval, last update, figures
// and the busy layer. The entries and the editor are not touched.
void ProfileDetailsPage::refresh(const ProfileDetailsState& s) {
  const auto& form = t_.profile().detailsForm();
  // The form checks its fields on every change once a save was tried, and never before.
  if (s.showErrorMessages) {
    // An empty name shows the message, and the next state with a name passes no message, which
    // hides the line again.
    setError(nameError_,
             s.profile.name().empty() ? std::optional(form.emptyNameMsg()) : std::nullopt);
    if (const auto* remote = s.profile.remote()) {
      setError(urlError_,
               utils::isUrl(remote->url) ? std::nullopt : std::optional(form.invalidUrlMsg()));
    }
  }
  // A remote profile without options has no update interval and reads as disabled.
  if (const auto* remote = s.profile.remote(); remote && intervalText_) {
    intervalText_->set_text(remote->options ? intervalInWords(remote->options->updateInterval)
                                            : t_.general().toggle().disabled());
  }
  if (lastUpdate_) lastUpdate_->set_text(dateText(s.profile.lastUpdate()));
  // The label was created for a profile with subscription figures; the current state is checked
  // again, since it may no longer carry them.
  if (const auto* remote = s.profile.remote(); figures_ && remote && remote->subInfo) {
    const auto& sub = t_.profile().subscription();
    const SubscriptionInfo& info = *remote->subInfo;
    figures_->set_text("↑ " + utils::size(info.upload) + "     ↓ " + utils::size(info.download) +
                       "     Σ " + utils::size(info.total) + "\n⏱ " + dateText(info.expire));
    figures_->set_tooltip_text(sub.upload() + ", " + sub.download() + ", " + sub.total() + ", " +
                               sub.expireDate());
  }
  busy_.set_visible(running(s));
}

void ProfileDetailsPage::showError(const ProfileFailurePtr& failure) {
  auto pair = core::model::ErrorPresenter(t_).errorToPair(*failure);
  CustomAlertDialog(pair.type, pair.message.value_or("")).show();
}

// Announces an operation only when its status differs between two states in a row. A state that
// changes only a form field leaves all three equal, so an earlier success or failure is not shown
// again.
void ProfileDetailsPage::reactToOutcomes(const ProfileDetailsState* before,
                                         const ProfileDetailsState& now) {
  // This runs inside the notification of a state change, and closing may destroy the page, so
  // closing waits for idle.
  auto closeLater = [this] {
    Glib::signal_idle().connect_once([close = services_.close, alive = scope_.lifetime()] {
      if (!alive.expired() && close) close();
    });
  };
  if (before->save != now.save) {
    if (now.save.status == OperationStatus::done) {
      CustomToast::success(t_.profile().save().successMsg()).show();
      closeLater();
    } else if (now.save.status == OperationStatus::failed) {
      // The same save serves new and existing profiles; only the wording of the failure differs.
      const std::string action =
          now.isEditing ? t_.profile().save().failureMsg() : t_.profile().add().failureMsg();
      auto pair = core::model::ErrorPresenter(t_).presentError(*now.save.failure, action);
      CustomAlertDialog(pair.type, pair.message.value_or("")).show();
    }
  }
  // An update leaves the page open, whereas a finished save or deletion closes it.
  if (before->update != now.update) {
    if (now.update.status == OperationStatus::done) {
      CustomToast::success(t_.profile().update().successMsg()).show();
    } else if (now.update.status == OperationStatus::failed) {
      showError(now.update.failure);
    }
  }
  if (before->deletion != now.deletion) {
    if (now.deletion.status == OperationStatus::done) {
      CustomToast::success(t_.profile().delete_().successMsg()).show();
      closeLater();
    } else if (now.deletion.status == OperationStatus::failed) {
      // A failed deletion is reported in a toast, while the failures of save and update open a
      // dialog.
      CustomToast::error(core::model::ErrorPresenter(t_).presentShortError(*now.deletion.failure))
          .show();
    }
  }
}

void ProfileDetailsPage::askInterval() {
  // Reads the state at the moment of the click, since the interval may have changed after the row
  // was built. Without a loaded remote profile there is nothing to ask.
  const auto* built = container_.read(profileDetailsNotifierProvider(id_)).valueOrNull();
  const ProfileDetailsState* s = built != nullptr && *built ? &**built : nullptr;
  if (!s || !s->profile.remote()) return;
  std::optional<int> initial;
  if (const auto& options = s->profile.remote()->options) {
    // Whole hours only: the cast drops the rest, so 90 minutes would be offered as 1.
    initial = static_cast<int>(
        std::chrono::duration_cast<std::chrono::hours>(options->updateInterval).count());
  }
  services_.intervalInput(
      window(), t_.profile().detailsForm().updateIntervalDialogTitle(), initial,
      [this, alive = scope_.lifetime()](IntervalAnswer answer) {
        if (alive.expired()) return;
        if (answer.kind == IntervalAnswer::Kind::hours) {
          // An answer of neither kind, such as a cancelled dialog, sends no patch and leaves the
          // interval as it is.
          notifier().setField({.updateInterval = std::optional<int>(answer.hours)});
        } else if (answer.kind == IntervalAnswer::Kind::disable) {
          // The field is an optional inside an optional: the outer one says that the interval is
          // being changed, the inner one holds the hours. `in_place` sets the outer and leaves the
          // inner empty, meaning disabled; a plain `nullopt` would leave the outer empty and look
          // like no change.
          notifier().setField(
              {.updateInterval = std::optional<std::optional<int>>(std::in_place, std::nullopt)});
        }
      });
}

}  // namespace app::features::profile::details
