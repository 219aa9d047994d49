/*
 * Shows a page with its navigation in one of two forms, a rail packed beside the body or a drawer
 * panel overlaid above a scrim, chosen by the allocated width. A new width only records the wanted
 * layout and queues applyLayout, which makes it current, refills the buttons and may start the
 * fade. Changes to destinations, drawer range, selection or version label rebuild the same buttons
 * from the stored state. A click reaches the owner's callback through an idle callback, and the
 * highlight moves only once the owner calls setSelectedIndex.
 */
#include "app/features/app/view/adaptive_root_scaffold.h"

#include <algorithm>

#include <gdkmm/frameclock.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>
#include <gtkmm/settings.h>

#include <cmath>

namespace app::features::app {
namespace {

// The frame clock counts in microseconds, so this is one second for the whole fade, out and in.
constexpr gint64 kFadeMicroseconds = 1'000'000;

// The drawer's own look until the theme styles it: a dimmed page behind a bordered panel.
void styleDrawer(Gtk::Widget& scrim, Gtk::Widget& panel) {
  // A provider added to a widget's own style context reaches neither its children nor other
  // widgets, hence one call for each of the two. The priority is just above GTK's fallback and
  // below the theme's, so a theme rule for the same property wins.
  auto css = Gtk::CssProvider::create();
  css->load_from_data(
      "#navigation-drawer-scrim { background-color: rgba(0, 0, 0, 0.32); }"
      "#navigation-drawer { border-right: 1px solid alpha(currentColor, 0.15); }");
  for (Gtk::Widget* w : {&scrim, &panel}) {
    w->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_FALLBACK + 1);
  }
}

// Without a default settings object there is no preference to read, and animations count as
// enabled.
bool animationsEnabled() {
  auto settings = Gtk::Settings::get_default();
  return !settings || settings->property_gtk_enable_animations().get_value();
}

// The button and its contents are managed: the container it is packed into takes ownership, so the
// caller must pack it.
Gtk::Button* destinationButton(const Destination& d, bool extended, bool selected) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(d.iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  content->pack_start(*icon, Gtk::PACK_SHRINK);
  if (extended) {
    auto* label = Gtk::make_managed<Gtk::Label>(d.label);
    label->set_xalign(0);
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    content->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  } else {
    content->set_halign(Gtk::ALIGN_CENTER);
    button->set_tooltip_text(d.label);
  }
  button->add(*content);
  button->set_name("navigation-destination");
  button->get_style_context()->add_class("vex-navigation-item");
  // The selected destination is the one raised button; the others lie flat.
  if (selected) {
    button->get_style_context()->add_class("selected");
  } else {
    button->set_relief(Gtk::RELIEF_NONE);
  }
  // The icon-only form has no text, so assistive tools get the name from here.
  button->get_accessible()->set_name(d.label);
  return button;
}

}  // namespace

