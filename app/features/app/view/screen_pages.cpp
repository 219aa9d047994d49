/*
 * Turns one page of the router's stack into a widget. buildPage looks up the route's screen and
 * title, then offers the screen to the feature builders in turn and keeps the first widget it
 * gets; a null pointer means the builder does not handle that screen or lacks its services. When
 * none answers, the route's page kind chooses a shell, dialog or sheet around a placeholder, and a
 * page with no known route becomes an error page. Callbacks hold the router by raw pointer, and
 * the quick-settings sheet also holds the options container and the translations by address, so
 * these must outlive the widgets.
 */
#include "app/features/app/view/screen_pages.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "app/core/navigation/nested_app_bar.h"
#include "app/core/notification/message_board.h"
#include "app/core/notification/user_messages.h"
#include "app/core/router/bottom_sheet_page.h"
#include "app/core/router/routes.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/auth/view/client_account_page.h"
#include "app/features/auth/view/client_login_page.h"
#include "app/features/config_option/view/config_options_page.h"
#include "app/features/config_option/view/quick_settings_modal.h"
#include "app/features/product/view/product_store_page.h"
#include "app/features/proxy/view/proxies_overview_page.h"

namespace app::features::app {
namespace {

using core::router::PageKind;
using core::router::RoutePage;
using core::router::Screen;

// The label is managed, so the container it is packed into owns it. The text is escaped because
// set_markup parses its argument: a bare ampersand or angle bracket in a title would make the
// markup invalid and the label would not show it.
Gtk::Label* heading(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup("<span size='x-large' weight='bold'>" + Glib::Markup::escape_text(text) +
                    "</span>");
  // Wrapping lets a long text, such as an unknown location on the error page, break instead of
  // widening the page. The justification then matters, as it applies to the lines of a wrapped
  // label.
  label->set_line_wrap(true);
  label->set_justify(Gtk::JUSTIFY_CENTER);
  return label;
}

// The page's own content: the screen's name, centred.
Gtk::Box* placeholderContent(const std::string& title) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  box->set_name("placeholder-page");
  box->set_border_width(24);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_CENTER);
  // The box claims the spare height so that the centre alignment has room to work in. sheetPage
  // turns this off again.
  box->set_vexpand(true);
  box->pack_start(*heading(title), Gtk::PACK_SHRINK);
  return box;
}

// A button whose action runs after the click (it may replace the page the button is on).
Gtk::Button* deferredButton(const std::string& label, const char* name,
                            std::function<void()> action) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  button->set_name(name);
  button->set_halign(Gtk::ALIGN_CENTER);
  // The click handler just queues the action on the idle signal, so the button is not destroyed
  // while its own click is still being emitted. track_obj ties the queued call to the button: if
  // the button goes away before the idle turn, the action is dropped.
  button->signal_clicked().connect(
      [button, action] { Glib::signal_idle().connect_once(sigc::track_obj(action, *button)); });
  return button;
}

// A shell page with its app bar over the page's own content (a placeholder when none is given).
std::unique_ptr<Gtk::Widget> shellPage(const std::string& title, bool home,
                                       const core::navigation::PageContext& context,
                                       Gtk::Widget* body = nullptr,
                                       std::vector<Gtk::Widget*> actions = {}) {
  // The caller owns the outer box through the returned pointer; the widgets packed into it are
  // managed and go with it. A body passed in must therefore be a managed widget too.
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  page->set_name("shell-page");
  page->get_style_context()->add_class("vex-page");
  core::navigation::NestedAppBarOptions bar;
  bar.title = title;
  // Home centres its title and balances the drawer button.
  if (home) {
    bar.centerTitle = true;
    bar.reserveLeadingSpace = true;
  }
  bar.actions = std::move(actions);
  page->pack_start(*Gtk::make_managed<core::navigation::NestedAppBar>(context, std::move(bar)),
                   Gtk::PACK_SHRINK);
  // Without a body the placeholder goes into a scroller that moves vertically. Horizontal
  // scrolling is off, so the heading has to wrap to the page's width.
  if (body == nullptr) {
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->add(*placeholderContent(title));
    body = scroll;
  }
  page->pack_start(*body, Gtk::PACK_EXPAND_WIDGET);
  // GTK 3 widgets start hidden. This shows the whole tree, including the body and the bar's
  // buttons, so a part that must stay hidden has to opt out of show_all.
  page->show_all();
  return page;
}

