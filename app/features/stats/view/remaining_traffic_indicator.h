// A thin bar showing how much of a subscription's traffic is used: the fill is the used ratio
// kept between 0 and 1 (a ratio that is not a number or infinite fills nothing), drawn as a
// left-to-right gradient whose colours follow the ratio (blue below 0.25, yellow-green below 0.65,
// red from there), and animated to a new ratio over 400 ms. Main loop thread only.
#pragma once

#include <gtkmm.h>

#include "app/core/theme/color.h"

namespace app::features::stats {

struct TrafficGradient {
  core::theme::Argb from = 0;
  core::theme::Argb to = 0;
  bool operator==(const TrafficGradient&) const = default;
};
TrafficGradient trafficGradient(double ratio);
double trafficFill(double ratio);

class RemainingTrafficIndicator final : public Gtk::DrawingArea {
 public:
  explicit RemainingTrafficIndicator(double ratio);
  void setRatio(double ratio);
  double ratio() const { return ratio_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double shownFill() const;
  double ratio_;
  double fromFill_ = 0;
  gint64 startedAt_ = 0;
  sigc::connection animation_;
};

}  // namespace app::features::stats
