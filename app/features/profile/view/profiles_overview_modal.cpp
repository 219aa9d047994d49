/*
 * Shows the profiles as cards, with account, sort and update buttons below them. The list comes
 * from a container subscription, and each new state makes `render` throw away the cards and menus
 * and build them again; handlers therefore keep copies of the profile or its id. Card actions go
 * to the notifier or to the service callbacks. Their futures may finish after the modal is gone,
 * so the completions hold the scope's lifetime token and return if it has expired. `selecting_`
 * and `exporting_` turn away a second request while the first one runs.
 */
#include "app/features/profile/view/profiles_overview_modal.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include "app/core/notification/user_messages.h"
#include "app/core/router/routes.h"
#include "app/core/widgets/dialog_lifetime.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/common/view/confirmation_dialog.h"
#include "app/features/common/view/qr_code_dialog.h"
#include "app/features/profile/model/profiles_overview_model.h"
#include "app/utils/link_parser.h"

namespace app::features::profile::overview {
namespace {

using core::notification::AlertType;
using core::notification::CustomAlertDialog;
using core::notification::CustomToast;
using List = ProfileResult<std::vector<ProfileEntity>>;

// Every card has the 1px border, transparent until it is active, so highlighting changes the
// colour and shadow but not the card's size.
const char kCss[] = R"(
frame.vex-profile-card { border-radius: 16px; border: 1px solid transparent;
                         box-shadow: 0 1px 4px alpha(black, 0.25); }
frame.vex-profile-card.active { border-color: @borders; box-shadow: 0 4px 12px alpha(black, 0.35); }
)";

// Escapes before adding the span, because the result is set as Pango markup: a text such as "1 &
// 2" becomes "1 &amp; 2", where a bare ampersand would make the markup invalid.
std::string markupColoured(const std::string& text, bool error) {
  const std::string escaped = Glib::Markup::escape_text(text);
  return error ? "<span foreground='#d32f2f'>" + escaped + "</span>" : escaped;
}

Gtk::Button* filledButton(const char* icon, const std::string& label, const char* name) {
  auto* b = Gtk::make_managed<Gtk::Button>(label);
  b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  // Without this the desktop's button-images setting decides whether the icon appears beside the
  // label.
  b->set_always_show_image(true);
  b->get_style_context()->add_class("suggested-action");
  b->set_name(name);
  return b;
}

Gtk::MenuItem* menuItem(const std::string& label, std::function<void()> action) {
  auto* item = Gtk::make_managed<Gtk::MenuItem>(label);
  if (action)
    item->signal_activate().connect([action] { Glib::signal_idle().connect_once(action); });
  return item;
}

}  // namespace

ProfilesOverviewModal::ProfilesOverviewModal(const core::localization::Translations& t,
                                             ProfilePagesServices services,
                                             PageNavigation navigation)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      t_(t),
      services_(std::move(services)),
      navigation_(std::move(navigation)) {
  set_name("profiles-overview-modal");
  cards_.set_margin_top(12);
  pack_start(cards_, Gtk::PACK_SHRINK);
  auto* space = Gtk::make_managed<Gtk::Box>();
  space->set_size_request(-1, 48);
  pack_start(*space, Gtk::PACK_SHRINK);

  buildButtons();
  pack_start(buttons_, Gtk::PACK_SHRINK);

  // Each state of the list provider goes straight to `render`. The handle is kept in `list_`,
  // since the callback uses `this` and has to be cancelled with the modal.
  list_ = services_.container->listen(
      profilesOverviewListProvider,
      [this](const tk::state::AsyncValue<List>*, const tk::state::AsyncValue<List>& next) {
        render(next);
      },
      true);
  show_all();
}

ProfilesOverviewModal::~ProfilesOverviewModal() {
  // Closing the scope expires the lifetime tokens, so futures still running will not touch the
  // modal. The subscriptions are cancelled next, because their callbacks use `this` without such a
  // token.
  scope_.close();
  list_.cancel();
  accountChanges_.cancel();
  updates_.cancel();
}