AdaptiveRootScaffold::AdaptiveRootScaffold(core::navigation::ScaffoldStateKey* key) : key_(key) {
  set_name("adaptive-root-scaffold");
  railScroll_.set_name("navigation-rail");
  railScroll_.get_style_context()->add_class("vex-navigation-rail");
  railScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  railScroll_.add(railBox_);
  // The rail's visibility belongs to rebuildNavigation; without this, a show_all() on the window
  // would reveal it in the drawer layout too.
  railScroll_.set_no_show_all(true);
  railBox_.set_border_width(8);

  bodyHolder_.set_hexpand(true);
  bodyHolder_.set_vexpand(true);
  bodyHolder_.set_name("shell-body");
  row_.pack_start(railScroll_, Gtk::PACK_SHRINK);
  row_.pack_start(bodyHolder_, Gtk::PACK_EXPAND_WIDGET);
  add(row_);

  // The drawer: a scrim over the page that closes it, and the panel at the start edge.
  scrim_.set_name("navigation-drawer-scrim");
  scrim_.get_style_context()->add_class("scrim");
  scrim_.set_visible_window(true);
  scrim_.set_no_show_all(true);
  scrim_.add_events(Gdk::BUTTON_PRESS_MASK);
  scrim_.signal_button_press_event().connect([this](GdkEventButton*) {
    closeDrawer();
    // Returning true ends the event here, so the press that closes the drawer is not passed on.
    return true;
  });
  drawerPanel_.set_name("navigation-drawer");
  drawerPanel_.get_style_context()->add_class("background");
  drawerPanel_.get_style_context()->add_class("vex-drawer");
  drawerBox_.get_style_context()->add_class("vex-navigation-rail");
  drawerPanel_.set_halign(Gtk::ALIGN_START);
  drawerPanel_.set_valign(Gtk::ALIGN_FILL);
  drawerPanel_.set_no_show_all(true);
  drawerScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  drawerScroll_.set_vexpand(true);
  drawerScroll_.add(drawerBox_);
  // The panel's no-show-all flag also keeps a later show_all() from reaching its contents, so they
  // are shown here and openDrawer needs to show only the panel.
  drawerScroll_.show_all();
  drawerBox_.set_border_width(8);
  drawerPanel_.pack_start(drawerScroll_, Gtk::PACK_EXPAND_WIDGET);
  // Overlays stack in the order they are added: the scrim must come first, or it would cover the
  // panel and take its clicks.
  add_overlay(scrim_);
  add_overlay(drawerPanel_);
  styleDrawer(scrim_, drawerPanel_);

  row_.show();
  railBox_.show();
  bodyHolder_.show();
  // Attached last, so whoever reaches the scaffold through the key finds its widgets already
  // assembled.
  if (key_ != nullptr) key_->attach(this);
}

AdaptiveRootScaffold::~AdaptiveRootScaffold() {
  // The tick callback captures this and the page belongs to someone else, so both are taken off
  // the holder before the members are destroyed.
  if (fadeTick_ != 0) bodyHolder_.remove_tick_callback(fadeTick_);
  if (body_ != nullptr) bodyHolder_.remove(*body_);
  if (key_ != nullptr) key_->detach(this);
}

void AdaptiveRootScaffold::setDestinations(std::vector<Destination> destinations) {
  destinations_ = std::move(destinations);
  rebuildNavigation();
}

void AdaptiveRootScaffold::setDrawerDestinationRange(DestinationRange range) {
  drawerRange_ = range;
  rebuildNavigation();
}

// The index counts in the full destination list, also when the drawer shows just a part of it;
// rebuildNavigation converts it. Setting the same index again keeps the existing buttons.
void AdaptiveRootScaffold::setSelectedIndex(std::size_t index) {
  if (index == selected_) return;
  selected_ = index;
  rebuildNavigation();
}

void AdaptiveRootScaffold::setVersionLabel(std::optional<std::string> label) {
  if (label == versionLabel_) return;
  versionLabel_ = std::move(label);
  rebuildNavigation();
}

void AdaptiveRootScaffold::setOnSelectedIndexChange(std::function<void(std::size_t)> callback) {
  onSelect_ = std::move(callback);
}

// The old page is only unparented, not destroyed. The new one must have no parent when it comes
// in, as GTK refuses to pack a widget that already has one.
void AdaptiveRootScaffold::setBody(Gtk::Widget* page) {
  if (page == body_) return;
  if (body_ != nullptr) bodyHolder_.remove(*body_);
  body_ = page;
  if (body_ != nullptr) {
    bodyHolder_.pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);
    body_->show();
  }
}

// Does nothing outside the drawer layout, which includes the time before the first layout is
// applied, since layout_ starts as the extended rail. Listeners of the key are told after the
// state has changed.
void AdaptiveRootScaffold::openDrawer() {
  if (!hasDrawer() || drawerOpen_) return;
  drawerOpen_ = true;
  drawerPanel_.set_size_request(drawerWidthFor(width_), -1);
  scrim_.show();
  drawerPanel_.show();
  if (key_ != nullptr) key_->signalChanged().emit();
}

// Tests drawerOpen_ rather than hasDrawer(), because applyLayout calls this when layout_ has
// already moved on to a rail.
void AdaptiveRootScaffold::closeDrawer() {
  if (!drawerOpen_) return;
  drawerOpen_ = false;
  scrim_.hide();
  drawerPanel_.hide();
  if (key_ != nullptr) key_->signalChanged().emit();
}

