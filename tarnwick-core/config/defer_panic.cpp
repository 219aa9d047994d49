#include "tarnwick-core/config/defer_panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

namespace tarnwick::config {
namespace {

std::string currentStack() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string out;
  if (!symbols) return out;
  for (int i = 0; i < count; ++i) {
    out += symbols.get()[i];
    out += '\n';
  }
  return out;
}

// The fault value as text: an exception's message, else the thrown type's name.
std::string faultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s == nullptr ? "<nil>" : s;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown fault";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? name.get() : type->name();
  }
}

}  // namespace

void SleepPause(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

bool DeferPanicToError(std::string_view name, const PanicReport& report,
                       const std::function<void()>& operation, const PauseFunction& pause,
                       const StackSink& keepStack) {
  std::exception_ptr fault;
  try {
    operation();
    return true;
  } catch (...) {
    fault = std::current_exception();
  }
  hcommon::Error error{std::string(name) + " panic: " + faultText(fault)};
  if (keepStack) keepStack(error.message + "\n" + currentStack());
  if (report) report(error);
  if (pause) pause(kPanicPause);
  return false;
}

}  // namespace tarnwick::config
