// The options page: every core option the user edits, in its sections, and the menu that copies
// the options to the clipboard (anonymous or all), imports them from it after a confirmation, or
// resets them. Each tile writes its preference at once; while connected the options-changed flag
// then offers the reconnect. Given a section ("fragment"), the page scrolls its "TLS Tricks"
// header to the top of the view once, after it was first laid out. The container must outlive
// the page. Main loop thread only.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/features/config_option/model/config_options_model.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/container.h"

namespace app::features::config_option {

using core::localization::Translations;

// The parts of the page that can be scrolled to.
enum class ConfigOptionSection { fragment };
// The section named by the route's text; none for any other text.
std::optional<ConfigOptionSection> configOptionSectionFromName(
    const std::optional<std::string>& name);

class ConfigOptionsPage : public Gtk::ScrolledWindow {
 public:
  static constexpr int kMenuItemHeight = 48;
  static constexpr int kScrollMillis = 500;

  ConfigOptionsPage(tk::state::Container& container, const Translations& t,
                    std::optional<ConfigOptionSection> section = std::nullopt);
  ~ConfigOptionsPage() override;

  // The app bar's action: the more-options button with the four menu items (managed; the page
  // keeps it working for as long as the page lives).
  Gtk::MenuButton* createMenuButton();

  // What the menu items do.
  void copyOptions(bool excludePrivate);
  void importOptions();  // asks first
  void resetOptions();

  // The "TLS Tricks" header, and where a section scroll goes (none before one was started).
  Gtk::Widget& fragmentHeader() { return *fragmentHeader_; }
  std::optional<double> scrollTarget() const { return scrollTarget_; }
  Gtk::Box& content() { return content_; }

 private:
  void build();
  void buildSection(const OptionSectionModel& section);
  void scrollToSection();
  void animateTo(double target);

  tk::state::Container& container_;
  const Translations& t_;
  std::optional<ConfigOptionSection> section_;
  bool scrollRegistered_ = false;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Widget* fragmentHeader_ = nullptr;
  std::optional<double> scrollTarget_;
  guint tick_ = 0;
  tk::TaskScope scope_;
};

}  // namespace app::features::config_option
