// Circular country flags: the square flag of a two-letter country code from the app's assets
// ("assets/flags/<code>.svg", taken from the desktop's flag set when the app is built), drawn
// with librsvg into a circle. A variant name ("ir-shir") falls back to its country's own flag
// when the set has no such variant. Main loop thread only.
#pragma once

#include <cairomm/context.h>

#include <optional>
#include <string>

#include "app/core/assets/asset_bundle.h"

namespace app::core::widgets {

// The asset key of the flag for `name` (a code or a variant, any case) that the bundle holds,
// or nothing when it holds none.
std::optional<std::string> circleFlagKey(const assets::AssetBundle& bundle,
                                         const std::string& name);

// Draws the flag of `name` as a circle of `diameter` centred on (cx, cy); false (nothing drawn)
// when the bundle has no such flag or it does not decode.
bool drawCircleFlag(const Cairo::RefPtr<Cairo::Context>& cr, const assets::AssetBundle& bundle,
                    const std::string& name, double cx, double cy, double diameter);

}  // namespace app::core::widgets
