// A shared library opened by name at run time, for the libraries only a rare path of a program
// needs (a desktop settings switch, a download): they and what they link are then mapped and bound
// only by the processes that take that path. A library once opened stays loaded for the rest of the
// process, so the function pointers found in it never dangle. Thread-safe as dlopen(3) is.
#pragma once

#include <string>

namespace base {

// Finds functions by name in an opened library, remembering the first one that is not there.
class LibrarySymbols {
 public:
  explicit LibrarySymbols(void* handle) : handle_(handle) {}

  // Sets `into` to the function `name`; after a missing one, the rest are not looked up.
  template <class F>
  void operator()(const char* name, F& into) {
    if (missing_ != nullptr) return;
    into = reinterpret_cast<F>(lookup(name));
    if (into == nullptr) missing_ = name;
  }
  const char* missing() const { return missing_; }

 private:
  void* lookup(const char* name) const;
  void* handle_;
  const char* missing_ = nullptr;
};

// Opens `soname` with its symbols kept to itself (RTLD_LOCAL: they serve no other object of the
// process) and bound at once, then calls `bind(symbols)` to find the functions. Returns "" when
// every function was found, else the reason: "cannot load <soname>: <loader's reason>" or "cannot
// load <soname>: it has no <function>" (the library is then closed again).
template <class Bind>
std::string openSharedLibrary(const std::string& soname, Bind&& bind);

namespace shared_library_detail {
void* open(const std::string& soname, std::string& error);
void close(void* handle);
}  // namespace shared_library_detail

template <class Bind>
std::string openSharedLibrary(const std::string& soname, Bind&& bind) {
  std::string error;
  void* handle = shared_library_detail::open(soname, error);
  if (handle == nullptr) return error;
  LibrarySymbols symbols(handle);
  bind(symbols);
  if (symbols.missing() != nullptr) {
    shared_library_detail::close(handle);
    return "cannot load " + soname + ": it has no " + symbols.missing();
  }
  return {};
}

}  // namespace base
