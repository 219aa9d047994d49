/*
 * Draws one selectable member of a proxy grid and holds the rules for its texts and colours. The
 * free functions turn an item, a delay or a width into a string, a colour state or a column count
 * without touching a widget. The constructor calls them once and packs bar, texts and delay from
 * left to right; item and selection have no setters, so a change needs a new tile. Taps and the
 * activation hook both end in activate(), while a long press opens the name dialog and sets a flag
 * that keeps the release after it from selecting.
 */
#include "app/features/proxy/view/proxy_tile.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/dialog.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cctype>

#include "base/ascii_case.h"
#include "app/core/widgets/dialog_lifetime.h"
#include "app/utils/isolated_text.h"

namespace app::features::proxy {

namespace {

// A provider added to one style context does not reach child widgets, which is why the constructor
// adds this sheet to the row and again to the title.
constexpr char kCss[] = R"(
.vex-proxy-tile { border-radius: 12px; border: 1px solid alpha(@vex_primary, 0.65);
                  padding: 4px 8px 4px 4px; }
.vex-proxy-tile.selected { background-color: alpha(@vex_primary, 0.12); }
.vex-proxy-tile-title { font-family: Emoji, sans-serif; }
)";

// Decides whether the used member goes into the title or the subtitle. Case is ignored for ASCII
// letters, so "Auto" and "AUTO" count too.
bool isAuto(const ProxyItemEntity& item) { return base::asciiLower(item.name()) == "auto"; }

const char* colorClass(DelayColor c) {
  switch (c) {
    case DelayColor::success:
      return "vex-success";
    case DelayColor::warning:
      return "vex-warning";
    case DelayColor::danger:
      return "vex-danger";
  }
  // Reached only for a value outside the enumerators; it keeps a valid class name coming back.
  return "vex-warning";
}

// The bar before the texts: 6 wide, 8 short of the tile at both ends, rounded.
class SelectionBar final : public Gtk::DrawingArea {
 public:
  explicit SelectionBar(bool selected) : selected_(selected) { set_size_request(6, -1); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // An unselected bar paints nothing but still takes its 6 px, so the texts start at the same
    // place in both states.
    if (!selected_) return true;
    const double w = get_allocated_width();
    // A height of 44 leaves 28; 16 or less gives 0 instead of a negative height.
    const double h = std::max(0, get_allocated_height() - 16);
    // With w 6 and h 28 the radius is min(3, 3, 14) = 3, which makes the ends half circles; a
    // short bar of h 4 gets 2, so the arcs do not overlap.
    const double r = std::min({3.0, w / 2, h / 2});
    // The fallback: lookup_color() leaves the colour as it is when the theme does not define the
    // name.
    Gdk::RGBA color("#3f51b5");
    get_style_context()->lookup_color("vex_primary", color);
    cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
    // Without a new sub-path, the first arc would be joined by a line to whatever point was
    // current before.
    cr->begin_new_sub_path();
    cr->arc(w - r, 8 + r, r, -M_PI / 2, 0);
    cr->arc(w - r, 8 + h - r, r, 0, M_PI / 2);
    cr->arc(r, 8 + h - r, r, M_PI / 2, M_PI);
    cr->arc(r, 8 + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
    cr->fill();
    return true;
  }

 private:
  bool selected_;
};

}  // namespace

// Names come from the profile: each is drawn isolated, so none can reorder the tile's text.
std::string proxyTileTitle(const ProxyItemEntity& item) {
  const std::string name = utils::isolatedText(item.name());
  // selectedTag is tested before selectedName() is dereferenced. Both names are isolated
  // separately, with the parentheses outside either one.
  if (isAuto(item) && item.selectedTag) {
    return name + " (" + utils::isolatedText(*item.selectedName()) + ")";
  }
  return name;
}

std::optional<std::string> proxyTileSubtitle(const ProxyItemEntity& item) {
  // The reverse of the title's condition, so the used member shows in the title or in the
  // subtitle, never in both.
  if (isAuto(item) || !item.selectedTag) return std::nullopt;
  return "(" + utils::isolatedText(*item.selectedName()) + ")";
}

std::optional<std::string> proxyTileDelayText(std::int64_t delay) {
  // Without a text the constructor adds no delay label, so 0 does not reach delayColor(), which
  // would class it as success.
  if (delay == 0) return std::nullopt;
  if (delay < 65001) return std::to_string(delay) + " ms";
  return std::string("\u00D7");  // the multiplication sign: a cross a user reads as failed
}

// 799 is success, 800 and 1499 are warning, 1500 is danger; a time-out of 65001 is therefore
// danger as well.
DelayColor delayColor(std::int64_t delay) {
  if (delay < 800) return DelayColor::success;
  if (delay > 1499) return DelayColor::danger;
  return DelayColor::warning;
}

// Integer division: 535 gives 1 and 536 gives 2. Widths under 268, 0 included, give 1, so a caller
// can divide by the result.
int proxyGridColumns(int width) { return std::max(1, width / 268); }

ProxyTile::ProxyTile(ProxyItemEntity item, bool selected, std::function<void()> onSelect)
    : Glib::ObjectBase("VexProxyTile"),
      core::widgets::Activatable(core::widgets::ActivatableShape::container),
      item_(std::move(item)),
      selected_(selected),
      onSelect_(std::move(onSelect)) {
  set_name("proxy-tile");
  core::widgets::setActivation(*this, [this] { activate(); });
  get_accessible()->set_name(proxyTileTitle(item_));
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kCss);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  row->get_style_context()->add_class("vex-proxy-tile");
  if (selected_) row->get_style_context()->add_class("selected");
  row->set_size_request(-1, 52);
  row->pack_start(*Gtk::make_managed<SelectionBar>(selected_), Gtk::PACK_SHRINK);

  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  texts->set_valign(Gtk::ALIGN_CENTER);
  auto* title = Gtk::make_managed<Gtk::Label>(proxyTileTitle(item_));
  title->set_name("proxy-tile-title");
  title->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  title->get_style_context()->add_class("vex-proxy-tile-title");
  title->set_xalign(0);
  // Lets the label shrink below the width of a long name instead of widening the tile; the long
  // press shows the rest.
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  title->set_single_line_mode(true);
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  if (auto subtitle = proxyTileSubtitle(item_)) {
    auto* label = Gtk::make_managed<Gtk::Label>(*subtitle);
    label->set_name("proxy-tile-subtitle");
    label->get_style_context()->add_class("vex-small-text");
    label->set_xalign(0);
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    texts->pack_start(*label, Gtk::PACK_SHRINK);
  }
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  if (auto delay = proxyTileDelayText(item_.urlTestDelay)) {
    auto* label = Gtk::make_managed<Gtk::Label>(*delay);
    label->set_name("proxy-tile-delay");
    label->get_style_context()->add_class(colorClass(delayColor(item_.urlTestDelay)));
    row->pack_end(*label, Gtk::PACK_SHRINK);
  }
  add(*row);

  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  // The widget does not own a gesture in GTK 3; the longPress_ reference keeps it alive.
  longPress_ = Gtk::GestureLongPress::create(*this);
  longPress_->signal_pressed().connect([this](double, double) {
    longPressed_ = true;
    showName();
  });
  // Each press starts afresh: press clears the flag, a hold sets it, the release then skips
  // activate(). After a short tap the flag is still false and the release selects.
  signal_button_press_event().connect([this](GdkEventButton*) {
    longPressed_ = false;
    return false;
  });
  signal_button_release_event().connect([this](GdkEventButton* event) {
    if (event->button == 1 && !longPressed_) activate();
    return false;
  });
}