// Builds a header with an optional close button and the title, then gives the content the
// remaining height. The content must be a managed widget, since the page takes it over.
std::unique_ptr<Gtk::Widget> dialogPage(const std::string& title, Gtk::Box* content,
                                        const core::navigation::PageContext& context) {
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  page->set_name("dialog-page");
  page->get_style_context()->add_class("background");
  page->get_style_context()->add_class("vex-page");
  page->get_style_context()->add_class("vex-dialog-page");
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  // The width is left to the layout and the height is at least 56. The size request includes the
  // border, so the border of 4 on both sides leaves 48 for the row at that minimum.
  header->set_size_request(-1, 56);
  header->set_border_width(4);
  // Both conditions are needed: a page at the bottom of the stack has nothing to pop to, and
  // without a router there is nothing to call.
  if (context.canGoBack && context.router != nullptr) {
    // The button's text comes from GTK's own message catalogue, so it follows GTK's translations
    // and not the app's; gettext hands back the English word when there is none.
    auto* close =
        core::widgets::iconButton("window-close-symbolic", g_dgettext("gtk30", "Close"),
                                  Gtk::ICON_SIZE_BUTTON, core::widgets::IconLabel::nameOnly);
    close->set_name("dialog-close-button");
    // Popping removes the page that holds this button, so it waits for an idle turn and is tied to
    // the button, as in deferredButton.
    close->signal_clicked().connect([close, router = context.router] {
      Glib::signal_idle().connect_once(sigc::track_obj([router] { router->pop(); }, *close));
    });
    header->pack_start(*close, Gtk::PACK_SHRINK);
  }
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup("<b>" + Glib::Markup::escape_text(title) + "</b>");
  // The label takes all the spare width of the header, and this keeps its text at the start
  // instead of the centre.
  label->set_xalign(0);
  header->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  page->pack_start(*header, Gtk::PACK_SHRINK);
  page->pack_start(*content, Gtk::PACK_EXPAND_WIDGET);
  page->show_all();
  return page;
}

std::unique_ptr<Gtk::Widget> sheetPage(const std::string& title, bool fixed,
                                       const core::navigation::PageContext& context) {
  core::router::BottomSheetPage sheet;
  sheet.fixed = fixed;
  // The title is captured by value, so the builder does not depend on how long the caller's string
  // lives. The scrolled window it is handed goes unused, as the placeholder needs no link to the
  // scroller.
  sheet.builder = [title](Gtk::ScrolledWindow*) -> Gtk::Widget* {
    Gtk::Box* content = placeholderContent(title);
    // In a sheet the content should ask for its natural height, not claim the spare space as it
    // does on a full page.
    content->set_vexpand(false);
    return content;
  };
  // The sheet does not know the router; closing it means popping its route, and without a router
  // the callback does nothing.
  auto widget = std::make_unique<core::router::BottomSheet>(sheet, [router = context.router] {
    if (router != nullptr) router->pop();
  });
  return widget;
}

std::unique_ptr<Gtk::Widget> errorPage(const tk::router::RouterState& state,
                                       const core::navigation::PageContext& context,
                                       const Translations& t) {
  // The router's own error text wins; without one the location is shown, so a page for /nowhere
  // with no error text reads /nowhere.
  auto* content = placeholderContent(state.error.value_or(state.location));
  if (context.router != nullptr) {
    // The action is deferred because going Home replaces the page this button sits on. It uses go
    // with a fixed location, so it does not depend on there being a page below.
    content->pack_start(*deferredButton(t.home().pageTitle(), "error-home-button",
                                        [router = context.router] {
                                          router->go(core::router::HomeRoute().location());
                                        }),
                        Gtk::PACK_SHRINK);
  }
  // A default context is passed in place of the caller's, so the header does not get this page's
  // router or back state. The way out is the Home button in the content.
  auto page = dialogPage(t.general().appTitle(), content, core::navigation::PageContext{});
  // Replaces the name dialogPage has set, so that the error page can be told apart from other
  // dialogs.
  page->set_name("error-page");
  return page;
}