// Changes the one account button between its two forms. The widget name changes too, so code that
// looks the button up by name must use the name for the current state. `account_` must already
// exist.
void ProfilesOverviewModal::showAccount(bool signedIn) {
  account_->set_label(signedIn ? t_.client().logoutButton() : t_.client().loginButton());
  account_->set_image_from_icon_name(signedIn ? "system-log-out-symbolic" : "system-users-symbolic",
                                     Gtk::ICON_SIZE_BUTTON);
  account_->set_name(signedIn ? "profiles-logout" : "profiles-login");
}

ProfilesOverviewNotifier& ProfilesOverviewModal::notifier() {
  return services_.container->notifier(profilesOverviewNotifierProvider);
}

// Rebuilds the whole area from one state: a spinner while loading, a card per profile, or an
// error. An empty list leaves the area blank.
void ProfilesOverviewModal::render(const tk::state::AsyncValue<List>& list) {
  for (Gtk::Widget* child : cards_.get_children()) {
    // The direct children are created with plain `new`, not as managed widgets, so taking them out
    // of the box does not free them and they are deleted here. Anything added to `cards_` must
    // follow the same rule.
    cards_.remove(*child);
    delete child;
  }
  // Cleared after the cards, whose menu buttons use these menus as popups.
  menus_.clear();
  const core::model::ErrorPresenter presenter(t_);
  list.when(
      [&] {
        auto* spinner = new Gtk::Spinner();
        spinner->start();
        cards_.pack_start(*spinner, Gtk::PACK_SHRINK);
      },
      [&](const List& profiles) {
        // Failure comes in two forms: a repository failure is the value of a finished load, while
        // an exception puts the async state itself into error. Both end in the same error box.
        if (!profiles) {
          showListError(presenter.presentShortError(*profiles.error()));
          return;
        }
        for (const ProfileEntity& p : *profiles) cards_.pack_start(*tile(p), Gtk::PACK_SHRINK);
      },
      [&](std::exception_ptr error) { showListError(presenter.presentShortError(error)); });
  cards_.show_all();
}

// Under the list: Login or Logout, Sort and Update Subscriptions.
void ProfilesOverviewModal::buildButtons() {
  buttons_.set_halign(Gtk::ALIGN_CENTER);
  buttons_.set_margin_top(8);
  buttons_.set_margin_bottom(8);
  account_ = filledButton("system-users-symbolic", t_.client().loginButton(), "profiles-login");
  account_->signal_clicked().connect([this] {
    // The session is asked again at the click instead of trusting the label. With no account
    // service the user counts as signed out, and the click goes to the login page if `push` is
    // set.
    if (services_.account && services_.account->accountSignedIn()) {
      services_.account->signOutAccount();
    } else if (navigation_.push) {
      navigation_.push(core::router::ClientLoginRoute().location());
    }
  });
  // Sets the first look by hand; later changes arrive through the subscription below, if there is
  // an account service.
  showAccount(services_.account && services_.account->accountSignedIn());
  if (services_.account) {
    accountChanges_ =
        services_.account->listenAccountSignedIn([this](bool signedIn) { showAccount(signedIn); });
  }
  buttons_.pack_start(*account_, Gtk::PACK_SHRINK);
  auto* sort = filledButton("view-sort-descending-symbolic", t_.general().sort(), "profiles-sort");
  sort->signal_clicked().connect([this] { openSortDialog(); });
  buttons_.pack_start(*sort, Gtk::PACK_SHRINK);
  auto* update = filledButton("view-refresh-symbolic", t_.profile().update().updateSubscriptions(),
                              "profiles-update-all");
  update->signal_clicked().connect([this] {
    if (services_.backgroundUpdates) services_.backgroundUpdates->trigger();
  });
  // A background update that failed is told once per change of the worker's outcome.
  if (services_.backgroundUpdates) {
    updates_ = services_.backgroundUpdates->changes().listen(
        [this, last = std::optional<ProfileUpdateOutcome>()](
            const ForegroundProfilesUpdateNotifier::State& s) mutable {
          const auto* value = s.valueOrNull();
          // States without a value or without an outcome are skipped and leave `last` alone, so
          // loading between two equal failures does not repeat the toast. Successes are remembered
          // as well: failure A, success B, failure A gives two toasts.
          if (!value || !*value || *value == last) return;
          last = *value;
          if (!last->success) {
            CustomToast::error(t_.profile().update().namedFailureMsg(last->name)).show();
          }
        });
  }
  buttons_.pack_start(*update, Gtk::PACK_SHRINK);
}

