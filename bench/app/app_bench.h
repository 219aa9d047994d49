// What the app benchmarks' tools share (header-only): the options on the ports the scripts keep
// free, a figure of /proc/self/status, and the app's connection path over the real core.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "app/core/app_info/app_info.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/testing/loopback_connection.h"
#include "app/singbox/singbox_service.h"
#include "toolkit/async/main_loop.h"

namespace bench::app_tools {

// The five ports just above `base` (the node's), which the scripts keep free.
inline app::singbox::SingboxConfigOption optionsFor(int base) {
  return app::features::connection::testing::loopbackOptions(
      {base + 1, base + 2, base + 3, base + 4, base + 5});
}

// A "<name>:   <n> kB" line of /proc/self/status, or -1.
inline long statusKib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = name + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The core loaded through its bridge (started), and the app's connection repository over it with
// `options`, run as a user who may make the TUN device.
struct CoreConnection {
  std::shared_ptr<app::singbox::SingboxService> service;
  std::shared_ptr<app::features::connection::ConnectionRepositoryImpl> repository;
};

inline CoreConnection connectionOverCore(const app::core::app_info::AppDirectoriesEntity& dirs,
                                         const app::singbox::SingboxConfigOption& options,
                                         const char* coreLibrary) {
  namespace connection = app::features::connection;
  struct Root final : connection::ConnectionPlatformSource {
    tk::Future<bool> checkPrivilege() override { return tk::makeValueFuture(true); }
  };
  app::singbox::SingboxServiceOptions bridge;
  bridge.libraryName = coreLibrary;
  CoreConnection c;
  c.service = app::singbox::SingboxService::create(bridge);
  auto init = c.service->init();
  tk::runUntil([&] { return init.isReady(); });
  connection::ConnectionRepositoryDeps deps;
  deps.directories = dirs;
  deps.singboxService = c.service;
  deps.platformSource = std::make_shared<Root>();
  deps.configOptionRepository =
      std::make_shared<const app::features::config_option::ConfigOptionRepository>(
          [options] { return options; });
  c.repository = std::make_shared<connection::ConnectionRepositoryImpl>(deps);
  return c;
}

}  // namespace bench::app_tools