// The profile screens' own pages, or none when their services are not there.
std::unique_ptr<Gtk::Widget> profilePage(const tk::router::Page& page, Screen screen,
                                         const core::navigation::PageContext& context,
                                         const Translations& t, const PageServices& services) {
  if (services.profiles.container == nullptr) return nullptr;
  // Without a router both callbacks stay empty, and the builders receive them that way.
  profile::PageNavigation navigation;
  if (tk::router::Router* router = context.router) {
    navigation.close = [router] { router->pop(); };
    navigation.push = [router](std::string location) { router->push(location); };
  }
  switch (screen) {
    case Screen::addProfile:
      return profile::buildAddProfileSheet(
          t, core::router::AddProfileRoute::fromState(*page.state).url(), services.profiles,
          navigation);
    case Screen::profilesOverview:
      return profile::buildProfilesOverviewSheet(t, services.profiles, navigation);
    case Screen::newProfile:
      // New and existing profiles share one builder; here the fixed text new takes the place of
      // the id that profileDetails reads from the route.
      return profile::buildProfileDetailsPage(t, "new", services.profiles, navigation);
    case Screen::profileDetails:
      return profile::buildProfileDetailsPage(
          t, core::router::ProfileDetailsRoute::fromState(*page.state).id(), services.profiles,
          navigation);
    // A null result is not an error: it tells buildPage to try the next builder.
    default:
      return nullptr;
  }
}

// The account screens' own pages, or none when there is no session (the store's also without its
// data).
std::unique_ptr<Gtk::Widget> accountPage(Screen screen, const std::string& title,
                                         const core::navigation::PageContext& context,
                                         const Translations& t, const PageServices& services) {
  auth::AccountSession* session = services.account.session;
  if (session == nullptr) return nullptr;
  tk::router::Router* router = context.router;
  // Login is pushed, not gone to, so the page that asked for it stays below and is there again
  // afterwards.
  auto openLogin = [router] {
    if (router != nullptr) core::router::ClientLoginRoute().push(*router);
  };
  // Whether there is a way back is fixed when the page is built, not asked again at the click.
  auto close = [router, back = context.canGoBack] {
    if (router != nullptr && back) router->pop();
  };
  switch (screen) {
    case Screen::clientLogin: {
      auto* page = Gtk::make_managed<auth::ClientLoginPage>(
          session->auth(), t, session->profileName(),
          auth::ClientLoginPage::Actions{
              .goHome =
                  [router] {
                    if (router != nullptr) router->go(core::router::HomeRoute().location());
                  },
              .goBack = close,
              // The form's own message (an empty field) goes on the message bar as the error
              // it is for the user, but it is no error to log.
              .notify =
                  [](const std::string& m) {
                    // The message is dropped quietly when no board is installed.
                    if (auto* board = core::notification::MessageBoard::installed()) {
                      board->postToast(m, core::notification::AlertType::error);
                    }
                  }});
      return dialogPage(title, page, context);
    }
    case Screen::clientAccount: {
      auto* page = Gtk::make_managed<auth::ClientAccountPage>(
          session->auth(), session->account(), t,
          auth::ClientAccountPage::Actions{.close = close,
                                           .openLogin = openLogin,
                                           .launch = services.account.launch,
                                           .showInviteQr = {},
                                           .webHost = services.account.webHost});
      return dialogPage(title, page, context);
    }
    case Screen::productStore: {
      // The store needs its repository as well as the session; this check must come before the
      // repository is dereferenced below.
      if (services.account.products == nullptr) return nullptr;
      auto* page = Gtk::make_managed<product::ProductStorePage>(
          session->auth(), *services.account.products, t,
          product::ProductStorePage::Actions{.openLogin = openLogin,
                                             .launch = services.account.launch,
                                             .webHost = services.account.webHost});
      // The page makes its own refresh button, but the app bar shows it. That is why the page is
      // built first and then handed over together with the button.
      return shellPage(title, false, context, page, {page->refreshButton()});
    }
    default:
      return nullptr;
  }
}

