// Texts that come from outside the app (server and group names of a profile) drawn among the
// app's own: a name holding right-to-left override or embedding controls could otherwise reverse
// or reorder what is drawn around and inside it ("exe.live" for a name that reads "evil.exe").
#pragma once

#include <string>
#include <string_view>

namespace app::utils {

// `text` without its directional embedding, override and isolate controls (U+202A-U+202E,
// U+2066-U+2069), inside one first-strong isolate (U+2068 ... U+2069), so it takes its direction
// from its own letters and cannot change the direction of anything outside it.
std::string isolatedText(std::string_view text);

}  // namespace app::utils