// The outer box is made with `new` because `render` deletes the direct children of `cards_`; the
// managed icon and label go with it.
void ProfilesOverviewModal::showListError(const std::string& title) {
  auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  box->pack_start(*Gtk::make_managed<Gtk::Label>(title), Gtk::PACK_SHRINK);
  cards_.pack_start(*box, Gtk::PACK_SHRINK);
}

// Builds one card: the menu button on the left, and beside it a large button that selects the
// profile. The caller gets an unmanaged widget, which the next `render` deletes.
Gtk::Widget* ProfilesOverviewModal::tile(const ProfileEntity& profile) {
  auto* card = new Gtk::Frame();
  card->set_name("profile-tile");
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kCss);
  card->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  card->get_style_context()->add_class("vex-profile-card");
  // The look is worked out against the clock at this moment, so any text that depends on the time
  // stays as drawn until the next `render`.
  const ProfileTile look = profileTile(profile, std::chrono::system_clock::now(), t_);
  if (look.highlighted) card->get_style_context()->add_class("active");
  card->set_margin_start(12);
  card->set_margin_end(12);
  card->set_margin_bottom(12);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  card->add(*row);

  // The actions menu button, first in the accessibility order.
  auto* more = Gtk::make_managed<Gtk::MenuButton>();
  more->set_name("profile-action-button");
  more->set_image_from_icon_name("view-more-symbolic", Gtk::ICON_SIZE_BUTTON);
  more->set_relief(Gtk::RELIEF_NONE);
  more->set_tooltip_text("Show menu");
  more->get_accessible()->set_name(t_.general().showMore());
  more->set_size_request(48, -1);
  // The menus belong to `menus_`, not to the card. The vector holds pointers, so its growth does
  // not move a menu that a button already refers to.
  menus_.push_back(menuOf(profile));
  more->set_popup(*menus_.back());
  row->pack_start(*more, Gtk::PACK_SHRINK);
  row->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL), Gtk::PACK_SHRINK);

  auto* select = Gtk::make_managed<Gtk::Button>();
  select->set_relief(Gtk::RELIEF_NONE);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  content->set_margin_start(12);
  content->set_margin_end(12);
  content->set_margin_top(4);
  content->set_margin_bottom(4);
  auto* name = Gtk::make_managed<Gtk::Label>();
  // The name is arbitrary text placed inside markup, so "My <Sub> & Co" has to be escaped to "My
  // &lt;Sub&gt; &amp; Co" to show as written.
  name->set_markup("<span size='large'>" + Glib::Markup::escape_text(profile.name()) + "</span>");
  name->set_xalign(0);
  // The limit of two lines takes effect only together with the wrapping and ellipsis set below.
  name->set_lines(2);
  name->set_line_wrap(true);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  content->pack_start(*name, Gtk::PACK_SHRINK);
  select->get_accessible()->set_name(look.selectLabel);
  if (look.subscription)
    content->pack_start(*subscriptionLine(*look.subscription), Gtk::PACK_SHRINK);
  select->add(*content);
  // A card that cannot be selected keeps its button but gets no handler, so a click on it does
  // nothing.
  if (look.selectable) {
    select->signal_clicked().connect([this, id = profile.id()] { selectProfile(id); });
  }
  row->pack_start(*select, Gtk::PACK_EXPAND_WIDGET);
  return card;
}

