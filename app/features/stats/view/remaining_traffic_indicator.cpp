/*
 * Paints a used share as a rounded bar and eases it towards each new ratio. setRatio keeps the
 * fill now on screen as the starting point, restarts the clock and runs a timer that only asks for
 * redraws. on_draw gets the current fill from the elapsed time through shownFill, so late ticks
 * cost smoothness but not the end position.
 */
#include "app/features/stats/view/remaining_traffic_indicator.h"

#include <algorithm>
#include <cmath>

namespace app::features::stats {
namespace {

namespace theme = core::theme;
constexpr double kAnimationMs = 400;

void stop(const Cairo::RefPtr<Cairo::LinearGradient>& g, double at, theme::Argb c) {
  g->add_color_stop_rgb(at, theme::redOf(c) / 255.0, theme::greenOf(c) / 255.0,
                        theme::blueOf(c) / 255.0);
}

void roundedBar(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h) {
  const double r = std::min(h / 2, 16.0);
  cr->begin_new_sub_path();
  cr->arc(w - r, r, r, -M_PI / 2, 0);
  cr->arc(w - r, h - r, r, 0, M_PI / 2);
  cr->arc(r, h - r, r, M_PI / 2, M_PI);
  cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

}  // namespace

TrafficGradient trafficGradient(double ratio) {
  if (ratio < 0.25) return {0xFF5DCDFB, 0xFF3192F8};
  if (ratio < 0.65) return {0xFFCDC740, 0xFF627320};
  return {0xFFF15251, 0xFF8B1E24};  // also a ratio that is not a number
}

double trafficFill(double ratio) {
  if (!std::isfinite(ratio)) return 0;
  return std::clamp(ratio, 0.0, 1.0);
}

RemainingTrafficIndicator::RemainingTrafficIndicator(double ratio) : ratio_(ratio) {
  set_name("remaining_traffic_indicator");
  set_size_request(-1, 6);
  set_hexpand(true);
  set_valign(Gtk::ALIGN_CENTER);
  startedAt_ = g_get_monotonic_time();
  setRatio(ratio);
}

double RemainingTrafficIndicator::shownFill() const {
  const double t =
      std::clamp((g_get_monotonic_time() - startedAt_) / 1000.0 / kAnimationMs, 0.0, 1.0);
  // Cubic ease-out: halfway, at 200 ms, eased is 1 - 0.5^3 = 0.875, so a move from 0 to 0.4
  // already shows 0.35.
  const double eased = 1 - std::pow(1 - t, 3);
  return fromFill_ + (trafficFill(ratio_) - fromFill_) * eased;
}

void RemainingTrafficIndicator::setRatio(double ratio) {
  // Has to come before ratio_ and startedAt_ change, since shownFill reads both; a change in
  // mid-animation then goes on from the fill on screen.
  fromFill_ = animation_.connected() || startedAt_ != 0 ? shownFill() : 0;
  ratio_ = ratio;
  startedAt_ = g_get_monotonic_time();
  animation_.disconnect();
  animation_ = Glib::signal_timeout().connect(
      [this] {
        // Queued before the time test, so the tick that ends the timer still brings a last redraw
        // at the full target.
        queue_draw();
        return (g_get_monotonic_time() - startedAt_) / 1000.0 < kAnimationMs;
      },
      16);
  queue_draw();
}

bool RemainingTrafficIndicator::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  auto style = get_style_context();
  Gdk::RGBA track;
  if (!style->lookup_color("theme_unfocused_bg_color", track)) track.set_rgba(0.9, 0.9, 0.92);
  roundedBar(cr, w, h);
  cr->set_source_rgba(track.get_red(), track.get_green(), track.get_blue(), 1);
  cr->fill();
  const double fill = shownFill() * w;
  if (fill <= 0) return true;
  const TrafficGradient g = trafficGradient(ratio_);
  // The gradient spans the fill, not the track, so its end colour sits at the fill's right edge.
  auto gradient = Cairo::LinearGradient::create(0, 0, std::max(fill, 1.0), 0);
  stop(gradient, 0, g.from);
  stop(gradient, 1, g.to);
  roundedBar(cr, fill, h);
  cr->set_source(gradient);
  cr->fill();
  return true;
}

}  // namespace app::features::stats
