#include "app/core/widgets/skeleton.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace app::core::widgets {
namespace {

constexpr double kShimmerPeriodUs = 1'500'000;

void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, const SkeletonBox& b, double r) {
  r = std::min({r, b.width / 2, b.height / 2});
  const double pi = std::numbers::pi;
  cr->begin_new_sub_path();
  cr->arc(b.x + b.width - r, b.y + r, r, -pi / 2, 0);
  cr->arc(b.x + b.width - r, b.y + b.height - r, r, 0, pi / 2);
  cr->arc(b.x + r, b.y + b.height - r, r, pi / 2, pi);
  cr->arc(b.x + r, b.y + r, r, pi, 3 * pi / 2);
  cr->close_path();
}

}  // namespace

SkeletonBox skeletonBox(double availableWidth, double availableHeight, std::optional<double> width,
                        double height, std::optional<double> widthFactor) {
  const double outer =
      widthFactor ? availableWidth * std::clamp(*widthFactor, 0.0, 1.0) : availableWidth;
  SkeletonBox b;
  b.width = std::max(0.0, width ? std::min(*width, outer) : outer);
  b.height = std::max(0.0, std::min(height, availableHeight));
  b.x = (availableWidth - b.width) / 2;
  b.y = (availableHeight - b.height) / 2;
  return b;
}

Skeleton::Skeleton(std::optional<double> width, double height, std::optional<double> widthFactor)
    : width_(width), height_(height), widthFactor_(widthFactor) {
  const int requestedWidth = width && !widthFactor ? static_cast<int>(std::ceil(*width)) : -1;
  set_size_request(requestedWidth, static_cast<int>(std::ceil(height)));
  if (widthFactor || !width) set_hexpand(true);
}

Gdk::RGBA Skeleton::namedColor(const char* name, const Gdk::RGBA& fallback) {
  Gdk::RGBA color;
  if (get_style_context()->lookup_color(name, color)) return color;
  return fallback;
}

bool Skeleton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const SkeletonBox box =
      skeletonBox(get_allocated_width(), get_allocated_height(), width_, height_, widthFactor_);
  Gdk::RGBA fallback;
  fallback.set_rgba(0, 0, 0, 0.6);
  const Gdk::RGBA hint = namedColor("vex_hint", fallback);
  roundedRect(cr, box, kSkeletonRadius);
  cr->set_source_rgba(hint.get_red(), hint.get_green(), hint.get_blue(), kSkeletonOpacity);
  cr->fill_preserve();
  cr->save();
  cr->clip();
  drawOverlay(cr, box);
  cr->restore();
  return true;
}

void ShimmerSkeleton::on_map() {
  Skeleton::on_map();
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    phase_ = std::fmod(static_cast<double>(clock->get_frame_time()), kShimmerPeriodUs) /
             kShimmerPeriodUs;
    queue_draw();
    return true;
  });
}

void ShimmerSkeleton::on_unmap() {
  if (tick_ != 0) remove_tick_callback(tick_);
  tick_ = 0;
  Skeleton::on_unmap();
}

void ShimmerSkeleton::drawOverlay(const Cairo::RefPtr<Cairo::Context>& cr, const SkeletonBox& box) {
  Gdk::RGBA fallback;
  fallback.set_rgba(0.5, 0.5, 0.5, 1);
  const Gdk::RGBA c = namedColor("vex_secondary", fallback);
  // A band a third of the width, entering from the left and leaving on the right.
  const double band = std::max(box.width / 3, 1.0);
  const double start = box.x - band + phase_ * (box.width + band);
  auto gradient = Cairo::LinearGradient::create(start, 0, start + band, 0);
  gradient->add_color_stop_rgba(0, c.get_red(), c.get_green(), c.get_blue(), 0);
  gradient->add_color_stop_rgba(0.5, c.get_red(), c.get_green(), c.get_blue(), 0.35);
  gradient->add_color_stop_rgba(1, c.get_red(), c.get_green(), c.get_blue(), 0);
  cr->set_source(gradient);
  cr->rectangle(box.x, box.y, box.width, box.height);
  cr->fill();
}

}  // namespace app::core::widgets
