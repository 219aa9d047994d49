#include "app/core/widgets/circle_flag.h"

#include <librsvg/rsvg.h>

#include <cmath>

namespace app::core::widgets {
namespace {

std::string flagNameLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Only letters and one hyphen make a flag name: nothing else reaches a file name.
bool isFlagName(const std::string& name) {
  if (name.size() < 2 || name.size() > 16) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return name.front() != '-' && name.back() != '-';
}

bool flagAssetExists(const assets::AssetBundle& bundle, const std::string& key) {
  try {
    (void)bundle.path(key);
    return true;
  } catch (const assets::AssetNotFoundError&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> circleFlagKey(const assets::AssetBundle& bundle,
                                         const std::string& name) {
  const std::string lower = flagNameLower(name);
  if (!isFlagName(lower)) return std::nullopt;
  const std::string key = "assets/flags/" + lower + ".svg";
  if (flagAssetExists(bundle, key)) return key;
  // A variant ("ir-shir") the set lacks: the country's own flag.
  if (const auto dash = lower.find('-'); dash != std::string::npos) {
    const std::string base = "assets/flags/" + lower.substr(0, dash) + ".svg";
    if (flagAssetExists(bundle, base)) return base;
  }
  return std::nullopt;
}

bool drawCircleFlag(const Cairo::RefPtr<Cairo::Context>& cr, const assets::AssetBundle& bundle,
                    const std::string& name, double cx, double cy, double diameter) {
  const auto key = circleFlagKey(bundle, name);
  if (!key || diameter <= 0) return false;
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(bundle.path(*key).c_str(), &error);
  if (handle == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  const double r = diameter / 2;
  cr->save();
  cr->arc(cx, cy, r, 0, 2 * M_PI);
  cr->clip();
  // The square flag fills the circle's bounding square; its middle shows.
  RsvgRectangle box{cx - r, cy - r, diameter, diameter};
  const bool drawn = rsvg_handle_render_document(handle, cr->cobj(), &box, &error);
  cr->restore();
  if (error != nullptr) g_error_free(error);
  g_object_unref(handle);
  return drawn;
}

}  // namespace app::core::widgets
