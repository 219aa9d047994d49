/*
 * Draws the active server's name and delay and its exit address, as GTK widgets that redraw
 * themselves from the state container. Pure helpers first turn raw addresses, country codes and
 * delays into display text or into nothing, and the widgets then choose between text, placeholder
 * and prompt from that result. Provider listeners drive the redraws: the panel and the delay
 * indicator empty a box and fill it again, while the address text only rewrites its label. Taps
 * and long presses go to the notifiers, and what they change returns through the listeners.
 * Listeners capture raw pointers, so each subscribing widget cancels its subscriptions in its
 * destructor.
 */
#include "app/features/proxy/view/active_proxy_views.h"

#include <glibmm/markup.h>
#include <gtkmm/image.h>
#include <gtkmm/stack.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/core/utils/ip_utils.h"
#include "app/core/widgets/animated_visibility.h"
#include "app/core/widgets/child_widgets.h"
#include "app/core/widgets/circle_flag.h"
#include "app/core/widgets/icon_button.h"
#include "app/core/widgets/skeleton.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/proxy/notifier/active_proxy_notifier.h"
#include "app/features/proxy/notifier/ip_info_notifier.h"
#include "app/singbox/outbound_inspection.h"
#include "base/ascii_case.h"
#include "base/text.h"

namespace app::features::proxy {

namespace {

using core::localization::Translations;

using core::widgets::iconImage;

// A one-off read with no listener attached, so callers get the state of this moment. A service
// state that has no value yet counts as not connected.
bool connectedIn(tk::state::Container& container) {
  const auto& running = container.read(connection::serviceRunningProvider);
  return running.valueOrNull() && *running.valueOrNull();
}

// A tap is a release of the first button that did not end a long press.
void onTap(Gtk::EventBox& box, std::function<void()> action, const bool* longPressed = nullptr) {
  box.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  // The flag is read through its pointer at release time, not copied at connect time, so it must
  // live as long as the box. Returning false lets the event travel on to other handlers, and an
  // empty action is simply skipped.
  box.signal_button_release_event().connect([action, longPressed](GdkEventButton* event) {
    if (event->button == 1 && !(longPressed && *longPressed) && action) action();
    return false;
  });
}

}  // namespace

std::optional<std::string> parseDisplayIp(const std::string& text) {
  const std::string trimmed(base::trim(text));
  if (trimmed.empty()) return std::nullopt;
  const auto ip = core::utils::parseIpAddress(trimmed);
  if (!ip) return std::nullopt;
  const auto& b = ip->bytes;
  if (ip->version == 4 && b[0] == 198 && (b[1] == 18 || b[1] == 19)) return std::nullopt;
  // Only addresses whose first 16 bits are fc00 are dropped; fd00::1, for example, is still shown.
  if (ip->version == 6 && b[0] == 0xfc && b[1] == 0x00) return std::nullopt;
  return trimmed;
}

// Masking applies only to what parseDisplayIp accepts. Other text comes back unchanged in both
// modes, so a tap makes no visible difference to it.
std::string ipTextFor(const std::string& raw, bool show) {
  const auto display = parseDisplayIp(raw);
  if (show) return display.value_or(raw);
  return display ? core::utils::obscureIp(*display) : raw;
}

// Trimming and upper-casing come before the comparisons, so " ir " also gives "ir-shir" and "zz"
// also gives nothing. A returned code is never empty, which the badge drawing relies on.
std::optional<std::string> flagFor(const std::string& countryCode) {
  const std::string code = base::asciiUpper(std::string(base::trim(countryCode)));
  if (code.empty() || code == "ZZ" || code == "??" || code == "UNKNOWN") return std::nullopt;
  if (code == "IR") return std::string("ir-shir");
  return code;
}

// The upper bound is tighter than in delayTexts: 65000 gives no suffix here but still reads "65000
// ms" there.
std::optional<std::string> activeServerDelaySuffix(std::int64_t delay) {
  if (delay < 1 || delay > 64999) return std::nullopt;
  return " (" + std::to_string(delay) + " ms)";
}

// Zero and negative delays mean no result yet: the text stays absent, which the indicator takes as
// its cue for a skeleton, but the accessible label is filled in every case.
DelayTexts delayTexts(std::int64_t delay, const Translations& t) {
  if (delay <= 0) return {std::nullopt, t.proxies().delaySemantics().testing(), false};
  if (delay > 65000) return {t.general().timeout(), t.proxies().delaySemantics().timeout(), true};
  return {std::to_string(delay) + " ms", t.proxies().delaySemantics().result(delay), false};
}

// The container and the translations are kept by reference and must outlive the widget.
IpText::IpText(tk::state::Container& container, std::string ip, std::function<void()> onLongPress,
               const Translations& t)
    : container_(container), ip_(std::move(ip)), onLongPress_(std::move(onLongPress)), t_(t) {
  set_name("ip-text");
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_single_line_mode(true);
  // Keeps the address reading from left to right, and aligned left, under a right-to-left locale
  // too.
  label_.set_direction(Gtk::TEXT_DIR_LTR);
  label_.set_xalign(0);
  add(label_);
  longPress_ = Gtk::GestureLongPress::create(*this);
  longPress_->signal_pressed().connect([this](double, double) {
    longPressed_ = true;
    if (onLongPress_) onLongPress_();
  });
  // Each new press clears the flag. Without this, the first long press would block every later
  // tap, since nothing else resets it.
  signal_button_press_event().connect([this](GdkEventButton*) {
    longPressed_ = false;
    return false;
  });
  // A long press sets the flag before the button comes up, so the release that ends it does not
  // also toggle the mask.
  onTap(
      *this, [this] { tap(); }, &longPressed_);
  // The constructor sets no text itself: the label gets its content through this listener. The
  // subscription also counts as a user of the auto-disposed switch for as long as the widget
  // lives.
  show_ = container_.listen(
      showIpProvider, [this](const bool*, const bool& show) { render(show); }, true);
}

IpText::~IpText() { show_.cancel(); }

// Does not touch its own label: the toggle reaches render through the listener, here and in every
// other IpText on the same container.
void IpText::tap() { container_.notifier(showIpProvider).toggle(); }

void IpText::render(bool show) {
  // The address may come from a remote service: it reaches the label as plain text only.
  label_.set_text(ipTextFor(ip_, show));
  label_.set_name(show ? "visible_ip" : "hidden_ip");
  // The accessible name says whether the address is shown or hidden; it does not contain the
  // address.
  get_accessible()->set_name(show ? t_.proxies().ipInfoSemantics().address()
                                  : t_.general().hidden());
}

UnknownIpText::UnknownIpText(std::string text, std::function<void()> tap, const Translations& t) {
  set_name("unknown-ip-text");
  label_.set_text(text);
  label_.get_style_context()->add_class("vex-small-text");
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_xalign(0);
  add(label_);
  get_accessible()->set_name(t.proxies().ipInfoSemantics().address());
  // No long-press flag is passed, so releasing the first button runs the action however long it
  // was held.
  onTap(*this, std::move(tap));
}

IpCountryFlag::IpCountryFlag(std::string countryCode, int size, const Translations& t,
                             const core::assets::AssetBundle* flags)
    : flag_(flagFor(countryCode)),
      size_(size),
      flags_(flags != nullptr ? flags : &core::assets::AssetBundle::main()) {
  // The widget name is fixed here because the flag is worked out once, from the constructor's
  // code, and does not change later.
  set_name(flag_ ? "country-flag" : "country-unknown");
  set_size_request(size, size);
  get_accessible()->set_name(t.proxies().ipInfoSemantics().country());
}

// Everything is centred in the allocation and limited to the requested size: 30 by 20 px with size
// 16 gives a side of 16 around (15, 10).
bool IpCountryFlag::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  const double side = std::min<double>({w, h, static_cast<double>(size_)});
  const double cx = w / 2;
  const double cy = h / 2;
  if (!flag_) {
    // A help sign of 18 px: a ring with a question mark.
    const double r = std::min(9.0, side / 2);
    cr->set_source_rgba(0.45, 0.45, 0.5, 1);
    cr->set_line_width(1.5);
    // The path is 1 px inside r to leave room for the stroke: with side 16, r is 8, the path
    // radius 7 and the outer edge 7.75.
    cr->arc(cx, cy, r - 1, 0, 2 * M_PI);
    cr->stroke();
    cr->select_font_face("sans-serif", Cairo::FONT_SLANT_NORMAL, Cairo::FONT_WEIGHT_BOLD);
    cr->set_font_size(r * 1.2);
    Cairo::TextExtents e;
    cr->get_text_extents("?", e);
    // Subtracting the bearings centres the visible ink of the glyph rather than its origin, which
    // would sit off centre.
    cr->move_to(cx - e.width / 2 - e.x_bearing, cy - e.height / 2 - e.y_bearing);
    cr->show_text("?");
    return true;
  }
  // The circular flag, 2 px inside the square.
  const double r = std::max(1.0, side / 2 - 2);
  // With side 16 the radius is 6 and the diameter passed on 12; the floor of 1 keeps the radius
  // positive in a tiny allocation. A false result falls through to the badge.
  if (core::widgets::drawCircleFlag(cr, *flags_, *flag_, cx, cy, 2 * r)) return true;
  // Without a flag image: a round badge in a colour of the code, with the code in white.
  unsigned hash = 2166136261u;
  // A 32-bit FNV-1a hash, whose unsigned overflow wraps by definition. It depends on the code
  // alone, so a country keeps its colour across redraws.
  for (unsigned char c : *flag_) hash = (hash ^ c) * 16777619u;
  const double hue = (hash % 360) / 360.0;
  // Each channel stays between 0 and 0.7, dark enough for white text. Hue 0 gives red 0.7 and
  // green and blue 0.175 each.
  auto channel = [hue](double offset) { return 0.35 + 0.35 * std::cos(2 * M_PI * (hue + offset)); };
  cr->set_source_rgb(channel(0), channel(1.0 / 3), channel(2.0 / 3));
  cr->arc(cx, cy, r, 0, 2 * M_PI);
  cr->fill();
  // Upper-cased again because of the one lower-case value: "ir-shir" becomes "IR".
  const std::string code = base::asciiUpper(flag_->substr(0, 2));
  cr->set_source_rgb(1, 1, 1);
  cr->select_font_face("sans-serif", Cairo::FONT_SLANT_NORMAL, Cairo::FONT_WEIGHT_BOLD);
  cr->set_font_size(r * 0.9);
  Cairo::TextExtents e;
  cr->get_text_extents(code, e);
  cr->move_to(cx - e.width / 2 - e.x_bearing, cy - e.height / 2 - e.y_bearing);
  cr->show_text(code);
  return true;
}

