#include "base/shared_library.h"

#include <dlfcn.h>

namespace base {

void* LibrarySymbols::lookup(const char* name) const { return ::dlsym(handle_, name); }

namespace shared_library_detail {

void* open(const std::string& soname, std::string& error) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = "cannot load " + soname + ": " + (why != nullptr ? why : "unknown error");
  }
  return handle;
}

void close(void* handle) { ::dlclose(handle); }

}  // namespace shared_library_detail
}  // namespace base
