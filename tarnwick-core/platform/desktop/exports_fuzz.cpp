// Fuzz target of the C interface: the input is handed to the exports as a profile file and as
// texts, on the as-is path and on the legacy one. Every answer must be UTF-8, and the envelopes
// must be JSON objects that keep their real error (never the marshalling fallback).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/log/utf8_text.h"

extern "C" {
char* parseConfig(const char* path, const char* tempPath, uint8_t debug);
char* generateConfig(const char* path);
char* changeCoreSettings(const char* json);
char* selectOutbound(const char* groupTag, const char* outboundTag);
char* urlTest(const char* groupTag);
void freeString(char* text);
}

namespace {

// The core keeps its tables under the current directory: a directory of the run's own.
const bool kInTempDir = [] {
  char dir[] = "/tmp/vex-exports-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
  return true;
}();

std::string take(char* result) {
  if (result == nullptr) std::abort();
  std::string text = result;
  freeString(result);
  if (engine::log::validUtf8(text) != text) std::abort();
  return text;
}

void checkEnvelope(const std::string& text) {
  auto envelope = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("ok")) std::abort();
  if (text.find("marshal result failed") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out("profile.txt", std::ios::binary | std::ios::trunc);
    out << input;
  }
  // The first byte picks the path, so both the legacy conversion and the as-is check are reached.
  bool asIs = size > 0 && (data[0] & 1) != 0;
  take(changeCoreSettings(asIs ? R"({"execute-config-as-is":true})"
                               : R"({"execute-config-as-is":false})"));
  checkEnvelope(take(parseConfig(nullptr, "profile.txt", 0)));
  checkEnvelope(take(generateConfig("profile.txt")));
  // The raw input where the exports take text (cut at its first NUL, as C strings are).
  take(changeCoreSettings(input.c_str()));
  take(selectOutbound(input.c_str(), input.c_str()));
  take(urlTest(input.c_str()));
  return 0;
}
