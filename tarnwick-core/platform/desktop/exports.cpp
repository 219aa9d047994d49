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
#include "engine/log/utf8_text.h"
#include "tarnwick-core/platform/desktop/export_results.h"
#include "tarnwick-core/viruz/global_core.h"

namespace {

using namespace tarnwick::viruz;
using tarnwick::hcommon::Error;
using namespace tarnwick::platform::desktop;

// Every text handed out is UTF-8, whatever bytes an error message quotes.
char* toC(const std::string& text) {
  const std::string s = engine::log::validUtf8(text);
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

std::string fromC(const char* s) { return s == nullptr ? std::string() : std::string(s); }

char* errorTextC(const std::optional<Error>& error) { return toC(ErrorTextResult(error)); }

// Runs an export's body; a fault that escaped every guard still never crosses the boundary.
template <class F>
char* shielded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return toC(e.what());
  } catch (...) {
    return toC("unknown error");
  }
}

}  // namespace

extern "C" {

char* setup(const char* baseDir, const char* workingDir, const char* tempDir, int32_t mode,
            const char* listen, const char* secret, int64_t statusPort, uint8_t debug) {
  SetupRequest request;
  request.base_path = fromC(baseDir);
  request.working_dir = fromC(workingDir);
  request.temp_dir = fromC(tempDir);
  request.mode = static_cast<SetupMode>(mode);
  request.listen = ResolveListen(fromC(listen));
  request.secret = fromC(secret);
  request.status_port = statusPort;
  request.debug = debug != 0;
  return shielded([&] { return errorTextC(GlobalCore().Setup(request, nullptr)); });
}

char* start(const char* configPath, uint8_t disableMemoryLimit) {
  StartRequest request;
  request.config_path = fromC(configPath);
  request.disable_memory_limit = disableMemoryLimit != 0;
  return shielded([&] { return errorTextC(GlobalCore().StartService(request).error); });
}

char* stop() {
  return shielded([&] { return errorTextC(GlobalCore().Stop().error); });
}

char* restart(const char* configPath, uint8_t disableMemoryLimit) {
  StartRequest request;
  request.config_path = fromC(configPath);
  request.disable_memory_limit = disableMemoryLimit != 0;
  return shielded([&] { return errorTextC(GlobalCore().Restart(request).error); });
}

char* parseConfig(const char* path, const char* tempPath, uint8_t debug) {
  ParseRequest request;
  request.config_path = fromC(path);
  request.temp_path = fromC(tempPath);
  request.debug = debug != 0;
  return shielded([&] { return toC(RecordEnvelope(GlobalCore().Parse(request))); });
}

char* generateConfig(const char* path) {
  GenerateConfigRequest request;
  request.path = fromC(path);
  return shielded([&] { return toC(ValueEnvelope(GlobalCore().GenerateConfig(request))); });
}

char* changeCoreSettings(const char* json) {
  ChangeCoreSettingsRequest request{fromC(json)};
  return shielded([&] { return errorTextC(GlobalCore().ChangeCoreSettings(request).error); });
}

char* getCoreInfo() {
  return shielded([&] { return toC(CoreInfoEnvelope(GlobalCore().state())); });
}

char* getSystemInfo() {
  return shielded([&] { return toC(GlobalCore().SnapshotSystemInfoJSON()); });
}

char* getOutboundsInfo(uint8_t mainOnly) {
  return shielded([&] { return toC(GlobalCore().SnapshotOutboundsJSON(mainOnly != 0)); });
}

char* selectOutbound(const char* groupTag, const char* outboundTag) {
  SelectOutboundRequest request{fromC(groupTag), fromC(outboundTag)};
  return shielded([&] { return toC(RecordEnvelope(GlobalCore().SelectOutbound(request))); });
}

char* urlTest(const char* groupTag) {
  UrlTestRequest request{fromC(groupTag)};
  return shielded([&] { return toC(RecordEnvelope(GlobalCore().UrlTest(request))); });
}

char* setSystemProxyEnabled(uint8_t enabled) {
  SetSystemProxyEnabledRequest request{enabled != 0};
  return shielded([&] { return toC(RecordEnvelope(GlobalCore().SetSystemProxyEnabled(request))); });
}

char* generateWarpConfig(const char* licenseKey, const char* accountId, const char* accessToken) {
  GenerateWarpConfigRequest request{fromC(licenseKey), fromC(accountId), fromC(accessToken)};
  return shielded([&] { return toC(ValueEnvelope(GlobalCore().GenerateWarpConfig(request))); });
}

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
