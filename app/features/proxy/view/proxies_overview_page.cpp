/*
 * Builds the page once in the constructor and then redraws its body from each state the proxies
 * notifier delivers. A render shows one of four things: a spinner, an error, an empty message or
 * the first group's tiles, with the delay test button visible only beside tiles. Taps, delay tests
 * and sort choices go out to notifiers, and the grid changes only when a new state comes back
 * through the listener. Everything a late callback could touch is cut off in the destructor.
 */
#include "app/features/proxy/view/proxies_overview_page.h"

#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popover.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/spinner.h>

#include "app/core/model/failures.h"
#include "app/core/navigation/nested_app_bar.h"
#include "app/core/notification/user_messages.h"
#include "app/core/widgets/child_widgets.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/proxy/notifier/proxies_sort.h"
#include "app/features/proxy/view/proxy_tile.h"

namespace app::features::proxy {

namespace {

Gtk::Widget* centred(Gtk::Widget* child) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_CENTER);
  box->set_vexpand(true);
  box->pack_start(*child, Gtk::PACK_SHRINK);
  return box;
}

using core::widgets::iconImage;

}  // namespace

ProxiesOverviewPage::ProxiesOverviewPage(tk::state::Container& container,
                                         const core::localization::Translations& t,
                                         const core::navigation::PageContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container), t_(t) {
  set_name("proxies-page");
  get_style_context()->add_class("vex-page");
  core::navigation::NestedAppBarOptions bar;
  bar.title = t_.proxies().pageTitle();
  bar.actions.push_back(sortMenu());
  pack_start(*Gtk::make_managed<core::navigation::NestedAppBar>(context, std::move(bar)),
             Gtk::PACK_SHRINK);

  grid_.set_name("proxies-grid");
  grid_.set_selection_mode(Gtk::SELECTION_NONE);
  grid_.set_homogeneous(true);
  grid_.set_row_spacing(2);
  grid_.set_column_spacing(2);
  grid_.set_margin_end(2);
  grid_.set_valign(Gtk::ALIGN_START);
  // Without horizontal scrolling the content has to fit the page's width, so the width allocated
  // here is what the column count is worked out from.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(body_);
  scroll_.signal_size_allocate().connect(
      [this](Gtk::Allocation& a) { updateColumns(a.get_width()); });
  overlay_.add(scroll_);

  test_.set_name("proxies-test-delay");
  test_.set_tooltip_text(t_.proxies().delayTestTooltip());
  test_.get_accessible()->set_name(t_.proxies().delayTestTooltip());
  auto* testContent = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  testContent->pack_start(*iconImage("media-playback-start-symbolic"), Gtk::PACK_SHRINK);
  testContent->pack_start(*Gtk::make_managed<Gtk::Label>(t_.proxies().delayTestTooltip()),
                          Gtk::PACK_SHRINK);
  testContent->show_all();  // the button itself is shown only with a grid
  test_.add(*testContent);
  test_.get_style_context()->add_class("suggested-action");
  test_.set_halign(Gtk::ALIGN_END);
  test_.set_valign(Gtk::ALIGN_END);
  test_.set_margin_end(16);
  test_.set_margin_bottom(16);
  // Keeps the show_all() at the end of the constructor, and any by a parent, from revealing the
  // button; only render() decides whether it is visible.
  test_.set_no_show_all(true);
  // The group is read at the click, not captured here, so the test goes to the group of the latest
  // render.
  test_.signal_clicked().connect(
      [this] { container_.notifier(proxiesOverviewNotifierProvider).urlTest(firstGroup_); });
  overlay_.add_overlay(test_);
  pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);

  state_ = container_.listen(
      proxiesOverviewNotifierProvider,
      [this](const ProxyGroupsState*, const ProxyGroupsState& next) { render(next); }, true);
  show_all();
}

ProxiesOverviewPage::~ProxiesOverviewPage() {
  // Closing the scope expires the lifetime that select() hands to its callback, so a selection
  // still running cannot reach the destroyed page. Cancelling the subscription likewise stops
  // further renders.
  scope_.close();
  state_.cancel();
  sort_.cancel();
}

Gtk::Widget* ProxiesOverviewPage::sortMenu() {
  auto* button = Gtk::make_managed<Gtk::MenuButton>();
  button->set_name("proxies-sort");
  core::widgets::makeIconButton(*button, "view-sort-ascending-symbolic",
                                t_.proxies().sortTooltip());
  auto* popover = Gtk::make_managed<Gtk::Popover>(*button);
  auto* entries = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  entries->set_border_width(4);
  // Passing the same group to each entry links them, so activating one deactivates the others. The
  // first to join starts out active.
  Gtk::RadioButton::Group group;
  const ProxiesSort current = container_.read(proxiesSortNotifierProvider);
  for (ProxiesSort sort : kProxiesSortValues) {
    auto* entry = Gtk::make_managed<Gtk::RadioButton>(group, present(sort, t_));
    entry->set_name("proxies-sort-" + std::string(proxiesSortName(sort)));
    entry->set_size_request(-1, 48);
    entry->set_active(sort == current);
    // Connected after set_active(), so an entry's own initial state triggers no update. When a
    // later entry is the current one, activating it switches off the first, whose handler is
    // already connected; the get_active() check ignores that, as it does the entry losing its mark
    // on a user's choice.
    entry->signal_toggled().connect([this, entry, sort, popover] {
      if (!entry->get_active()) return;
      container_.notifier(proxiesSortNotifierProvider).update(sort);
      popover->popdown();
    });
    entries->pack_start(*entry, Gtk::PACK_SHRINK);
  }
  entries->show_all();
  popover->add(*entries);
  button->set_popover(*popover);
  return button;
}

