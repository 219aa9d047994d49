// One member of the proxies grid: its name (with the member an "auto" group uses), the member a
// nested group uses as subtitle, its delay in a state colour, and a bar marking the selected
// member. A tap, Enter or Space while it has the focus, or its accessible's "click" selects; a
// long press shows the full name in a dialog. The texts and colours are
// pure functions so they are tested without a display. Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>
#include <string>

#include "app/core/widgets/activatable.h"
#include "app/features/proxy/model/proxy_entity.h"

namespace app::features::proxy {

enum class DelayColor { success, warning, danger };

// "auto (X)" for an "auto" member using X; else the name.
std::string proxyTileTitle(const ProxyItemEntity& item);
// "(X)" for a member other than "auto" that uses X; else nothing.
std::optional<std::string> proxyTileSubtitle(const ProxyItemEntity& item);
// Nothing for 0, "<d> ms" up to 65000, "×" above (a time-out).
std::optional<std::string> proxyTileDelayText(std::int64_t delay);
// Below 800 success, above 1499 danger, else warning.
DelayColor delayColor(std::int64_t delay);
// How many 268-wide columns fit into `width` (at least one).
int proxyGridColumns(int width);

class ProxyTile final : public core::widgets::Activatable, public Gtk::EventBox {
 public:
  ProxyTile(ProxyItemEntity item, bool selected, std::function<void()> onSelect);

  const ProxyItemEntity& item() const { return item_; }
  bool selected() const { return selected_; }
  // As a tap would.
  void activate() {
    if (onSelect_) onSelect_();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void showName();

  ProxyItemEntity item_;
  bool selected_;
  std::function<void()> onSelect_;
  Glib::RefPtr<Gtk::GestureLongPress> longPress_;
  bool longPressed_ = false;
};

}  // namespace app::features::proxy
