#include "toolkit/uiengine/app_library.h"

#include <dlfcn.h>

namespace tk::uiengine {

std::expected<AppEntryFunction, std::string> loadAppEntry(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    // A relative name would be searched along the library path; the app is always one file.
    return std::unexpected("app library path [" + path.string() + "] is not absolute");
  }
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected("cannot load app library [" + path.string() +
                           "]: " + (why ? why : "unknown error"));
  }
  dlerror();
  void* symbol = dlsym(handle, kAppEntrySymbol);
  if (symbol == nullptr) {
    // dlerror's text belongs to the loader and goes with the library: copy it first.
    const char* why = dlerror();
    std::string message = "app library [" + path.string() + "] has no entry point " +
                          kAppEntrySymbol + (why ? std::string(" (") + why + ")" : std::string());
    dlclose(handle);
    return std::unexpected(std::move(message));
  }
  return reinterpret_cast<AppEntryFunction>(symbol);
}

}  // namespace tk::uiengine
