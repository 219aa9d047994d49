/*
 * Lays out the logs page with GTK and connects it to the notifier in both directions. The controls
 * call the notifier and never change the rows themselves. The new state comes back through
 * onState, which first brings the controls in line under the syncing_ flag and then fills body_
 * with a spinner, a message or the list. Mapping and unmapping the page tell the notifier whether
 * it is on screen.
 */
#include "app/features/log/view/logs_overview_page.h"

#include <glibmm/convert.h>
#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include "app/core/model/failures.h"
#include "app/core/navigation/nested_app_bar.h"
#include "app/core/theme/color.h"
#include "app/core/widgets/child_widgets.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/log/model/logs_overview_model.h"

namespace app::features::log {
namespace {

// The widget name is what a style sheet selects by, so it should be unique on the page.
Gtk::Button* iconButton(const char* icon, const std::string& tooltip, const char* name) {
  auto* button = core::widgets::iconButton(icon, tooltip);
  button->set_name(name);
  return button;
}

}  // namespace

LogsOverviewPage::LogsOverviewPage(const core::localization::Translations& t,
                                   LogsPageServices services, core::navigation::PageContext context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), t_(t), services_(std::move(services)) {
  set_name("logs-page");
  get_style_context()->add_class("vex-page");

  pack_start(*appBar(context), Gtk::PACK_SHRINK);
  pack_start(*filterRow(), Gtk::PACK_SHRINK);

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // No sideways scrolling, so rows have to wrap to the width of the page.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  list_.set_name("logs-list");
  list_.set_selection_mode(Gtk::SELECTION_NONE);
  body_.set_vexpand(true);
  scroll->add(body_);
  pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  // Covers only the widgets present now. What onState adds to body_ later has to be shown there,
  // since GTK 3 widgets start hidden.
  show_all();

  signal_map().connect([this] { notifier().viewShown(); });
  signal_unmap().connect([this] {
    // The notifier may already be disposed when the page is taken down; the check keeps the
    // unmapping from building it anew.
    if (services_.container->exists(logsOverviewNotifierProvider)) notifier().viewHidden();
  });
  // Comes last because `true` makes listen call onState at once, and that needs pauseButton_ and
  // the level choices to exist.
  subscription_ = services_.container->listen(
      logsOverviewNotifierProvider,
      [this](const LogsOverviewState*, const LogsOverviewState& next) { onState(next); }, true);
}

// The app bar's actions: pause or resume, clear, and the menu of the log folder.
Gtk::Widget* LogsOverviewPage::appBar(core::navigation::PageContext context) {
  pauseButton_ =
      iconButton("media-playback-pause-symbolic", t_.logs().pauseTooltip(), "logs-pause-button");
  pauseButton_->signal_clicked().connect([this] {
    // Asks for the user's own pause, which is also what the button shows; a pause through hiding
    // doesn't count.
    if (notifier().state().paused) {
      notifier().resume();
    } else {
      notifier().pause();
    }
  });
  auto* clear =
      iconButton("edit-clear-all-symbolic", t_.logs().clearTooltip(), "logs-clear-button");
  clear->signal_clicked().connect([this] { notifier().clear(); });
  auto* menuButton = Gtk::make_managed<Gtk::MenuButton>();
  menuButton->set_name("logs-menu-button");
  menuButton->set_relief(Gtk::RELIEF_NONE);
  menuButton->set_tooltip_text(t_.general().showMore());
  menuButton->get_accessible()->set_name(t_.general().showMore());
  auto* menu = Gtk::make_managed<Gtk::Menu>();
  for (const std::string& label : {t_.logs().shareCoreLogs(), t_.logs().shareAppLogs()}) {
    auto* item = Gtk::make_managed<Gtk::MenuItem>(label);
    // Both files live in the one folder: the desktop opens that folder.
    item->signal_activate().connect([this] {
      // Calling an empty std::function would throw.
      if (!services_.openFile) return;
      // The conversion takes absolute paths only and throws on a relative one, so logDirectory
      // must be absolute.
      services_.openFile(Glib::filename_to_uri(services_.logDirectory.string()));
    });
    menu->append(*item);
  }
  // The menu pops up in a window of its own, so the page's show_all doesn't reach its items.
  menu->show_all();
  menuButton->set_popup(*menu);

  core::navigation::NestedAppBarOptions bar;
  bar.title = t_.logs().pageTitle();
  bar.actions = {pauseButton_, clear, menuButton};
  return Gtk::make_managed<core::navigation::NestedAppBar>(context, std::move(bar));
}

// The pinned filter row: the message filter and the level choice.
Gtk::Widget* LogsOverviewPage::filterRow() {
  auto* filters = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  filters->set_border_width(8);
  filter_.set_name("logs-filter-entry");
  filter_.set_placeholder_text(t_.logs().filterHint());
  filter_.get_accessible()->set_name(t_.logs().filterHint());
  filter_.signal_changed().connect([this] {
    // onState writes into this entry too, and set_text also emits the signal. The flag keeps that
    // from going back to the notifier as typing.
    if (!syncing_) notifier().filterMessage(filter_.get_text());
  });
  filters->pack_start(filter_, Gtk::PACK_EXPAND_WIDGET);
  level_.set_name("logs-level-choice");
  // The empty id stands for "no least level". The other ids are the level names, which onState
  // selects by and levelOfChoice turns back into a level, so all three places must agree.
  level_.append("", t_.logs().allLevelsFilter());
  for (LogLevel level : kLogLevelChoices) level_.append(levelName(level), levelName(level));
  level_.signal_changed().connect([this] {
    if (syncing_) return;
    notifier().filterLevel(levelOfChoice(level_.get_active_id()));
  });
  filters->pack_start(level_, Gtk::PACK_SHRINK);
  return filters;
}

// The listener captures `this`, so it has to be gone before the widgets it updates are destroyed.
LogsOverviewPage::~LogsOverviewPage() { subscription_.cancel(); }

// Looked up on each call: the provider disposes itself when unused, and a stored reference could
// outlive the notifier.
LogsOverviewNotifier& LogsOverviewPage::notifier() {
  return services_.container->notifier(logsOverviewNotifierProvider);
}

void LogsOverviewPage::onState(const LogsOverviewState& state) {
  // Set around the changes to the controls, whose signals fire during the setters and would
  // otherwise look like input from the user.
  syncing_ = true;
  const PauseButtonLook pause = pauseButtonLook(state.paused, t_);
  // The tooltip and the name a screen reader gives say the same action.
  pauseButton_->set_tooltip_text(pause.tooltip);
  pauseButton_->get_accessible()->set_name(pause.tooltip);
  // The icon is changed only if the button's child is an image; otherwise just the texts follow
  // the state.
  if (auto* image = dynamic_cast<Gtk::Image*>(pauseButton_->get_child())) {
    image->set_from_icon_name(pause.icon, Gtk::ICON_SIZE_BUTTON);
  }
  // The state's filter trails the typing by the debounce delay. Writing it into a focused entry
  // would overwrite newer letters, so the entry is left alone while the user is in it.
  if (!filter_.has_focus() && filter_.get_text() != state.filter) filter_.set_text(state.filter);
  level_.set_active_id(state.levelFilter ? levelName(*state.levelFilter) : std::string());
  syncing_ = false;

  state.logs.when(
      [this] {
        // list_ is named as an exception because it is a member of the page, not a managed child,
        // and showEntries packs it again.
        core::widgets::clearChildren(body_, {&list_});
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->set_name("logs-loading");
        spinner->set_size_request(32, 32);
        spinner->set_valign(Gtk::ALIGN_CENTER);
        spinner->start();
        body_.pack_start(*spinner, Gtk::PACK_EXPAND_WIDGET);
        spinner->show();
      },
      [this](const Either<std::vector<LogEntity>>& shown) {
        if (!shown) {
          // Only the `type` part of the pair is shown.
          showMessage(core::model::ErrorPresenter(t_).errorToPair(*shown.error()).type,
                      "logs-error");
          return;
        }
        showEntries(*shown);
      },
      // A fault of the notifier, not a failure of the repository.
      [this](std::exception_ptr error) {
        showMessage(core::model::ErrorPresenter(t_).presentShortError(error), "logs-error");
      });
}

void LogsOverviewPage::showMessage(const std::string& text, const char* name) {
  core::widgets::clearChildren(body_, {&list_});
  // Set as plain text, not markup, so the message needs no escaping.
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_name(name);
  label->set_line_wrap(true);
  label->set_valign(Gtk::ALIGN_CENTER);
  body_.pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  label->show();
}

// Rebuilds all rows on each state with a list. The order is taken as given, because the notifier
// has already put the newest first. list_ must be out of body_ before it is packed again, as a GTK
// widget can have only one parent.
void LogsOverviewPage::showEntries(const std::vector<LogEntity>& entries) {
  core::widgets::clearChildren(body_, {&list_});
  core::widgets::clearChildren(list_);
  for (const LogEntity& entry : entries) list_.append(*entryRow(entry));
  body_.pack_start(list_, Gtk::PACK_SHRINK);
  list_.show_all();
}

Gtk::Widget* LogsOverviewPage::entryRow(const LogEntity& entry) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  box->set_name("logs-entry");
  box->set_border_width(6);
  // The time stands in the head line beside the level, so an entry with a time but no level shows
  // its message alone.
  if (entry.level) {
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* level = Gtk::make_managed<Gtk::Label>();
    level->set_name("logs-entry-level");
    // The level's name is escaped but the colour is not, so levelColor must return a plain colour
    // text that Pango can read.
    level->set_markup("<span foreground='" + levelColor(*entry.level, services_.colors) +
                      "' weight='bold'>" + Glib::Markup::escape_text(upperName(*entry.level)) +
                      "</span>");
    level->set_xalign(0);
    head->pack_start(*level, Gtk::PACK_EXPAND_WIDGET);
    if (entry.time) {
      auto* time = Gtk::make_managed<Gtk::Label>(formatLocalTime(*entry.time));
      time->set_name("logs-entry-time");
      head->pack_end(*time, Gtk::PACK_SHRINK);
    }
    box->pack_start(*head, Gtk::PACK_SHRINK);
  }
  auto* message = Gtk::make_managed<Gtk::Label>();
  message->set_name("logs-entry-message");
  // Escaped because log text is arbitrary: a message such as "a & b" would fail to parse as
  // markup.
  message->set_markup("<small>" + Glib::Markup::escape_text(entry.message) + "</small>");
  message->set_xalign(0);
  message->set_line_wrap(true);
  // Breaks inside a word when it must, so a long path or token still fits a page that can't scroll
  // sideways.
  message->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  message->set_selectable(true);
  box->pack_start(*message, Gtk::PACK_SHRINK);
  return box;
}

std::unique_ptr<Gtk::Widget> buildLogsOverviewPage(const core::localization::Translations& t,
                                                   LogsPageServices services,
                                                   core::navigation::PageContext context) {
  // The caller gets a page that is already laid out and listening, since the constructor does
  // both.
  return std::make_unique<LogsOverviewPage>(t, std::move(services), context);
}

}  // namespace app::features::log
