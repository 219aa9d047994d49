// The C interface of tarnwick-core.so. Every export copies its arguments, calls one core operation
// and returns a text allocated with malloc that the caller releases with freeString. No exception
// crosses this boundary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tarnwick-core/cmd/tarnwick_cli.h"

namespace {

char* toC(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

std::string fromC(const char* s) { return s == nullptr ? std::string() : std::string(s); }

}  // namespace

extern "C" {

void freeString(char* text) { std::free(text); }

void cleanup() {}

char* parseCli(int32_t argc, char** argv) {
  try {
    std::vector<std::string> args;
    for (int32_t i = 1; i < argc && argv != nullptr; ++i) args.push_back(fromC(argv[i]));
    return toC(tarnwick::cmd::ParseCli(args));
  } catch (const std::exception& e) {
    return toC(e.what());
  } catch (...) {
    return toC("unknown error");
  }
}

}  // extern "C"
