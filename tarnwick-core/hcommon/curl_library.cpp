#include "tarnwick-core/hcommon/curl_library.h"

#include "base/shared_library.h"

namespace tarnwick::hcommon {
namespace {

constexpr const char* kCurlSoname = "libcurl.so.4";

}  // namespace

Result<CurlFunctions> LoadCurlFunctions(const std::string& soname) {
  CurlFunctions f{};
  const std::string error = base::openSharedLibrary(soname, [&](base::LibrarySymbols& need) {
    need("curl_global_init", f.global_init);
    need("curl_easy_init", f.easy_init);
    need("curl_easy_cleanup", f.easy_cleanup);
    need("curl_easy_setopt", f.easy_setopt);
    need("curl_easy_perform", f.easy_perform);
    need("curl_easy_getinfo", f.easy_getinfo);
    need("curl_easy_strerror", f.easy_strerror);
  });
  if (!error.empty()) return fail(error);
  return f;  // the library stays loaded: the functions point into it
}

Result<const CurlFunctions*> Curl() {
  // Loaded and initialised once; curl_global_init is not thread-safe, the static's guard is.
  static const Result<CurlFunctions> loaded = [] {
    auto f = LoadCurlFunctions(kCurlSoname);
    if (f && f->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return Result<CurlFunctions>(fail(std::string("cannot initialise ") + kCurlSoname));
    }
    return f;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace tarnwick::hcommon
