#include "app/singbox/singbox_native_library.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "app/core/logger/logger.h"

namespace app::singbox {
namespace {

std::string loaderError() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}

// The libraries opened so far, by the name they were asked for; never closed (the core's threads
// live as long as the process).
std::map<std::string, std::shared_ptr<SingboxNativeLibrary>>& opened() {
  static auto* libraries = new std::map<std::string, std::shared_ptr<SingboxNativeLibrary>>();
  return *libraries;
}

}  // namespace

std::expected<std::shared_ptr<SingboxNativeLibrary>, std::string> SingboxNativeLibrary::load(
    const std::string& name) {
  auto& libraries = opened();
  if (auto it = libraries.find(name); it != libraries.end()) return it->second;
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const std::string firstError = loaderError();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    const std::string absolute = (cwd / name).string();
    core::logger::Logger::named("FFISingboxService")
        .warning("load native library failed at [" + name + "], trying [" + absolute +
                 "]: " + firstError);
    handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected(loaderError());
  }
  auto library = std::make_shared<SingboxNativeLibrary>(handle);
  libraries.emplace(name, library);
  return library;
}

std::string SingboxNativeLibrary::path() const {
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    return "";
  }
  return map->l_name;
}

template <class Fn>
Fn SingboxNativeLibrary::bound(const char* name, Fn& slot) {
  std::lock_guard lock(mutex_);
  if (slot != nullptr) return slot;
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) throw std::runtime_error(loaderError());
  slot = reinterpret_cast<Fn>(symbol);
  return slot;
}

char* SingboxNativeLibrary::setup(const char* baseDir, const char* workingDir, const char* tempDir,
                                  std::int32_t mode, const char* listen, const char* secret,
                                  std::int64_t statusPort, std::uint8_t debug) {
  return bound("setup", setup_)(baseDir, workingDir, tempDir, mode, listen, secret, statusPort,
                                debug);
}
void SingboxNativeLibrary::freeString(char* text) { bound("freeString", freeString_)(text); }
char* SingboxNativeLibrary::start(const char* configPath, std::uint8_t disableMemoryLimit) {
  return bound("start", start_)(configPath, disableMemoryLimit);
}
char* SingboxNativeLibrary::stop() { return bound("stop", stop_)(); }
char* SingboxNativeLibrary::restart(const char* configPath, std::uint8_t disableMemoryLimit) {
  return bound("restart", restart_)(configPath, disableMemoryLimit);
}
char* SingboxNativeLibrary::parseConfig(const char* path, const char* tempPath,
                                        std::uint8_t debug) {
  return bound("parseConfig", parseConfig_)(path, tempPath, debug);
}
char* SingboxNativeLibrary::generateConfig(const char* path) {
  return bound("generateConfig", generateConfig_)(path);
}
char* SingboxNativeLibrary::changeCoreSettings(const char* json) {
  return bound("changeCoreSettings", changeCoreSettings_)(json);
}
char* SingboxNativeLibrary::getCoreInfo() { return bound("getCoreInfo", getCoreInfo_)(); }
char* SingboxNativeLibrary::getSystemInfo() { return bound("getSystemInfo", getSystemInfo_)(); }
char* SingboxNativeLibrary::getOutboundsInfo(std::uint8_t mainOnly) {
  return bound("getOutboundsInfo", getOutboundsInfo_)(mainOnly);
}
char* SingboxNativeLibrary::selectOutbound(const char* groupTag, const char* outboundTag) {
  return bound("selectOutbound", selectOutbound_)(groupTag, outboundTag);
}
char* SingboxNativeLibrary::urlTest(const char* groupTag) {
  return bound("urlTest", urlTest_)(groupTag);
}
char* SingboxNativeLibrary::setSystemProxyEnabled(std::uint8_t enabled) {
  return bound("setSystemProxyEnabled", setSystemProxyEnabled_)(enabled);
}
char* SingboxNativeLibrary::generateWarpConfig(const char* licenseKey, const char* accountId,
                                               const char* accessToken) {
  return bound("generateWarpConfig", generateWarpConfig_)(licenseKey, accountId, accessToken);
}

}  // namespace app::singbox
