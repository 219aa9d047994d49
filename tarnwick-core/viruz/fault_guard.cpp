#include "tarnwick-core/viruz/fault_guard.h"

#include <execinfo.h>

#include <cstdlib>

namespace tarnwick::viruz {

hcommon::Error PanicError(const std::string& name, const std::string& what) {
  void* frames[48];
  int n = backtrace(frames, 48);
  std::string stack;
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      stack += symbols[i];
      stack += '\n';
    }
    std::free(symbols);
  }
  return hcommon::Error{name + " panic: " + what + "\n" + stack};
}

}  // namespace tarnwick::viruz
