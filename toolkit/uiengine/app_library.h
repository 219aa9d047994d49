// Loads the app library and finds its entry point. A loaded library is never unloaded: the app
// leaves callbacks on the main loop and in GTK objects that must stay valid until the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "toolkit/uiengine/app_entry.h"

namespace tk::uiengine {

// The entry point of the library at `path`, or a message saying why it cannot be had (the file
// is missing or not loadable, or it exports no entry point).
std::expected<AppEntryFunction, std::string> loadAppEntry(const std::filesystem::path& path);

}  // namespace tk::uiengine