ActiveProxyDelayIndicator::ActiveProxyDelayIndicator(tk::state::Container& container,
                                                     const Translations& t)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container), t_(t) {
  set_name("active-proxy-delay");
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  content->set_halign(Gtk::ALIGN_CENTER);
  auto* reveal = Gtk::make_managed<core::widgets::AnimatedVisibility>(*content, false);
  pack_start(*reveal, Gtk::PACK_SHRINK);
  // The captured content and reveal are managed children of this box, so they stay valid until it
  // is destroyed, and the destructor cancels the listener before that.
  state_ = container_.listen(
      activeProxyNotifierProvider,
      [this, content, reveal](const ActiveProxyState*, const ActiveProxyState& state) {
        // Deleted, not only removed: a removed managed child would live on.
        core::widgets::clearChildren(*content);
        // With no active server the row has already been emptied, so hiding it and returning
        // leaves nothing stale behind.
        const ProxyItemEntity* item = activeProxyOf(state);
        reveal->setShown(item != nullptr);
        if (!item) return;
        auto* button = Gtk::make_managed<Gtk::EventBox>();
        button->set_name("active-proxy-delay-button");
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
        row->set_halign(Gtk::ALIGN_CENTER);
        row->pack_start(
            *iconImage("network-wireless-signal-good-symbolic", Gtk::ICON_SIZE_BUTTON, 16),
            Gtk::PACK_SHRINK);
        const DelayTexts texts = delayTexts(item->urlTestDelay, t_);
        if (texts.text) {
          auto* label = Gtk::make_managed<Gtk::Label>();
          label->set_name("active-proxy-delay-text");
          label->set_markup("<b>" + Glib::Markup::escape_text(*texts.text) + "</b>");
          if (texts.timeout) label->get_style_context()->add_class("vex-danger");
          row->pack_start(*label, Gtk::PACK_SHRINK);
        } else {
          row->pack_start(*Gtk::make_managed<core::widgets::ShimmerSkeleton>(48, 18),
                          Gtk::PACK_SHRINK);
        }
        button->add(*row);
        button->get_accessible()->set_name(texts.label);
        button->set_halign(Gtk::ALIGN_CENTER);
        // The tag is copied into the handler because a tap may come long after this callback, when
        // the state that item was taken from may have been replaced.
        onTap(*button, [this, tag = item->tag] {
          container_.notifier(activeProxyNotifierProvider).urlTest(tag);
        });
        content->pack_start(*button, Gtk::PACK_SHRINK);
        // The widgets are new on each state change and GTK creates them hidden, so they must be
        // shown each time.
        content->show_all();
      },
      true);
}

