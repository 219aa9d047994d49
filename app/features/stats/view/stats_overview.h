// The small stats views: `StatsCard` (an optional title above rows of a leading icon and a
// value) and `SideBarStatsOverview`, the active server card beside the live traffic card
// (upload and download rates). The server card's rows belong to the active-proxy and IP views,
// which come in through `serverCard`; without them the card shows nothing. Main loop thread
// only; the container must outlive the views.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/proxy/model/proxy_entity.h"
#include "toolkit/state/container.h"

namespace app::features::stats {

// " (<delay> ms)" for a delay from 1 to 64999 ms, else nothing (not tested, or timed out).
std::string delaySuffix(std::int64_t delayMs);
// The selected member's name when the item is a group with a non-blank selection, else its own.
std::string activeServerName(const proxy::ProxyItemEntity& item);

struct StatsRow {
  Gtk::Widget* value = nullptr;  // managed
  std::string iconName;
  std::optional<std::string> tooltip;
  std::optional<std::string> iconCss;  // a colour for the icon
};

// A flat card: the title (when given) in small type, then the rows 2 px apart.
Gtk::Widget* makeStatsCard(std::optional<std::string> title, int padX, int padY,
                           std::vector<StatsRow> rows);

class SideBarStatsOverview final : public Gtk::Box {
 public:
  // `sideBySide`: the server card takes three fifths of the width, the traffic card the rest;
  // otherwise they are stacked.
  SideBarStatsOverview(tk::state::Container& container, const core::localization::Translations& t,
                       bool sideBySide, std::function<Gtk::Widget*()> serverCard);
  ~SideBarStatsOverview() override;

  // The two rate texts as shown (upload, download).
  std::pair<std::string, std::string> rates() const;
  // The width the overview needs with its cards side by side for the traffic card's title to
  // fit its longest word, so that it breaks only between words (its margins not included).
  int sideBySideWidth() const;

 private:
  void update();
  tk::state::Container& container_;
  Gtk::Label up_, down_;
  Gtk::Label* title_ = nullptr;  // the traffic card's title, managed by the card
  tk::Subscription stats_;
};

}  // namespace app::features::stats
