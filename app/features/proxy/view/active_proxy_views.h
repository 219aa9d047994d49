// The small views of the active server and its exit address:
//  - `ActiveProxyDelayIndicator`: the active server's last delay (a placeholder while untested,
//    "Timeout" above 65000 ms); a tap tests the primary group again. Empty while no server is
//    active.
//  - `IpText`: the exit address, masked until tapped (one switch shared by every IpText, reset
//    20 s after the last one goes away); a long press runs its action.
//  - `UnknownIpText`: a tappable text in place of the address ("Check IP", "Unknown IP").
//  - `IpCountryFlag`: the country's circular flag (a round badge with the code when the app has
//    no flag for it), a help icon for an unknown country.
//  - `buildActiveProxyPanel`: the status card of the home page built from these: the active
//    server with its delay, and the exit address with its flag (refreshed by a long press on the
//    address or a tap on the prompt, only while connected); `buildActiveProxyDelayIndicator`
//    the indicator for the home page's slot.
// The texts are pure functions, tested without a display. Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>
#include <string>

#include "app/core/assets/asset_bundle.h"
#include "app/core/localization/translations.h"
#include "toolkit/state/container.h"
#include "toolkit/state/notifier.h"

namespace app::features::proxy {

// The address fit for display: trimmed, an IP address, outside the engine's fake ranges.
std::optional<std::string> parseDisplayIp(const std::string& text);
// What IpText shows: the display address (masked unless `show`), else the raw text.
std::string ipTextFor(const std::string& raw, bool show);
// The flag to draw for a country code: nothing (the help icon) for an empty or unknown code,
// "ir-shir" for "IR", else the upper-cased code.
std::optional<std::string> flagFor(const std::string& countryCode);
// The delay indicator's text and accessible label; nothing while untested (the placeholder).
struct DelayTexts {
  std::optional<std::string> text;
  std::string label;
  bool timeout = false;
};
DelayTexts delayTexts(std::int64_t delay, const core::localization::Translations& t);
// What follows the active server's name on the home page while connected: " (<d> ms)" for a
// delay of 1 to 64999 ms, nothing otherwise (untested, or timed out). The panel sets the
// parenthesis in semi-bold.
std::optional<std::string> activeServerDelaySuffix(std::int64_t delay);

// Whether every IpText shows the address unmasked.
class ShowIpNotifier final : public tk::state::Notifier<bool> {
 public:
  bool build() override { return false; }
  void toggle() { setState(!state()); }
};
inline const tk::state::NotifierProvider<ShowIpNotifier> showIpProvider{
    {.name = "showIpProvider", .autoDispose = true, .disposeDelay = std::chrono::seconds(20)}};

class IpText final : public Gtk::EventBox {
 public:
  IpText(tk::state::Container& container, std::string ip, std::function<void()> onLongPress,
         const core::localization::Translations& t);
  ~IpText() override;
  const Gtk::Label& label() const { return label_; }
  void tap();

 private:
  void render(bool show);
  tk::state::Container& container_;
  std::string ip_;
  std::function<void()> onLongPress_;
  const core::localization::Translations& t_;
  Gtk::Label label_;
  Glib::RefPtr<Gtk::GestureLongPress> longPress_;
  bool longPressed_ = false;
  tk::Subscription show_;
};

class UnknownIpText final : public Gtk::EventBox {
 public:
  UnknownIpText(std::string text, std::function<void()> onTap,
                const core::localization::Translations& t);
  const Gtk::Label& label() const { return label_; }

 private:
  Gtk::Label label_;
};

class IpCountryFlag final : public Gtk::DrawingArea {
 public:
  // The flags come from `flags` (the program's own assets when null), which must outlive the view.
  IpCountryFlag(std::string countryCode, int size, const core::localization::Translations& t,
                const core::assets::AssetBundle* flags = nullptr);
  const std::optional<std::string>& flag() const { return flag_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::optional<std::string> flag_;
  int size_;
  const core::assets::AssetBundle* flags_;
};

class ActiveProxyDelayIndicator final : public Gtk::Box {
 public:
  ActiveProxyDelayIndicator(tk::state::Container& container,
                            const core::localization::Translations& t);
  ~ActiveProxyDelayIndicator() override;

 private:
  tk::state::Container& container_;
  const core::localization::Translations& t_;
  tk::Subscription state_;
};

// The home page's status card of the active server (with its delay while connected) and its exit
// address with the country flag; a managed widget.
Gtk::Widget* buildActiveProxyPanel(tk::state::Container& container,
                                   const core::localization::Translations& t);
// The home page's delay indicator of the active server; a managed widget.
Gtk::Widget* buildActiveProxyDelayIndicator(tk::state::Container& container,
                                            const core::localization::Translations& t);

}  // namespace app::features::proxy