// Runs on each size allocation, so an unchanged count returns before touching the grid, whose
// setters would ask for another layout. Equal minimum and maximum fix the count exactly: a width
// of 600 gives 2 columns, 268 or 100 gives 1. columns_ starts at 0, so the first allocation takes
// effect.
void ProxiesOverviewPage::updateColumns(int width) {
  const int columns = proxyGridColumns(width);
  if (columns == columns_) return;
  columns_ = columns;
  grid_.set_min_children_per_line(columns);
  grid_.set_max_children_per_line(columns);
}

std::vector<ProxyTile*> ProxiesOverviewPage::tiles() const {
  std::vector<ProxyTile*> out;
  // The flow box wraps each tile in a cell, so the tile is the cell's child. The const_cast is
  // there because the const overload yields only const widgets, while callers need to act on the
  // tiles.
  for (Gtk::Widget* child : const_cast<Gtk::FlowBox&>(grid_).get_children()) {
    if (auto* cell = dynamic_cast<Gtk::FlowBoxChild*>(child)) {
      if (auto* tile = dynamic_cast<ProxyTile*>(cell->get_child())) out.push_back(tile);
    }
  }
  return out;
}

// Starts from an empty body each time. grid_ is a member reused by each render, so it is named
// apart from the children to drop, emptied separately, and packed again only when there is a group
// to show.
void ProxiesOverviewPage::render(const ProxyGroupsState& state) {
  core::widgets::clearChildren(body_, {&grid_});
  core::widgets::clearChildren(grid_);
  firstGroup_.clear();
  bool withGrid = false;
  state.when(
      [&] {
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->set_name("proxies-loading");
        spinner->set_size_request(32, 32);
        spinner->start();
        body_.pack_start(*centred(spinner), Gtk::PACK_EXPAND_WIDGET);
      },
      [&](const ProxyGroupsEvent& shown) {
        // Data can itself carry a failure that the notifier answered, such as a stopped service;
        // it is drawn like an error but keeps its own title.
        if (!shown) {
          showError(core::model::ErrorPresenter(t_).errorToPair(*shown.error()).type);
          return;
        }
        const std::vector<ProxyGroupEntity>& groups = *shown;
        if (groups.empty()) {
          auto* empty = Gtk::make_managed<Gtk::Label>(t_.proxies().emptyProxiesMsg());
          empty->set_name("proxies-empty");
          body_.pack_start(*centred(empty), Gtk::PACK_EXPAND_WIDGET);
          return;
        }
        const ProxyGroupEntity& group = groups.front();
        firstGroup_ = group.tag;
        // Both tags are copied into the tap handler, because `state` is only borrowed for this
        // render while the tile stays until the next one.
        for (const ProxyItemEntity& item : group.items) {
          // Managed: the grid wraps each tile in a cell of its own, and the next render's
          // clearChildren deletes that cell, which deletes only managed children with it.
          auto* tile = Gtk::make_managed<ProxyTile>(
              item, item.tag == group.selected,
              [this, g = group.tag, tag = item.tag] { select(g, tag); });
          tile->set_size_request(-1, 52);
          grid_.add(*tile);
          // The tile takes the keyboard focus itself: its cell would be a second stop.
          if (Gtk::Widget* cell = tile->get_parent()) cell->set_can_focus(false);
        }
        body_.pack_start(grid_, Gtk::PACK_SHRINK);
        withGrid = true;
      },
      // A fault of the notifier, not a failure it answered.
      [&](std::exception_ptr error) {
        showError(core::model::ErrorPresenter(t_).presentShortError(error));
      });
  body_.show_all();
  test_.set_visible(withGrid);
}

void ProxiesOverviewPage::showError(const std::string& title) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  box->pack_start(*iconImage("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG), Gtk::PACK_SHRINK);
  auto* text = Gtk::make_managed<Gtk::Label>(title);
  text->set_name("proxies-error");
  box->pack_start(*text, Gtk::PACK_SHRINK);
  body_.pack_start(*centred(box), Gtk::PACK_EXPAND_WIDGET);
}

// The flag admits one selection at a time: a tap on a second tile while the first runs is dropped,
// not queued. It is set before the call so that a completion arriving at once clears it instead of
// being overwritten. The tags are taken by value, so they stay valid even if a render deletes the
// tapped tile meanwhile.
void ProxiesOverviewPage::select(std::string group, std::string tag) {
  if (selecting_) return;
  selecting_ = true;
  auto done = container_.notifier(proxiesOverviewNotifierProvider).changeProxy(group, tag);
  done.onComplete([this, alive = scope_.lifetime()](const tk::Future<ProxyOutcome>& f) {
    // Must come before any use of a member, since the page may be gone by now; in that case no
    // toast is shown either.
    if (alive.expired()) return;
    selecting_ = false;
    const core::model::ErrorPresenter presenter(t_);
    std::optional<std::string> shown;
    // A selection can fail in two ways: the future ends with an exception, or it delivers an
    // outcome holding a failure. Success leaves `shown` empty and raises no toast.
    if (f.hasError()) {
      shown = presenter.presentShortError(f.error());
    } else if (const ProxyOutcome& outcome = f.value(); !outcome) {
      shown = presenter.errorToPair(*outcome.error()).type;
    }
    if (shown) core::notification::CustomToast::error(*shown).show();
  });
}

}  // namespace app::features::proxy
