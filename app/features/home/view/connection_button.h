// The round connection button of the home page: a 148 px circle holding the connect or
// disconnect image on a glow that pulses back and forth every 1.8 s, and the status label below
// it. `ConnectionButton` follows the connection notifier, the action lock and the entry check;
// a tap that may connect first runs the experimental-feature check. The pulse only runs while
// the button is on screen. Main loop thread only; the container must outlive the widget.
#pragma once

#include <gtkmm.h>

#include <functional>

#include "app/core/assets/asset_bundle.h"
#include "app/core/theme/app_theme.h"
#include "app/core/widgets/activatable.h"
#include "app/core/widgets/animated_text.h"
#include "app/features/home/model/home_model.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/container.h"

namespace app::features::home {

// The drawn circle of a model; a tap, Enter or Space while it has the focus, or its accessible's
// "click" runs `onTap` while the model is enabled.
class ConnectionButtonCircle final : public core::widgets::Activatable, public Gtk::DrawingArea {
 public:
  ConnectionButtonCircle();
  void setModel(const ConnectionButtonModel& model, core::theme::Argb glow,
                core::theme::Argb surface, core::assets::AssetBundle& assets);
  std::function<void()> onTap;
  const ConnectionButtonModel& model() const { return model_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  void drawFrame(const Cairo::RefPtr<Cairo::Context>& cr, double v);
  double pulseElapsedMs() const;
  void schedulePulse();
  // Redraws the part of the button that differs between two steps of the pulse.
  void queuePulseDraw(int from, int to);

  ConnectionButtonModel model_;
  std::vector<Cairo::RefPtr<Cairo::ImageSurface>> frames_;
  std::pair<int, int> frameSize_{0, 0};
  core::theme::Argb glow_ = 0;
  core::theme::Argb surface_ = 0xFFFFFFFF;
  Glib::RefPtr<Gdk::Pixbuf> image_;
  std::string imageKey_;
  sigc::connection pulse_;
  gint64 startedAt_ = 0;
  int shownStep_ = 0;  // the step drawn, or about to be
};

struct ConnectionButtonServices {
  tk::state::Container* container = nullptr;
  // Whether experimental options are on (read before a connect); empty: never.
  std::function<bool()> hasExperimentalFeatures;
  // Shows the experimental-feature notice and answers whether to connect anyway.
  std::function<tk::Future<bool>(Gtk::Widget& from)> showExperimentalNotice;
  // The theme's colours; empty: built-in defaults.
  std::function<core::theme::ThemeData()> theme;
  // Where the two images are read from; none: the program's bundle.
  core::assets::AssetBundle* assets = nullptr;
};

class ConnectionButton final : public Gtk::Box {
 public:
  ConnectionButton(ConnectionButtonServices services, const core::localization::Translations& t);
  ~ConnectionButton() override;

  ConnectionButtonCircle& circle() { return circle_; }
  const std::string& label() const { return label_.text(); }

 private:
  void update();
  void tapped();

  ConnectionButtonServices services_;
  const core::localization::Translations& t_;
  ConnectionButtonCircle circle_;
  core::widgets::AnimatedText label_{""};
  std::vector<tk::Subscription> subscriptions_;
  tk::TaskScope scope_;
};

}  // namespace app::features::home
