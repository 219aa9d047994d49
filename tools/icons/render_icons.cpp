// Renders the app's SVG logo into the hicolor icon theme's layout for the listed pixel sizes:
//   render_icons <logo.svg> <icon name> <output dir> <size>...
// writes <output dir>/hicolor/<size>x<size>/apps/<icon name>.png for each size and copies the SVG
// to <output dir>/hicolor/scalable/apps/<icon name>.svg. Exits 1 with a message on any failure.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

bool renderPng(RsvgHandle* svg, int size, const fs::path& out) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  GError* error = nullptr;
  bool ok = rsvg_handle_render_document(svg, cr, &viewport, &error);
  if (!ok) {
    std::fprintf(stderr, "render_icons: %s\n", error ? error->message : "render failed");
    g_clear_error(&error);
  }
  cairo_destroy(cr);
  if (ok) ok = cairo_surface_write_to_png(surface, out.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) std::fprintf(stderr, "render_icons: cannot write %s\n", out.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: render_icons <logo.svg> <icon name> <output dir> <size>...\n", stderr);
    return 1;
  }
  const fs::path source = argv[1];
  const std::string name = argv[2];
  const fs::path theme = fs::path(argv[3]) / "hicolor";
  GError* error = nullptr;
  RsvgHandle* svg = rsvg_handle_new_from_file(source.c_str(), &error);
  if (svg == nullptr) {
    std::fprintf(stderr, "render_icons: %s\n", error ? error->message : "cannot read the SVG");
    g_clear_error(&error);
    return 1;
  }
  int status = 0;
  for (int i = 4; i < argc && status == 0; ++i) {
    int size = std::atoi(argv[i]);
    if (size <= 0) {
      std::fprintf(stderr, "render_icons: bad size %s\n", argv[i]);
      status = 1;
      break;
    }
    const std::string dirName = std::to_string(size) + "x" + std::to_string(size);
    const fs::path dir = theme / dirName / "apps";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !renderPng(svg, size, dir / (name + ".png"))) status = 1;
  }
  g_object_unref(svg);
  if (status == 0) {
    std::error_code ec;
    fs::create_directories(theme / "scalable" / "apps", ec);
    if (!ec) {
      fs::copy_file(source, theme / "scalable" / "apps" / (name + ".svg"),
                    fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
      std::fprintf(stderr, "render_icons: cannot copy the SVG: %s\n", ec.message().c_str());
      status = 1;
    }
  }
  return status;
}