// With the bands given in the header, a change from 700 to 800 stays in the rail and queues
// nothing, while 800 to 900 queues the extended rail. The first allocation is queued even if it
// matches the initial value of wanted_; otherwise a window that starts wide would never get its
// rail.
void AdaptiveRootScaffold::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Overlay::on_size_allocate(allocation);
  const int width = allocation.get_width();
  if (width == width_ && layoutKnown_) return;
  width_ = width;
  if (drawerOpen_) drawerPanel_.set_size_request(drawerWidthFor(width), -1);
  const NavigationLayout wanted = navigationLayoutFor(width);
  if (layoutKnown_ && wanted == wanted_) return;
  wanted_ = wanted;
  // Changing what is shown is left to the next turn of the main loop, outside of allocation.
  const bool animate = layoutKnown_;
  // Set after animate has read it, so the first layout appears without a fade and later ones may
  // have it.
  layoutKnown_ = true;
  Glib::signal_idle().connect_once(
      sigc::track_obj([this, wanted, animate] { applyLayout(wanted, animate); }, *this));
}

void AdaptiveRootScaffold::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Overlay::get_preferred_width_vfunc(minimum, natural);
  if (!railScroll_.get_visible()) return;
  // Narrower than the rail and the page together, the next turn of the main loop takes the
  // drawer's layout (on_size_allocate); until then the rail is cut.
  int railMinimum = 0, railNatural = 0;
  railScroll_.get_preferred_width(railMinimum, railNatural);
  // If the page needs 300 and the rail 80, the row asks for 380 and 300 is reported. The natural
  // width still includes the rail.
  minimum = std::max(0, minimum - railMinimum);
}

void AdaptiveRootScaffold::applyLayout(NavigationLayout layout, bool animate) {
  if (layout != wanted_) return;  // a later allocation superseded this one
  // A width that leaves a band and returns before the idle callbacks run ends in the layout
  // already shown; that must not fade.
  const bool changed = layout != layout_ || !applied_;
  layout_ = layout;
  applied_ = true;
  // The drawer exists only in the narrow band: widening removes it, open or not.
  if (layout != NavigationLayout::drawer) closeDrawer();
  rebuildNavigation();
  if (animate && changed) startFade();
  // Sent even if the layout stayed the same, and in addition to closeDrawer's own signal, so
  // listeners must cope with repeats.
  if (key_ != nullptr) key_->signalChanged().emit();
}

// Refills both button lists from the stored state. The drawer is filled in rail layouts too, so it
// is ready whenever it can be opened; the rail stays hidden and empty until a layout has been
// applied.
void AdaptiveRootScaffold::rebuildNavigation() {
  const bool railShown = applied_ && layout_ != NavigationLayout::drawer;
  railScroll_.set_visible(railShown);
  // A fixed width: the page beside the rail never squeezes or widens it.
  railScroll_.set_size_request(
      layout_ == NavigationLayout::extendedRail ? kExtendedRailWidth : kCompactRailWidth, -1);
  if (railShown) {
    fillRail(
        railBox_, layout_ == NavigationLayout::extendedRail, selected_,
        [this](std::size_t i) {
          if (onSelect_) onSelect_(i);
        },
        0, std::nullopt);
  } else {
    for (auto* child : railBox_.get_children()) railBox_.remove(*child);
  }
  // Drawer buttons report their position within the range, so the selection is converted on the
  // way in and the pick on the way out. The rail starts at 0, where position and index are the
  // same.
  fillRail(
      drawerBox_, true, drawerRange_.selectedInDrawer(selected_),
      [this](std::size_t position) {
        if (onSelect_) onSelect_(drawerRange_.selectWithOffset(position));
      },
      drawerRange_.start, drawerRange_.end);
}

