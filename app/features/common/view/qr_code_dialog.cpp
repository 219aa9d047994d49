#include "app/features/common/view/qr_code_dialog.h"

#include <qrencode.h>

#include <cmath>
#include <memory>

#include "app/core/widgets/dialog_lifetime.h"

namespace app::features::common {
namespace {

// Modules of light margin around the code inside its plate, so scanners find its edges.
constexpr int kQuietZone = 2;

class QrCodeView : public Gtk::DrawingArea {
 public:
  QrCodeView(std::expected<QrMatrix, std::string> matrix, int width, double cornerRadius = 0)
      : matrix_(std::move(matrix)), radius_(cornerRadius) {
    set_size_request(width, width);
    get_style_context()->add_class("vex-qr-code");
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double side = std::min(get_allocated_width(), get_allocated_height());
    if (radius_ > 0) {
      const double w = get_allocated_width(), h = get_allocated_height(), r = radius_;
      cr->begin_new_sub_path();
      cr->arc(w - r, r, r, -M_PI / 2, 0);
      cr->arc(w - r, h - r, r, 0, M_PI / 2);
      cr->arc(r, h - r, r, M_PI / 2, M_PI);
      cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
      cr->close_path();
      cr->clip();
    }
    Gdk::RGBA surface;
    if (!get_style_context()->lookup_color("vex_surface", surface)) surface.set_rgba(1, 1, 1, 1);
    cr->set_source_rgba(surface.get_red(), surface.get_green(), surface.get_blue(), 1);
    cr->rectangle(0, 0, get_allocated_width(), get_allocated_height());
    cr->fill();
    if (!matrix_) return true;
    // Dark modules on a white plate keep the code readable on dark surfaces too.
    const int n = matrix_->size + 2 * kQuietZone;
    const double module = std::floor(side / n);
    const double offset = (side - module * n) / 2;
    cr->set_source_rgb(1, 1, 1);
    cr->rectangle(offset, offset, module * n, module * n);
    cr->fill();
    cr->set_source_rgb(0, 0, 0);
    for (int y = 0; y < matrix_->size; ++y) {
      for (int x = 0; x < matrix_->size; ++x) {
        if (!matrix_->dark(x, y)) continue;
        cr->rectangle(offset + (x + kQuietZone) * module, offset + (y + kQuietZone) * module,
                      module, module);
      }
    }
    cr->fill();
    return true;
  }

 private:
  std::expected<QrMatrix, std::string> matrix_;
  double radius_;
};

}  // namespace

std::expected<QrMatrix, std::string> encodeQr(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::unexpected("the text is too long for a QR code");
  QrMatrix m;
  m.size = code->width;
  m.modules.resize(static_cast<std::size_t>(m.size) * m.size);
  for (std::size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = (code->data[i] & 1) != 0;
  return m;
}

Gtk::Widget* makeQrCodeView(const std::string& text, int width, double cornerRadius) {
  return Gtk::make_managed<QrCodeView>(encodeQr(text), width, cornerRadius);
}

Gtk::Dialog* QrCodeDialog::show(Gtk::Window* parent, std::function<void()> closed) {
  auto* dialog = new Gtk::Dialog(title_, true);
  if (parent != nullptr) dialog->set_transient_for(*parent);
  dialog->set_resizable(false);
  dialog->set_decorated(false);
  dialog->set_position(Gtk::WIN_POS_CENTER_ON_PARENT);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->property_margin() = 8;
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_valign(Gtk::ALIGN_CENTER);
  auto matrix = encodeQr(text_);
  auto* code = Gtk::make_managed<QrCodeView>(matrix, width_);
  column->pack_start(*code, Gtk::PACK_SHRINK);
  if (!matrix) {
    auto* problem = Gtk::make_managed<Gtk::Label>(matrix.error());
    problem->get_style_context()->add_class("vex-danger");
    column->pack_start(*problem, Gtk::PACK_SHRINK);
  }
  auto* bar = Gtk::make_managed<Gtk::Box>();
  bar->get_style_context()->add_class("vex-qr-bar");
  bar->set_size_request(width_, -1);
  auto* title = Gtk::make_managed<Gtk::Label>(title_);
  title->set_name("qr-title");
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  title->set_single_line_mode(true);
  title->set_max_width_chars(1);  // the bar's width, not the text's, sets the size
  title->set_hexpand(true);
  title->set_justify(Gtk::JUSTIFY_CENTER);
  title->property_margin() = 8;
  bar->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*bar, Gtk::PACK_SHRINK);
  dialog->get_content_area()->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  dialog->get_content_area()->show_all();

  core::widgets::deleteOnResponse(dialog, [closed = std::move(closed)](int) {
    if (closed) closed();
  });
  // A click anywhere on the code closes it, like a tap outside.
  dialog->add_events(Gdk::BUTTON_PRESS_MASK);
  dialog->signal_button_press_event().connect([dialog](GdkEventButton*) {
    dialog->response(Gtk::RESPONSE_CLOSE);
    return true;
  });
  dialog->show();
  return dialog;
}

}  // namespace app::features::common