// Draws the traffic bar with the used and remaining figures below it. The result is managed, so
// the card it is packed into frees it.
Gtk::Widget* ProfilesOverviewModal::subscriptionLine(const SubscriptionLine& subscription) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  Gtk::Widget* bar = services_.remainingTrafficIndicator
                         ? services_.remainingTrafficIndicator(subscription.usedShare)
                         : nullptr;
  // Reached when no indicator is plugged in and also when the plugged one returns null. A level
  // bar runs from 0 to 1 by default, so a share of 0.25 fills a quarter of it.
  if (!bar) {
    auto* level = Gtk::make_managed<Gtk::LevelBar>();
    level->set_value(subscription.usedShare);
    bar = level;
  }
  box->pack_start(*bar, Gtk::PACK_SHRINK);
  const SubscriptionTexts& texts = subscription.texts;
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  auto* used = Gtk::make_managed<Gtk::Label>(texts.used);
  used->get_accessible()->set_name(texts.usedLabel);
  used->set_ellipsize(Pango::ELLIPSIZE_END);
  line->pack_start(*used, Gtk::PACK_SHRINK);
  auto* remaining = Gtk::make_managed<Gtk::Label>();
  remaining->set_markup(markupColoured(texts.remaining, texts.remainingIsError));
  remaining->set_ellipsize(Pango::ELLIPSIZE_END);
  line->pack_end(*remaining, Gtk::PACK_SHRINK);
  box->pack_start(*line, Gtk::PACK_SHRINK);
  return box;
}

// Makes the profile active and closes the sheet on success; a failure leaves it open with a toast.
// Clicks on any card are ignored until the answer arrives.
void ProfilesOverviewModal::selectProfile(const std::string& id) {
  if (selecting_) return;
  selecting_ = true;
  notifier().selectActiveProfile(id).then([this, alive = scope_.lifetime()](
                                              const ProfileResult<tk::Unit>& done) {
    // Checked before any member is used, since the modal may have been destroyed while the request
    // ran.
    if (alive.expired()) return;
    selecting_ = false;
    if (!done) {
      CustomToast::error(core::model::ErrorPresenter(t_).presentShortError(*done.error())).show();
    } else if (navigation_.close) {
      // Closing can end the modal, so it stays the last step, after `selecting_` has been reset.
      navigation_.close();
    }
  });
}

// Turns the entries that `menuEntries` gives for this profile into menu items, in the same order.
// The handlers copy the profile, so they act on it as it was when the card was drawn.
std::unique_ptr<Gtk::Menu> ProfilesOverviewModal::menuOf(const ProfileEntity& profile) {
  auto menu = std::make_unique<Gtk::Menu>();
  Gtk::Menu* shareMenu = nullptr;
  auto shareEntry = [&]() -> Gtk::Menu* {
    // The share submenu is created by the first share entry and reused by the others, so a profile
    // without one gets no empty submenu. Entries update, shareLink, shareQr, edit give three
    // top-level items, the second holding two.
    if (!shareMenu) {
      auto* share = Gtk::make_managed<Gtk::MenuItem>(t_.profile().share().buttonText());
      shareMenu = Gtk::make_managed<Gtk::Menu>();
      share->set_submenu(*shareMenu);
      menu->append(*share);
    }
    return shareMenu;
  };
  const auto& texts = t_.profile();
  for (MenuEntry entry : menuEntries(profile)) {
    switch (entry) {
      case MenuEntry::update:
        menu->append(
            *menuItem(texts.update().buttonTxt(), [this, profile] { updateProfile(profile); }));
        break;
      case MenuEntry::shareLink:
        shareEntry()->append(*menuItem(texts.share().exportSubLinkToClipboard(),
                                       [this, profile] { share(profile, false); }));
        break;
      case MenuEntry::shareQr:
        shareEntry()->append(
            *menuItem(texts.share().subLinkQrCode(), [this, profile] { share(profile, true); }));
        break;
      case MenuEntry::exportConfig:
        shareEntry()->append(*menuItem(texts.share().exportConfigToClipboard(),
                                       [this, profile] { exportConfig(profile); }));
        break;
      case MenuEntry::edit:
        menu->append(*menuItem(texts.edit().buttonTxt(), [this, id = profile.id()] {
          if (navigation_.push) navigation_.push(core::router::ProfileDetailsRoute(id).location());
        }));
        break;
      case MenuEntry::remove:
        menu->append(
            *menuItem(texts.delete_().buttonTxt(), [this, profile] { confirmDelete(profile); }));
        break;
    }
  }
  menu->show_all();
  return menu;
}