// Shows the destinations from `from` up to but not including `to`, and passes `pick` positions
// counted from `from`. With from 1, to 5 and four destinations, end becomes 4 and the buttons get
// positions 0, 1 and 2. The group must stay the first child, because activateDestination looks for
// the buttons there.
void AdaptiveRootScaffold::fillRail(Gtk::Box& box, bool extended,
                                    std::optional<std::size_t> selected,
                                    std::function<void(std::size_t)> pick, std::size_t from,
                                    std::optional<std::size_t> to) {
  for (auto* child : box.get_children()) box.remove(*child);
  const std::size_t end = std::min(to.value_or(destinations_.size()), destinations_.size());
  auto* group = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  for (std::size_t i = from; i < end; ++i) {
    const std::size_t position = i - from;
    auto* button = destinationButton(destinations_[i], extended, selected == position);
    // The pick runs after the click: it rebuilds these buttons, the clicked one included.
    button->signal_clicked().connect([this, pick, position] {
      // Tracking the scaffold drops a queued pick if the scaffold is destroyed first; pick holds a
      // pointer to it.
      Glib::signal_idle().connect_once(
          sigc::track_obj([pick, position] { pick(position); }, *this));
    });
    group->pack_start(*button, Gtk::PACK_SHRINK);
  }
  // Destinations grouped at the top, the version label at the bottom.
  box.pack_start(*group, Gtk::PACK_SHRINK);
  if (versionLabel_) {
    auto* card = Gtk::make_managed<Gtk::Frame>();
    card->get_style_context()->add_class("vex-card");
    card->set_name("navigation-version");
    auto* text = Gtk::make_managed<Gtk::Label>();
    text->set_text(*versionLabel_);
    text->get_style_context()->add_class("vex-small-text");
    text->set_justify(Gtk::JUSTIFY_CENTER);
    text->set_line_wrap(true);
    text->set_margin_top(4);
    text->set_margin_bottom(4);
    text->set_margin_start(6);
    text->set_margin_end(6);
    card->add(*text);
    card->set_halign(Gtk::ALIGN_CENTER);
    box.pack_end(*card, Gtk::PACK_SHRINK);
  }
  box.show_all();
}

// Finds the button by its place in what fillRail built. True means the click was emitted; the
// owner's callback follows on a later turn of the main loop. With a drawer range starting at 2,
// index 3 is the button at position 1.
bool AdaptiveRootScaffold::activateDestination(std::size_t index) {
  Gtk::Box* box = nullptr;
  std::size_t position = index;
  if (hasDrawer()) {
    if (!drawerOpen_ || !drawerRange_.contains(index)) return false;
    box = &drawerBox_;
    position = index - drawerRange_.start;
  } else {
    box = &railBox_;
  }
  auto children = box->get_children();
  // The rail is empty until the first layout is applied.
  if (children.empty()) return false;
  auto* group = dynamic_cast<Gtk::Box*>(children.front());
  if (group == nullptr) return false;
  auto buttons = group->get_children();
  if (position >= buttons.size()) return false;
  auto* button = dynamic_cast<Gtk::Button*>(buttons[position]);
  if (button == nullptr) return false;
  button->clicked();
  return true;
}

void AdaptiveRootScaffold::startFade() {
  if (!animationsEnabled()) return;
  // Zero stands for "not started": the next frame puts its own time here, so a delay before that
  // frame does not shorten the fade.
  fadeStart_ = 0;
  if (fadeTick_ != 0) return;  // the running fade restarts from here
  fadeTick_ = bodyHolder_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    const gint64 now = clock->get_frame_time();
    if (fadeStart_ == 0) fadeStart_ = now;
    const double t = static_cast<double>(now - fadeStart_) / kFadeMicroseconds;
    if (t >= 1.0) {
      bodyHolder_.set_opacity(1.0);
      // Returning false removes the callback, so its id must be forgotten too; otherwise startFade
      // would take the fade for running and the destructor would remove a stale id.
      fadeTick_ = 0;
      return false;
    }
    // Out during the first half, in during the second.
    bodyHolder_.set_opacity(std::fabs(1.0 - 2.0 * t));
    // The opacity just set runs from 1 at t = 0 through 0.5 at 0.25 to 0 at 0.5, and is back at
    // 0.5 at 0.75.
    return true;
  });
}

}  // namespace app::features::app
