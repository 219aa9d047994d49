/*
 * Draws a round button with a pulsing glow and ties it, with the text below it, to the connection
 * state. A change in one of three providers runs `update()`, which builds a model and hands it to
 * the circle; that drops the cached frames and asks for a redraw. A chain of single-shot timers,
 * alive only while the circle is mapped, moves `shownStep_` on, and drawing fills in the frame of
 * that step when it is first needed. Taps come back through `onTap` to `tapped()`, which decides
 * between disconnecting, connecting and asking first.
 */
#include "app/features/home/view/connection_button.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/core/assets/asset_bundle.h"
#include "app/core/logger/logger.h"
#include "app/core/preferences/experimental_notice.h"
#include "app/core/preferences/preference_provider.h"
#include "app/core/preferences/preferences_entry.h"

namespace app::features::home {
namespace {

namespace theme = core::theme;
// Room around the circle for the glow and the growth of the pulse.
constexpr int kMargin = 36;

// Cairo takes channels from 0 to 1, so the bytes are divided by 255. `opacity` multiplies the
// colour's own alpha: alpha 0xFF with 0.85 gives 0.85.
void setSource(const Cairo::RefPtr<Cairo::Context>& cr, theme::Argb c, double opacity = 1) {
  cr->set_source_rgba(theme::redOf(c) / 255.0, theme::greenOf(c) / 255.0, theme::blueOf(c) / 255.0,
                      theme::alphaOf(c) / 255.0 * opacity);
}

}  // namespace

// As the most derived class this one has to initialise the virtual base `Glib::ObjectBase` itself;
// the name given there registers a custom GType.
ConnectionButtonCircle::ConnectionButtonCircle()
    : Glib::ObjectBase("VexConnectionButtonCircle"),
      core::widgets::Activatable(core::widgets::ActivatableShape::drawn) {
  set_name("home_connection_button");
  core::widgets::setActivation(
      *this,
      [this] {
        // Looked up at each activation, so `onTap` may be set after construction, as
        // `ConnectionButton` does. The enabled check below likewise reads the current model.
        if (onTap) onTap();
      },
      [this] { return model_.enabled; });
  // With a 148 px circle this asks for 148 + 2 * 36 = 220 px each way.
  set_size_request(kConnectionButtonSize + 2 * kMargin, kConnectionButtonSize + 2 * kMargin);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  signal_button_release_event().connect([this](GdkEventButton* e) {
    const double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
    // Only the circle at its resting size takes clicks: a release 75 px from the centre of a 148
    // px circle falls outside the radius of 74 and does nothing, even while the pulse has grown
    // past it.
    const bool inside = std::hypot(e->x - cx, e->y - cy) <= kConnectionButtonSize / 2.0;
    if (e->button == 1 && inside) core::widgets::activate(*this);
    // Ends the handling of the event here, for releases outside the circle too.
    return true;
  });
}

void ConnectionButtonCircle::setModel(const ConnectionButtonModel& model, theme::Argb glow,
                                      theme::Argb surface, core::assets::AssetBundle& assets) {
  model_ = model;
  glow_ = glow;
  surface_ = surface;
  if (imageKey_ != model.image) {
    // Stored before loading, so an image that fails is not read again on each model change, only
    // once a different one has been asked for in between.
    imageKey_ = model.image;
    try {
      // Fitted into 148 * 3 / 4 = 111 px each way with its proportions kept. In gtkmm 3
      // `Glib::Error` does not derive from `std::exception`, hence the two handlers; after either,
      // the circle is drawn without an image.
      image_ = Gdk::Pixbuf::create_from_file(assets.path(model.image).string(),
                                             kConnectionButtonSize * 3 / 4,
                                             kConnectionButtonSize * 3 / 4, true);
    } catch (const std::exception& e) {
      image_.reset();
      core::logger::Logger::named("ConnectionButton").warning(e.what());
    } catch (const Glib::Error& e) {
      image_.reset();
      core::logger::Logger::named("ConnectionButton").warning(e.what());
    }
  }
  auto accessible = get_accessible();
  accessible->set_name(model.label);
  atk_object_notify_state_change(accessible->gobj(), ATK_STATE_ENABLED, model.enabled);
  // The frames have the colours, the image and the enabled look painted in, so none of them fits
  // the new model.
  frames_.clear();
  queue_draw();
}

// The monotonic clock counts microseconds and ignores changes of the system time, so setting the
// clock cannot make the pulse jump.
double ConnectionButtonCircle::pulseElapsedMs() const {
  return (g_get_monotonic_time() - startedAt_) / 1000.0;
}

// The pulse starts over each time the button appears. `startedAt_` has to be set before
// `schedulePulse()`, which works out its first wait from it.
void ConnectionButtonCircle::on_map() {
  Gtk::DrawingArea::on_map();
  startedAt_ = g_get_monotonic_time();
  shownStep_ = pulseStep(0);
  schedulePulse();
}

void ConnectionButtonCircle::on_unmap() {
  // The timer renews itself, so without this it would go on waking the app while the button is
  // hidden.
  pulse_.disconnect();
  Gtk::DrawingArea::on_unmap();
}

// The timer wakes when the pulse reaches its next step (about five times a second), not
// before, and the redraw covers only the square the glow reaches, so the idle app stays cheap.
void ConnectionButtonCircle::schedulePulse() {
  // Rounded up and one millisecond added, so the timer does not wake just short of the step: 179.2
  // ms left gives a wait of 181. Each wait is computed afresh from the clock, so late wake-ups do
  // not add up.
  const auto wait = static_cast<unsigned>(std::ceil(msUntilNextPulseStep(pulseElapsedMs()))) + 1;
  pulse_ = Glib::signal_timeout().connect(
      [this] {
        const int step = pulseStep(pulseElapsedMs());
        // `std::exchange` stores the new step and passes on the old one, as the redraw needs both.
        if (step != shownStep_) queuePulseDraw(std::exchange(shownStep_, step), step);
        schedulePulse();
        // Ends this timer; `schedulePulse()` has already put its successor in `pulse_`. Returning
        // true would leave two running.
        return false;
      },
      wait);
}

void ConnectionButtonCircle::queuePulseDraw(int from, int to) {
  // The larger of the two glows counts: when the pulse shrinks, the rim of the old glow has to be
  // erased too.
  const double reach = std::max(buttonPulseLook(pulseStepValue(from), model_.enabled).reach(),
                                buttonPulseLook(pulseStepValue(to), model_.enabled).reach());
  const int w = get_allocated_width(), h = get_allocated_height();
  // Rounded outwards with a pixel to spare, then clamped to the widget. At a width of 220 and a
  // reach of 100.5, x runs from floor(9.5) - 1 = 8 to ceil(210.5) + 1 = 212.
  const int x0 = std::max(0, static_cast<int>(std::floor(w / 2.0 - reach)) - 1);
  const int y0 = std::max(0, static_cast<int>(std::floor(h / 2.0 - reach)) - 1);
  const int x1 = std::min(w, static_cast<int>(std::ceil(w / 2.0 + reach)) + 1);
  const int y1 = std::min(h, static_cast<int>(std::ceil(h / 2.0 + reach)) + 1);
  queue_draw_area(x0, y0, x1 - x0, y1 - y0);
}

bool ConnectionButtonCircle::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The pulse is drawn once per step and model, then only copied, so the glow costs next to
  // nothing while the app idles.
  const int w = get_allocated_width(), h = get_allocated_height();
  if (frameSize_ != std::pair(w, h)) {
    frames_.clear();
    frameSize_ = {w, h};
  }
  const int step = shownStep_;
  // Makes empty slots only; each is painted when its step first comes up, so a full set builds up
  // over the first run of the pulse.
  if (frames_.empty()) frames_.resize(kPulseSteps);
  auto& frame = frames_[step];
  if (!frame) {
    frame = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    drawFrame(Cairo::Context::create(frame), pulseStepValue(step));
  }
  cr->set_source(frame, 0, 0);
  cr->paint();
  // The focus mark runs just outside the circle at its largest.
  const double r = kConnectionButtonSize / 2.0 * buttonPulseLook(1, true).scale + 4;
  core::widgets::drawFocusMark(*this, cr, w / 2.0 - r, h / 2.0 - r, 2 * r, 2 * r, r);
  return true;
}