// Does nothing for a profile that is not remote, or while its update is already running. The
// running check is skipped if `updating` is not set.
void ProfilesOverviewModal::updateProfile(const ProfileEntity& profile) {
  const auto* remote = profile.remote();
  if (!remote || !services_.updateProfile) return;
  if (services_.updating && services_.updating(profile.id())) return;
  services_.updateProfile(*remote);
}

void ProfilesOverviewModal::exportConfig(const ProfileEntity& profile) {
  if (exporting_) return;
  exporting_ = true;
  using Done = tk::Future<ProfileResult<tk::Unit>>;
  // `onComplete` hands over the future itself, so an error in it can be examined here along with
  // the value.
  notifier().exportConfigToClipboard(profile).onComplete(
      [this, alive = scope_.lifetime()](const Done& done) {
        if (alive.expired()) return;
        // Reset before the outcome is looked at, so another export can be started after a failure
        // too.
        exporting_ = false;
        const core::model::ErrorPresenter present(t_);
        // A refused clipboard fails the future; the repository's failure is its value.
        if (done.hasError()) {
          CustomToast::error(present.presentShortError(done.error())).show();
        } else if (const auto& r = done.value(); !r) {
          CustomToast::error(present.presentShortError(*r.error())).show();
        } else {
          CustomToast::success(t_.profile().share().exportConfigToClipboardSuccess()).show();
        }
      });
}

// Only a remote profile has a URL to share; for others, or when no link can be made, this returns
// without a message. The link carries the profile's name along with the URL.
void ProfilesOverviewModal::share(const ProfileEntity& profile, bool qr) {
  const auto* remote = profile.remote();
  if (!remote) return;
  const std::string link = utils::LinkParser::generateSubShareLink(remote->url, profile.name());
  if (link.empty()) return;
  if (qr) {
    common::QrCodeDialog(link, profile.name(), common::kQrCodeWidth).show(window(), [] {});
    return;
  }
  auto clipboard = services_.container->read(profileClipboardProvider);
  clipboard(link).onComplete([this, alive = scope_.lifetime()](const tk::Future<void>&) {
    if (!alive.expired())
      CustomToast(t_.profile().share().exportToClipboardSuccess(), AlertType::info).show();
  });
}

void ProfilesOverviewModal::confirmDelete(const ProfileEntity& profile) {
  if (deleting_) return;
  common::showConfirmationDialog(
      window(), t_.profile().delete_().buttonTxt(), t_.profile().delete_().confirmationMsg(),
      std::string("edit-delete-symbolic"), [this, profile, alive = scope_.lifetime()](bool ok) {
        if (!ok || alive.expired()) return;
        // Set only after the user has agreed, so a declined dialog leaves deletion available.
        deleting_ = true;
        notifier().deleteProfile(profile).then([this, alive](const ProfileResult<tk::Unit>& done) {
          // A second check is needed: the modal was alive when the dialog was answered, but may
          // have gone while the deletion ran.
          if (alive.expired()) return;
          deleting_ = false;
          if (!done) {
            CustomAlertDialog::fromErr(core::model::ErrorPresenter(t_).errorToPair(*done.error()))
                .show();
          }
        });
      });
}