ActiveProxyDelayIndicator::~ActiveProxyDelayIndicator() { state_.cancel(); }

namespace {

// The status panel: two rows redrawn from the active proxy and the IP information.
class ActiveProxyPanel final : public Gtk::Box {
 public:
  ActiveProxyPanel(tk::state::Container& container, const Translations& t)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), container_(container), t_(t) {
    set_name("active-proxy-panel");
    get_style_context()->add_class("vex-card");
    set_border_width(12);
    pack_start(server_, Gtk::PACK_SHRINK);
    pack_start(address_, Gtk::PACK_SHRINK);
    // The two rows have separate listeners, so a new delay does not rebuild the address row, and
    // an IP look-up leaves the server row alone.
    active_ = container_.listen(
        activeProxyNotifierProvider,
        [this](const ActiveProxyState*, const ActiveProxyState& s) { renderServer(s); }, true);
    ip_ = container_.listen(
        ipInfoNotifierProvider, [this](const IpInfoState*, const IpInfoState& s) { renderIp(s); },
        true);
    show_all();
  }
  ~ActiveProxyPanel() override {
    active_.cancel();
    ip_.cancel();
  }

 private:
  // Deleted, not only removed: every render would otherwise leave its widgets behind.
  static void clear(Gtk::Box& box) { core::widgets::clearChildren(box); }
  // Only while connected; disconnected, the address views ignore taps and long presses.
  void refresh() {
    if (connectedIn(container_)) container_.notifier(ipInfoNotifierProvider).refresh();
  }
  // Keeps "..." when no server is active. The connection is read only during a render, so the
  // suffix appears or goes with the next proxy state.
  void renderServer(const ActiveProxyState& state) {
    clear(server_);
    server_.pack_start(*iconImage("network-server-symbolic", Gtk::ICON_SIZE_BUTTON, 16),
                       Gtk::PACK_SHRINK);
    std::string markup = "...";
    if (const ProxyItemEntity* item = activeProxyOf(state)) {
      const auto selected = item->selectedName();
      // A group shows the name of its selected member; a missing or blank selection falls back to
      // the item's own name. Names are escaped because they go into markup, where a bare "&" would
      // make the whole label fail to parse.
      markup = Glib::Markup::escape_text(selected && !base::trim(*selected).empty() ? *selected
                                                                                    : item->name());
      if (connectedIn(container_)) {
        if (auto delay = activeServerDelaySuffix(item->urlTestDelay)) {
          markup += "<span weight=\"600\">" + Glib::Markup::escape_text(*delay) + "</span>";
        }
      }
    }
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_markup(markup);
    label->set_name("active-proxy-name");
    // Wrapped, within words where it must, rather than cut in a narrow card.
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label->set_xalign(0);
    label->get_accessible()->set_name(t_.proxies().activeProxySemanticLabel());
    server_.pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    server_.show_all();
  }
  // A look-up can fail in two ways, as an outcome holding an error or as an exception; both end in
  // the prompt, so the row always offers a way to retry.
  void renderIp(const IpInfoState& state) {
    clear(address_);
    state.when(
        [&] {
          address_.pack_start(*iconImage("network-workgroup-symbolic", Gtk::ICON_SIZE_BUTTON, 16),
                              Gtk::PACK_SHRINK);
          address_.pack_start(*Gtk::make_managed<core::widgets::ShimmerSkeleton>(96, 14),
                              Gtk::PACK_SHRINK);
        },
        [&](const IpInfoOutcome& outcome) {
          if (!outcome) {
            // Only the unknownIp kind selects the "Check IP" wording.
            unknownAddress(outcome.error()->kind() == ProxyFailure::Kind::unknownIp);
            return;
          }
          // The chain's value when no source knew the address is no address to show: it reads
          // as the failed look-up it is.
          if (outcome->ip == IpInfo::unknown().ip) {
            unknownAddress(false);
            return;
          }
          address_.pack_start(*Gtk::make_managed<IpCountryFlag>(outcome->countryCode, 16, t_),
                              Gtk::PACK_SHRINK);
          // Each render makes a new IpText, but the shared switch outlives a short gap without
          // listeners, so an unmasked address stays unmasked across a quick refresh.
          address_.pack_start(*Gtk::make_managed<IpText>(
                                  container_, outcome->ip, [this] { refresh(); }, t_),
                              Gtk::PACK_EXPAND_WIDGET);
        },
        [&](std::exception_ptr) { unknownAddress(false); });
    address_.show_all();
  }
  // The prompt in place of the address: "Check IP" when nothing was looked up (or the look-up
  // was called off), "Unknown IP" for any other failure and when no source knew the address.
  void unknownAddress(bool check) {
    address_.pack_start(*iconImage("dialog-question-symbolic", Gtk::ICON_SIZE_BUTTON, 16),
                        Gtk::PACK_SHRINK);
    // Both wordings carry the same action: the flag changes the text, not what a tap does.
    address_.pack_start(
        *Gtk::make_managed<UnknownIpText>(
            check ? t_.proxies().checkIp() : t_.proxies().unknownIp(), [this] { refresh(); }, t_),
        Gtk::PACK_EXPAND_WIDGET);
  }

  tk::state::Container& container_;
  const Translations& t_;
  // The rows are plain members, not managed widgets: renders delete their children, while the rows
  // themselves live as long as the panel.
  Gtk::Box server_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box address_{Gtk::ORIENTATION_HORIZONTAL, 8};
  tk::Subscription active_;
  tk::Subscription ip_;
};

}  // namespace

// The returned widget is managed, so the caller must put it in a container, which then owns and
// deletes it. It listens from construction on.
Gtk::Widget* buildActiveProxyPanel(tk::state::Container& container, const Translations& t) {
  return Gtk::make_managed<ActiveProxyPanel>(container, t);
}

Gtk::Widget* buildActiveProxyDelayIndicator(tk::state::Container& container,
                                            const Translations& t) {
  auto* indicator = Gtk::make_managed<ActiveProxyDelayIndicator>(container, t);
  // Shown here because the indicator's constructor does not show itself, whereas the panel's does.
  indicator->show_all();
  return indicator;
}

}  // namespace app::features::proxy