// The options and settings screens' own pages, or none when their services are not there.
std::unique_ptr<Gtk::Widget> optionPage(const tk::router::Page& page, Screen screen,
                                        const std::string& title,
                                        const core::navigation::PageContext& context,
                                        const Translations& t, const PageServices& services) {
  switch (screen) {
    case Screen::configOptions: {
      if (services.options == nullptr) return nullptr;
      // The section comes from the route's state as a name and is converted before the page is
      // built, so the page can open at the section the location asks for.
      auto* body = Gtk::make_managed<config_option::ConfigOptionsPage>(
          *services.options, t,
          config_option::configOptionSectionFromName(
              core::router::ConfigOptionsRoute::fromState(*page.state).section()));
      return shellPage(title, false, context, body, {body->createMenuButton()});
    }
    case Screen::quickSettings: {
      if (services.options == nullptr) return nullptr;
      core::router::BottomSheetPage sheet;
      // This sheet is fixed by its own choice; the route's page kind is consulted only for the
      // placeholder form.
      sheet.fixed = true;
      tk::router::Router* router = context.router;
      // Asks the router at the moment of the call, so a second call with one page left on the
      // stack does nothing.
      auto close = [router] {
        if (router != nullptr && router->canPop()) router->pop();
      };
      // The sheet goes first, so the options page comes on top of the page the sheet was
      // opened from, and going back from it returns there.
      auto openAllOptions = [router] {
        if (router == nullptr) return;
        if (router->canPop()) router->pop();
        core::router::ConfigOptionsRoute().push(*router);
      };
      tk::state::Container* c = services.options;
      // The container's address and the close callbacks are copied, but the translations are
      // captured by reference, so both the container and the translations must still exist when
      // the builder runs.
      sheet.builder = [c, &t, close, openAllOptions](Gtk::ScrolledWindow*) -> Gtk::Widget* {
        return Gtk::make_managed<config_option::QuickSettingsModal>(*c, t, close, openAllOptions);
      };
      // The sheet and the modal inside it share one close callback, so both ways of closing go
      // through the same canPop check.
      return std::make_unique<core::router::BottomSheet>(sheet, close);
    }
    case Screen::settings:
      if (!services.settings.ready()) return nullptr;
      return shellPage(title, false, context,
                       Gtk::make_managed<settings::SettingsOverviewPage>(services.settings));
    default:
      return nullptr;
  }
}

// The features' own pages of the other screens, or none when their services are not there.
std::unique_ptr<Gtk::Widget> featurePage(Screen screen,
                                         const core::navigation::PageContext& context,
                                         const Translations& t, const PageServices& services) {
  switch (screen) {
    case Screen::proxies:
      if (services.proxies == nullptr) return nullptr;
      // The proxies page is itself the returned widget, so it is owned by a unique_ptr instead of
      // being managed by a container.
      return std::make_unique<proxy::ProxiesOverviewPage>(*services.proxies, t, context);
    case Screen::logsOverview:
      if (services.logs.container == nullptr) return nullptr;
      return log::buildLogsOverviewPage(t, services.logs, context);
    case Screen::about: {
      if (services.about.container == nullptr) return nullptr;
      // The services are shared and const, so the additions below go into a copy made for this
      // page.
      about::AboutPageServices about = services.about;
      // A notifier already set for the about page wins; otherwise the run's own is used, which may
      // also be null when there is no update check.
      if (about.updates == nullptr) about.updates = services.appUpdate;
      if (tk::router::Router* router = context.router) {
        // The logs are pushed on top of About, so going back returns there.
        about.showLogs = [router] { router->push(core::router::LogsOverviewRoute().location()); };
      }
      return about::buildAboutPage(t, std::move(about), context);
    }
    default:
      return nullptr;
  }
}

}  // namespace

