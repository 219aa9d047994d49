#include "app/core/notification/message_layer.h"

#include <glib/gi18n.h>
#include <glibmm/markup.h>

namespace app::core::notification {
namespace {

// The toolkit's own localized label of a stock action, mnemonic dropped.
std::string toolkitLabel(const char* label) {
  Glib::ustring text = g_dgettext("gtk30", label);
  std::string plain;
  for (char c : std::string(text)) {
    if (c != '_') plain += c;
  }
  return plain;
}

// The theme's icon of each kind.
const char* kindIcon(AlertType kind) {
  switch (kind) {
    case AlertType::error:
      return "dialog-error-symbolic";
    case AlertType::success:
      return "emblem-ok-symbolic";
    case AlertType::info:
      break;
  }
  return "dialog-information-symbolic";
}

std::string englishKindName(AlertType kind) {
  switch (kind) {
    case AlertType::error:
      return "Error";
    case AlertType::success:
      return "Success";
    case AlertType::info:
      break;
  }
  return "Information";
}

const char* kindClass(AlertType kind) {
  switch (kind) {
    case AlertType::error:
      return "vex-toast-error";
    case AlertType::success:
      return "vex-toast-success";
    case AlertType::info:
      break;
  }
  return "vex-toast-info";
}

Gtk::Widget* toastView(const MessageBoard::Toast& toast, const std::string& kindName) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  box->get_style_context()->add_class("vex-toast");
  box->get_style_context()->add_class(kindClass(toast.kind));
  box->set_halign(Gtk::ALIGN_CENTER);
  // A screen reader announces the toast as a notification of its kind, then reads its text.
  auto box_accessible = box->get_accessible();
  box_accessible->set_role(Atk::ROLE_NOTIFICATION);
  box_accessible->set_name(kindName);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_name("message_toast_icon");
  icon->set_from_icon_name(toast.icon.value_or(kindIcon(toast.kind)), Gtk::ICON_SIZE_BUTTON);
  icon->get_accessible()->set_name(kindName);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Label>(toast.message);
  label->set_line_wrap(true);
  label->set_max_width_chars(60);
  label->set_xalign(0);
  box->pack_start(*label, Gtk::PACK_SHRINK);
  box->show_all();
  return box;
}

}  // namespace

MessageLayer::MessageLayer(MessageBoard& board, Gtk::Widget& content, KindName kindName)
    : board_(board),
      kindName_(kindName ? std::move(kindName) : KindName(englishKindName)),
      listener_(board.addListener([this] { sync(); })) {
  set_name("message_layer");
  add(content);
  toasts_.set_name("message_toasts");
  toasts_.set_halign(Gtk::ALIGN_CENTER);
  toasts_.set_valign(Gtk::ALIGN_END);
  toasts_.property_margin() = 24;
  add_overlay(toasts_);
  // Toasts never take the pointer from the content below them.
  set_overlay_pass_through(toasts_, true);
  toasts_.show();
  sync();
}

MessageLayer::~MessageLayer() {
  scope_.close();
  board_.removeListener(listener_);
}

void MessageLayer::sync() {
  // Deleting a child takes it out of the column.
  for (auto* child : toasts_.get_children()) delete child;
  for (const auto& toast : board_.toasts()) {
    toasts_.pack_start(*toastView(toast, kindName_(toast.kind)), Gtk::PACK_SHRINK);
  }
  syncDialog();
}

void MessageLayer::syncDialog() {
  const auto& dialogs = board_.dialogs();
  if (!dialogs.empty() && dialog_ && dialogs.front().id == dialogId_) return;
  if (dialog_) {
    dialog_->hide();
    dialog_.reset();
    dialogId_ = 0;
  }
  if (dialogs.empty()) return;
  const MessageBoard::Dialog& shown = dialogs.front();
  dialogId_ = shown.id;
  dialog_ = std::make_unique<Gtk::Dialog>();
  dialog_->set_name("message_dialog");
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel()); top && top->get_is_toplevel()) {
    dialog_->set_transient_for(*top);
  }
  dialog_->set_modal(true);
  dialog_->set_resizable(false);
  dialog_->set_title(shown.title.value_or(""));
  auto* area = dialog_->get_content_area();
  area->property_margin() = 16;
  area->set_spacing(8);
  if (shown.title) {
    auto* title = Gtk::make_managed<Gtk::Label>();
    title->set_name("message_dialog_title");
    title->set_markup("<b>" + Glib::Markup::escape_text(*shown.title) + "</b>");
    title->set_xalign(0);
    title->set_line_wrap(true);
    area->pack_start(*title, Gtk::PACK_SHRINK);
  }
  auto* message = Gtk::make_managed<Gtk::Label>(shown.message);
  message->set_name("message_dialog_message");
  message->set_xalign(0);
  message->set_line_wrap(true);
  message->set_max_width_chars(60);
  message->set_selectable(true);
  area->pack_start(*message, Gtk::PACK_SHRINK);
  auto* ok = dialog_->add_button(toolkitLabel("_OK"), Gtk::RESPONSE_OK);
  ok->set_name("message_dialog_ok");
  ok->set_can_default(true);
  ok->grab_default();
  const std::uint64_t id = shown.id;
  // Any way of closing the dialog (OK, Escape, the window's close button) is its OK.
  // The board drops the dialog from the main loop, outside the dialog's own signal.
  dialog_->signal_response().connect([this, id](int) {
    Glib::signal_idle().connect_once([board = &board_, alive = scope_.lifetime(), id] {
      if (!alive.expired()) board->dismissDialog(id);
    });
  });
  area->show_all();
  dialog_->show();
}

}  // namespace app::core::notification