void ConnectionButtonCircle::drawFrame(const Cairo::RefPtr<Cairo::Context>& cr, double v) {
  const double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
  const ButtonPulseLook look = buttonPulseLook(v, model_.enabled);
  const double scale = look.scale, spread = look.spread, blur = look.blur, opacity = look.opacity;
  const double r = kConnectionButtonSize / 2.0 * scale;

  // The glow: a shadow of the glow colour, its blur as a radial fall-off.
  auto glow =
      Cairo::RadialGradient::create(cx, cy, r + spread - blur / 2, cx, cy, r + spread + blur / 2);
  // With a radius of 74, a spread of 4 and a blur of 20 the fade runs from 68 to 88 px and is half
  // gone at 78. The glow colour's own alpha is not used; the pulse's opacity takes its place.
  const theme::Argb g = glow_;
  glow->add_color_stop_rgba(0, theme::redOf(g) / 255.0, theme::greenOf(g) / 255.0,
                            theme::blueOf(g) / 255.0, opacity);
  glow->add_color_stop_rgba(1, theme::redOf(g) / 255.0, theme::greenOf(g) / 255.0,
                            theme::blueOf(g) / 255.0, 0);
  cr->set_source(glow);
  cr->arc(cx, cy, r + spread + blur / 2, 0, 2 * M_PI);
  cr->fill();

  // Painted over the glow; at 0.85 a disabled button lets some of it shine through.
  setSource(cr, surface_, model_.enabled ? 1 : 0.85);
  cr->arc(cx, cy, r, 0, 2 * M_PI);
  cr->fill();
  if (image_) {
    cr->save();
    // With the origin at the centre, the scaling makes the image grow evenly with the circle. The
    // offsets of minus half its size then centre it.
    cr->translate(cx, cy);
    cr->scale(scale, scale);
    Gdk::Cairo::set_source_pixbuf(cr, image_, -image_->get_width() / 2.0,
                                  -image_->get_height() / 2.0);
    cr->paint_with_alpha(model_.enabled ? 1 : 0.6);
    cr->restore();
  }
}