// The position in this list is the tab index: 0 is Home, 1 the store, 2 Settings and 3 About.
// Reordering it changes which tab a selection opens. The labels are read from the given
// translations on the call, so a change of language needs a new list.
std::vector<Destination> shellDestinations(const Translations& t) {
  return {
      {t.home().pageTitle(), "go-home-symbolic"},
      {t.store().navButtonLabel(), "starred-symbolic"},
      {t.settings().pageTitle(), "emblem-system-symbolic"},
      {t.about().pageTitle(), "help-about-symbolic"},
  };
}

std::string screenTitle(Screen screen, const Translations& t) {
  // There is no default case, so a compiler that checks enum switches can point out a new screen
  // that lacks a title.
  switch (screen) {
    case Screen::intro:
      return t.general().appTitle();
    case Screen::home:
      return t.home().pageTitle();
    case Screen::addProfile:
      return "Add Profile";  // the texts hold no title of its own
    case Screen::profilesOverview:
      return t.profile().overviewPageTitle();
    case Screen::newProfile:
      return t.profile().add().buttonText();
    case Screen::profileDetails:
      return t.profile().detailsPageTitle();
    case Screen::quickSettings:
      return t.config().quickSettings();
    case Screen::clientLogin:
      return t.client().loginTitle();
    case Screen::clientAccount:
      return t.client().profileTitle();
    case Screen::proxies:
      return t.proxies().pageTitle();
    case Screen::configOptions:
      return t.config().pageTitle();
    case Screen::settings:
      return t.settings().pageTitle();
    case Screen::logsOverview:
      return t.logs().pageTitle();
    case Screen::about:
      return t.about().pageTitle();
    case Screen::productStore:
      return t.store().pageTitle();
  }
  // Reached only by a value outside the enumerators above; the title is then empty.
  return {};
}

std::unique_ptr<Gtk::Widget> buildPage(const tk::router::Page& page,
                                       const core::navigation::PageContext& context,
                                       const Translations& t, const PageServices& services) {
  const RoutePage* routePage = core::router::routePageOf(page.route);
  // Comes first because page.route may be null here, while the code further down reads its name.
  if (routePage == nullptr) return errorPage(*page.state, context, t);
  const std::string title = screenTitle(routePage->screen, t);
  // No builder below handles the intro, so without its controller it falls through to the
  // placeholder.
  if (routePage->screen == Screen::intro && services.intro.controller != nullptr) {
    auto intro = std::make_unique<intro::IntroPage>(services.intro);
    intro->get_accessible()->set_name(page.route->name);
    return intro;
  }
  // The builders cover separate screens, so their order does not affect the result. A screen added
  // to two of them would go to the first that has its services.
  auto own = profilePage(page, routePage->screen, context, t, services);
  if (!own && routePage->screen == Screen::home && services.home.container != nullptr) {
    own = home::buildHomePage(context, t, services.home);
  }
  if (!own) own = featurePage(routePage->screen, context, t, services);
  if (!own) own = optionPage(page, routePage->screen, title, context, t, services);
  if (!own) own = accountPage(routePage->screen, title, context, t, services);
  if (own) {
    // Gives the feature's page the same accessible name, its route's, that the placeholder pages
    // get below.
    own->get_accessible()->set_name(page.route->name);
    return own;
  }
  std::unique_ptr<Gtk::Widget> widget;
  // Each page kind must set the widget, because the line after the switch uses it without a check.
  // A new kind needs its own case.
  switch (routePage->kind) {
    case PageKind::noTransition:
      widget = shellPage(title, routePage->screen == Screen::home, context);
      break;
    case PageKind::fullScreenDialog: {
      Gtk::Box* content = placeholderContent(title);
      widget = dialogPage(title, content, context);
      break;
    }
    case PageKind::fixedBottomSheet:
    case PageKind::draggableBottomSheet:
      widget = sheetPage(title, routePage->kind == PageKind::fixedBottomSheet, context);
      break;
  }
  // Every page carries its route's name.
  widget->get_accessible()->set_name(page.route->name);
  return widget;
}

}  // namespace app::features::app