// Builds one row of the sort dialog. The arrow, if the row has one, runs the same handler as the
// text, so both presses mean the same. The row is unmanaged and is deleted when the dialog
// refills.
Gtk::Widget* ProfilesOverviewModal::sortRow(const SortRow& look, std::function<void()> pressed) {
  auto* row = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* choose = Gtk::make_managed<Gtk::Button>();
  choose->set_relief(Gtk::RELIEF_NONE);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  inner->pack_start(*core::widgets::iconImage(look.icon), Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Label>();
  const std::string text = Glib::Markup::escape_text(look.text);
  label->set_markup(look.chosen ? "<b>" + text + "</b>" : text);
  inner->pack_start(*label, Gtk::PACK_SHRINK);
  choose->add(*inner);
  // Connected as a copy, because the arrow below may still need `pressed` and takes it by move.
  choose->signal_clicked().connect(pressed);
  row->pack_start(*choose, Gtk::PACK_EXPAND_WIDGET);
  if (look.arrow) {
    auto* arrow = Gtk::make_managed<Gtk::Button>();
    arrow->set_image_from_icon_name(look.arrow->icon, Gtk::ICON_SIZE_BUTTON);
    arrow->get_accessible()->set_name(look.arrow->label);
    arrow->signal_clicked().connect(std::move(pressed));
    row->pack_start(*arrow, Gtk::PACK_SHRINK);
  }
  return row;
}

// Opens a modal dialog that stays open while the user tries sort orders, redrawing its rows after
// each press.
Gtk::Dialog* ProfilesOverviewModal::openSortDialog() {
  auto* dialog = new Gtk::Dialog(t_.general().sortBy(), true);
  dialog->set_name("profiles-sort-dialog");
  if (auto* w = window()) dialog->set_transient_for(*w);
  auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  rows->set_border_width(12);
  dialog->get_content_area()->pack_start(*rows, Gtk::PACK_EXPAND_WIDGET);
  auto* container = services_.container;
  // The refill function is held through a shared pointer, so that the handlers of the rows it
  // creates can call it again.
  auto fill = std::make_shared<std::function<void()>>();
  *fill = [this, rows, container, fill] {
    for (Gtk::Widget* child : rows->get_children()) rows->remove(*child), delete child;
    const ProfilesSortChoice current = container->read(profilesOverviewSortNotifierProvider);
    for (const SortRow& look : sortRows(current, t_)) {
      rows->pack_start(*sortRow(look,
                                [container, fill, key = look.key] {
                                  auto& sort =
                                      container->notifier(profilesOverviewSortNotifierProvider);
                                  // Read at the press and not when the row was drawn, so the
                                  // choice between turning the direction and changing the key
                                  // rests on the current sort.
                                  const ProfilesSortChoice now =
                                      container->read(profilesOverviewSortNotifierProvider);
                                  if (sortPress(now, key) == SortPress::toggleMode) {
                                    sort.toggleMode();
                                  } else {
                                    sort.changeSort(key);
                                  }
                                  // Refilling deletes the button whose click is being handled, so
                                  // it waits until the main loop is idle.
                                  Glib::signal_idle().connect_once([fill] { (*fill)(); });
                                }),
                       Gtk::PACK_SHRINK);
    }
    rows->show_all();
  };
  (*fill)();
  // The function captures the pointer that holds it and would keep itself alive for ever; emptying
  // it on the response breaks that cycle.
  core::widgets::deleteOnResponse(dialog, [fill](int) { *fill = nullptr; });
  dialog->show_all();
  return dialog;
}

}  // namespace app::features::profile::overview