ConnectionButton::ConnectionButton(ConnectionButtonServices services,
                                   const core::localization::Translations& t)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), services_(std::move(services)), t_(t) {
  set_halign(Gtk::ALIGN_CENTER);
  pack_start(circle_, Gtk::PACK_SHRINK);
  label_.set_name("home_connection_label");
  label_.get_style_context()->add_class("title");
  pack_start(label_, Gtk::PACK_SHRINK);
  // The subscriptions below only report changes, as far as this class relies on them: the direct
  // `update()` at the end gives the circle its first model. The generic lambda has no single
  // signature, so each `listen` gets it wrapped in a `std::function` of the provider's type.
  circle_.onTap = [this] { tapped(); };
  auto& c = *services_.container;
  auto changed = [this](const auto*, const auto&) { update(); };
  subscriptions_.push_back(c.listen(
      connection::connectionNotifierProvider,
      std::function<void(const connection::ConnectionState*, const connection::ConnectionState&)>(
          changed)));
  subscriptions_.push_back(c.listen(connection::connectionActionLockedProvider,
                                    std::function<void(const bool*, const bool&)>(changed)));
  subscriptions_.push_back(c.listen(
      connection::connectionEntryAllowedProvider,
      std::function<void(const tk::state::AsyncValue<bool>*, const tk::state::AsyncValue<bool>&)>(
          changed)));
  update();
  show_all();
}

// Closed before the members go: the notice's answer may still be pending and checks a lifetime
// taken from this scope.
ConnectionButton::~ConnectionButton() { scope_.close(); }

void ConnectionButton::update() {
  auto& c = *services_.container;
  const auto& entry = c.read(connection::connectionEntryAllowedProvider);
  // Three cases: empty while the check has no value, otherwise its yes or no.
  std::optional<bool> allowed;
  if (const bool* v = entry.valueOrNull()) allowed = *v;
  const ConnectionButtonModel m =
      connectionButtonModel(c.read(connection::connectionNotifierProvider),
                            c.read(connection::connectionActionLockedProvider), allowed, t_);
  theme::ThemeData data;
  if (services_.theme) data = services_.theme();
  const auto& buttons = data.connectionButton;
  // A colour of 0 counts as not set and gives way to the built-in one. The danger colour is the
  // starting point, which the idle and active glows replace.
  theme::Argb glow =
      data.semanticColors.dangerColor ? data.semanticColors.dangerColor : theme::Argb{0xFFE5484D};
  if (m.glow == ButtonGlow::idle) glow = buttons.idleColor ? buttons.idleColor : 0xFF6B7280;
  if (m.glow == ButtonGlow::active) glow = buttons.activeColor ? buttons.activeColor : 0xFF22C55E;
  const theme::Argb surface = data.scheme.surface ? data.scheme.surface : theme::kWhite;
  circle_.setModel(m, glow, surface,
                   services_.assets ? *services_.assets : core::assets::AssetBundle::main());
  // After a failed connect, and while the state loads, the circle shows no text, yet a tap
  // connects (or will once enabled): a screen reader names it by that action rather than not at
  // all.
  if (m.label.empty() && m.tap != ButtonTap::disconnect) {
    // Has to follow `setModel()`, which has just set the empty label as the name.
    circle_.get_accessible()->set_name(t_.connection().tapToConnect());
  }
  label_.setText(m.label);
}

void ConnectionButton::tapped() {
  auto& notifier = services_.container->notifier(connection::connectionNotifierProvider);
  auto log = [](std::exception_ptr e) {
    core::logger::Logger::named("ConnectionButton").warning("toggle failed", e);
  };
  // Uses the model the circle shows, so a tap does what the button offered. Disconnecting never
  // asks about experimental features.
  if (circle_.model().tap == ButtonTap::disconnect) {
    notifier.toggleConnection().catchError(log);
    return;
  }
  const bool experimental =
      services_.hasExperimentalFeatures && services_.hasExperimentalFeatures();
  const bool noticeOff =
      core::preferences::PreferencesEntry<bool>(
          *services_.container->read(core::preferences::sharedPreferencesProvider),
          core::preferences::kDisableExperimentalNoticeKey, false)
          .read();
  // Connects at once if there is nothing to warn about, the user has turned the notice off, no
  // notice can be shown, or the button is not on screen.
  if (!experimental || noticeOff || !services_.showExperimentalNotice || !get_mapped()) {
    notifier.toggleConnection().catchError(log);
    return;
  }
  // The answer may come after the button is gone, so the callback holds the container's pointer
  // instead of `this`, and gives up if the button's lifetime has ended or the answer is no.
  auto* container = services_.container;
  services_.showExperimentalNotice(*this).then([container, log,
                                                alive = scope_.lifetime()](bool connect) {
    if (!connect || alive.expired()) return;
    container->notifier(connection::connectionNotifierProvider).toggleConnection().catchError(log);
  });
}

}  // namespace app::features::home
