#include "app/features/stats/view/stats_overview.h"

#include "app/core/widgets/spaced_widgets.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "app/utils/byte_formatter.h"
#include "base/text.h"

namespace app::features::stats {
namespace {

// Side by side, the grid's five equal cells 8 px apart: the server card spans three, the traffic
// card two, each inside 8 px margins.
constexpr int kGridCells = 5;
constexpr int kTrafficSpan = 2;
constexpr int kGridSpacing = 8;
constexpr int kSideBySidePadX = 8;

// A value wraps, within words where it must, rather than being cut: the cards are narrow at the
// smallest window width and in the longer languages.
void wrapWithin(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
}

Gtk::Label* smallLabel(Gtk::Label* label) {
  label->set_xalign(0);
  wrapWithin(*label);
  label->get_style_context()->add_class("vex-stats-value");
  return label;
}

}  // namespace

std::string delaySuffix(std::int64_t delayMs) {
  if (delayMs < 1 || delayMs > 64999) return {};
  return " (" + std::to_string(delayMs) + " ms)";
}

std::string activeServerName(const proxy::ProxyItemEntity& item) {
  if (auto selected = item.selectedName()) {
    std::string trimmed(base::trim(*selected));
    if (!trimmed.empty()) return *selected;
  }
  return item.name();
}

Gtk::Widget* makeStatsCard(std::optional<std::string> title, int padX, int padY,
                           std::vector<StatsRow> rows) {
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  card->get_style_context()->add_class("vex-stats-card");
  card->set_margin_start(padX);
  card->set_margin_end(padX);
  card->set_margin_top(padY);
  card->set_margin_bottom(padY);
  if (title) {
    auto* heading = Gtk::make_managed<Gtk::Label>(*title);
    heading->set_name("stats_card_title");
    heading->set_xalign(0);
    // Wrapped only between words (in Thai at the breaks Pango finds between them): a word is
    // never split. Where the longest does not fit beside the server card, the home page stacks
    // the cards instead (`sideBySideWidth`).
    heading->set_line_wrap(true);
    heading->set_line_wrap_mode(Pango::WRAP_WORD);
    heading->get_style_context()->add_class("dim-label");
    card->pack_start(*heading, Gtk::PACK_SHRINK);
    auto* gap = Gtk::make_managed<Gtk::Box>();
    gap->set_size_request(-1, 2);
    card->pack_start(*gap, Gtk::PACK_SHRINK);
  }
  std::vector<Gtk::Widget*> lines;
  for (auto& row : rows) {
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 2);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(row.iconName, Gtk::ICON_SIZE_MENU);
    icon->set_pixel_size(14);
    if (row.tooltip) icon->set_tooltip_text(*row.tooltip);
    if (row.iconCss) {
      auto css = Gtk::CssProvider::create();
      css->load_from_data("image { color: " + *row.iconCss + "; }");
      icon->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    line->pack_start(*icon, Gtk::PACK_SHRINK);
    line->pack_start(*row.value, Gtk::PACK_EXPAND_WIDGET);
    lines.push_back(line);
  }
  for (auto* w : core::widgets::spaceBy(lines)) card->pack_start(*w, Gtk::PACK_SHRINK);
  return card;
}

SideBarStatsOverview::SideBarStatsOverview(tk::state::Container& container,
                                           const core::localization::Translations& t,
                                           bool sideBySide,
                                           std::function<Gtk::Widget*()> serverCard)
    : Gtk::Box(sideBySide ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL, 8),
      container_(container) {
  set_name("stats_overview");
  const int padX = sideBySide ? kSideBySidePadX : 6, padY = sideBySide ? 4 : 3;
  Gtk::Widget* server = serverCard ? serverCard() : nullptr;
  auto* serverSlot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  serverSlot->set_name("stats_server_card");
  if (server != nullptr) serverSlot->pack_start(*server, Gtk::PACK_EXPAND_WIDGET);
  const auto& texts = t.stats();
  Gtk::Widget* traffic =
      makeStatsCard(texts.trafficLive(), padX, padY,
                    {{smallLabel(&up_), "go-up-symbolic", texts.uplink(), "#22a06b"},
                     {smallLabel(&down_), "go-down-symbolic", texts.downlink(), "#e5484d"}});
  traffic->set_name("stats_traffic_card");
  for (Gtk::Widget* child : dynamic_cast<Gtk::Container*>(traffic)->get_children()) {
    if (child->get_name() == "stats_card_title") title_ = dynamic_cast<Gtk::Label*>(child);
  }
  if (sideBySide) {
    // Three fifths and two fifths: five equal cells, the server card spanning three.
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_column_homogeneous(true);
    grid->set_column_spacing(kGridSpacing);
    grid->attach(*serverSlot, 0, 0, kGridCells - kTrafficSpan, 1);
    grid->attach(*traffic, kGridCells - kTrafficSpan, 0, kTrafficSpan, 1);
    grid->set_hexpand(true);
    pack_start(*grid, Gtk::PACK_EXPAND_WIDGET);
  } else {
    pack_start(*serverSlot, Gtk::PACK_SHRINK);
    pack_start(*traffic, Gtk::PACK_SHRINK);
  }
  stats_ = container_.listen(statsNotifierProvider,
                             [this](const tk::state::AsyncValue<StatsEntity>*,
                                    const tk::state::AsyncValue<StatsEntity>&) { update(); });
  update();
  show_all();
}

SideBarStatsOverview::~SideBarStatsOverview() = default;

void SideBarStatsOverview::update() {
  const auto& v = container_.read(statsNotifierProvider);
  const StatsEntity s = v.valueOrNull() ? *v.valueOrNull() : StatsEntity::empty();
  up_.set_text(utils::speed(s.uplink));
  down_.set_text(utils::speed(s.downlink));
}

int SideBarStatsOverview::sideBySideWidth() const {
  if (title_ == nullptr) return 0;
  int minimum = 0, natural = 0;
  title_->get_preferred_width(minimum, natural);  // the longest word
  // The grid's cells are equal: the traffic card's share, rounded up as the grid rounds it.
  const int spanned = minimum + 2 * kSideBySidePadX - (kTrafficSpan - 1) * kGridSpacing;
  const int cell = (spanned + kTrafficSpan - 1) / kTrafficSpan;
  return kGridCells * cell + (kGridCells - 1) * kGridSpacing;
}

std::pair<std::string, std::string> SideBarStatsOverview::rates() const {
  return {up_.get_text(), down_.get_text()};
}

}  // namespace app::features::stats
