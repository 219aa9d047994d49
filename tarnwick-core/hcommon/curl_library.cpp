#include "tarnwick-core/hcommon/curl_library.h"

#include <dlfcn.h>

namespace tarnwick::hcommon {
namespace {

constexpr const char* kCurlSoname = "libcurl.so.4";

template <class F>
bool find(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(::dlsym(library, name));
  return into != nullptr;
}

}  // namespace

Result<CurlFunctions> LoadCurlFunctions(const std::string& soname) {
  // RTLD_LOCAL: its symbols serve no other object of the process.
  void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return fail("cannot load " + soname + ": " + (why != nullptr ? why : "unknown error"));
  }
  CurlFunctions f{};
  const char* missing = nullptr;  // the first function not found
  auto need = [&](const char* name, auto& into) {
    if (missing == nullptr && !find(library, name, into)) missing = name;
  };
  need("curl_global_init", f.global_init);
  need("curl_easy_init", f.easy_init);
  need("curl_easy_cleanup", f.easy_cleanup);
  need("curl_easy_setopt", f.easy_setopt);
  need("curl_easy_perform", f.easy_perform);
  need("curl_easy_getinfo", f.easy_getinfo);
  need("curl_easy_strerror", f.easy_strerror);
  if (missing != nullptr) {
    ::dlclose(library);
    return fail("cannot load " + soname + ": it has no " + missing);
  }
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
