// The QR dialog: a centred column with an inset of 8, holding the QR code of a text (268 pixels
// wide, on the scheme's surface colour) and under it a bar of the same width in the scheme's
// highest surface colour with the title on one line, cut with an ellipsis when too long.
#pragma once

#include <gtkmm.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace app::features::common {

inline constexpr int kQrCodeWidth = 268;

// The modules of a QR code, row by row (true for dark); `size` modules per side.
struct QrMatrix {
  int size = 0;
  std::vector<bool> modules;
  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * size + x]; }
};

// Encodes the text's bytes at error-correction level M; fails when the text does not fit.
std::expected<QrMatrix, std::string> encodeQr(const std::string& text);

// A managed view drawing the QR code of `text`, `width` pixels square (empty when it does not fit),
// its corners rounded by `cornerRadius` pixels.
Gtk::Widget* makeQrCodeView(const std::string& text, int width, double cornerRadius = 0);

class QrCodeDialog {
 public:
  QrCodeDialog(std::string text, std::string title, int width = kQrCodeWidth)
      : text_(std::move(text)), title_(std::move(title)), width_(width) {}

  // Opens the dialog; `closed` is called once when it closes, after which the window deletes
  // itself. Answers the open window (valid until `closed` has been called).
  Gtk::Dialog* show(Gtk::Window* parent, std::function<void()> closed);

 private:
  std::string text_;
  std::string title_;
  int width_;
};

}  // namespace app::features::common
