// A card with an information icon and a message, used for hints at the top of a page.
#pragma once

#include <gtkmm.h>

#include <string>

namespace app::core::widgets {

class TipCard : public Gtk::Box {
 public:
  explicit TipCard(const std::string& message);
  const Gtk::Label& messageLabel() const { return message_; }

 private:
  Gtk::Image icon_;
  Gtk::Label message_;
};

}  // namespace app::core::widgets