bool ProxyTile::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The base class paints the row and its children first; the mark would otherwise end up beneath
  // them.
  const bool done = Gtk::EventBox::on_draw(cr);
  // Along the tile's rounded border (12 px corners), over it.
  core::widgets::drawFocusMark(*this, cr, 1, 1, get_allocated_width() - 2,
                               get_allocated_height() - 2, 11);
  return done;
}

// Opens a modal dialog without waiting for it; deleteOnResponse() takes over the bare pointer.
// get_toplevel() returns something other than a window while the tile is in none, and the dialog
// then has no parent.
void ProxyTile::showName() {
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  auto* dialog = new Gtk::Dialog(utils::isolatedText(item_.name()), true);
  if (toplevel != nullptr) dialog->set_transient_for(*toplevel);
  auto* name = Gtk::make_managed<Gtk::Label>(utils::isolatedText(item_.name()));
  name->set_selectable(true);
  name->set_margin_top(16);
  name->set_margin_bottom(16);
  name->set_margin_start(16);
  name->set_margin_end(16);
  dialog->get_content_area()->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  // GTK's own, localized label.
  dialog->add_button(g_dgettext("gtk30", "_Close"), Gtk::RESPONSE_CLOSE);
  core::widgets::deleteOnResponse(dialog);
  dialog->show_all();
}

}  // namespace app::features::proxy
