// Loading placeholders. `Skeleton` is a box of the given size with corners of radius 8, filled
// with the theme's hint colour at 16 % opacity, centred in a box that takes the width factor of
// the available width when one is given (without a width the placeholder fills that box).
// `ShimmerSkeleton` adds a band of the theme's secondary colour sweeping over it without end
// while it is on screen. The colours are the theme's named colours "vex_hint" and
// "vex_secondary" (see theme_css.h).
#pragma once

#include <gtkmm.h>

#include <optional>

namespace app::core::widgets {

inline constexpr double kSkeletonRadius = 8;
inline constexpr double kSkeletonOpacity = 0.16;

struct SkeletonBox {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SkeletonBox&) const = default;
};

// Where the placeholder sits in an allocation of `availableWidth` x `availableHeight`.
SkeletonBox skeletonBox(double availableWidth, double availableHeight, std::optional<double> width,
                        double height, std::optional<double> widthFactor);

class Skeleton : public Gtk::DrawingArea {
 public:
  Skeleton(std::optional<double> width, double height, std::optional<double> widthFactor = {});

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  // Drawn over the placeholder, clipped to it; nothing here.
  virtual void drawOverlay(const Cairo::RefPtr<Cairo::Context>&, const SkeletonBox&) {}
  Gdk::RGBA namedColor(const char* name, const Gdk::RGBA& fallback);

 private:
  std::optional<double> width_;
  double height_;
  std::optional<double> widthFactor_;
};

class ShimmerSkeleton : public Skeleton {
 public:
  using Skeleton::Skeleton;
  // Whether the shimmer is currently sweeping (only while the widget is mapped).
  bool shimmering() const { return tick_ != 0; }

 protected:
  void on_map() override;
  void on_unmap() override;
  void drawOverlay(const Cairo::RefPtr<Cairo::Context>& cr, const SkeletonBox& box) override;

 private:
  guint tick_ = 0;
  double phase_ = 0;  // 0..1, the band's position across the placeholder
};

}  // namespace app::core::widgets
