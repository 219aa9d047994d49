// The opened core library and its C exports. `load` opens a library once per process (by its
// bare name through the dynamic loader first, then as that name below the current directory);
// a failed attempt is not remembered, so the next `load` tries again. Each export is looked up
// at its first call and kept; a failed look-up throws and is not remembered either, so a library
// that lacks one export still serves every call that does not need it.
//
// `load` runs on the main loop thread (it logs); the exports may be called from any one thread
// at a time (the bridge calls them from its worker).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace app::singbox {

class SingboxNativeLibrary {
 public:
  // The library of that file name, opened now or earlier in this process; the loader's error
  // otherwise.
  static std::expected<std::shared_ptr<SingboxNativeLibrary>, std::string> load(
      const std::string& name);

  explicit SingboxNativeLibrary(void* handle) : handle_(handle) {}
  SingboxNativeLibrary(const SingboxNativeLibrary&) = delete;
  SingboxNativeLibrary& operator=(const SingboxNativeLibrary&) = delete;

  // The file the loader opened.
  std::string path() const;

  // The exports. Each answers what the core answers: a text that the caller owns and releases
  // with `freeString`. Throws std::runtime_error when the library lacks the export.
  char* setup(const char* baseDir, const char* workingDir, const char* tempDir, std::int32_t mode,
              const char* listen, const char* secret, std::int64_t statusPort, std::uint8_t debug);
  void freeString(char* text);
  char* start(const char* configPath, std::uint8_t disableMemoryLimit);
  char* stop();
  char* restart(const char* configPath, std::uint8_t disableMemoryLimit);
  char* parseConfig(const char* path, const char* tempPath, std::uint8_t debug);
  char* generateConfig(const char* path);
  char* changeCoreSettings(const char* json);
  char* getCoreInfo();
  char* getSystemInfo();
  char* getOutboundsInfo(std::uint8_t mainOnly);
  char* selectOutbound(const char* groupTag, const char* outboundTag);
  char* urlTest(const char* groupTag);
  char* setSystemProxyEnabled(std::uint8_t enabled);
  char* generateWarpConfig(const char* licenseKey, const char* accountId, const char* accessToken);

 private:
  // The export `name`, looked up at the first call and kept for the life of the process.
  template <class Fn>
  Fn bound(const char* name, Fn& slot);

  void* handle_;
  std::mutex mutex_;
  char* (*setup_)(const char*, const char*, const char*, std::int32_t, const char*, const char*,
                  std::int64_t, std::uint8_t) = nullptr;
  void (*freeString_)(char*) = nullptr;
  char* (*start_)(const char*, std::uint8_t) = nullptr;
  char* (*stop_)() = nullptr;
  char* (*restart_)(const char*, std::uint8_t) = nullptr;
  char* (*parseConfig_)(const char*, const char*, std::uint8_t) = nullptr;
  char* (*generateConfig_)(const char*) = nullptr;
  char* (*changeCoreSettings_)(const char*) = nullptr;
  char* (*getCoreInfo_)() = nullptr;
  char* (*getSystemInfo_)() = nullptr;
  char* (*getOutboundsInfo_)(std::uint8_t) = nullptr;
  char* (*selectOutbound_)(const char*, const char*) = nullptr;
  char* (*urlTest_)(const char*) = nullptr;
  char* (*setSystemProxyEnabled_)(std::uint8_t) = nullptr;
  char* (*generateWarpConfig_)(const char*, const char*, const char*) = nullptr;
};

}  // namespace app::singbox
