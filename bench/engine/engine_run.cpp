// Runs one engine instance from a configuration file until SIGINT or SIGTERM.
//   engine_run CONFIG.json [THREADS] [--memory-limit]
//   THREADS: the instance's I/O threads (default its own); --memory-limit: the instance runs in
//   the memory-limit mode, as the core starts it while "disable_memory_limit" is off.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "engine/box.h"
#include "engine/option/codec.h"

int main(int argc, char** argv) {
  std::vector<const char*> args;
  bool memoryLimit = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory-limit") == 0) {
      memoryLimit = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty() || args.size() > 2) {
    std::cerr << "usage: engine_run CONFIG.json [THREADS] [--memory-limit]\n";
    return 2;
  }
  std::ifstream in(args[0]);
  std::stringstream text;
  text << in.rdbuf();
  auto options = engine::option::decodeOptions(text.str());
  if (!options) {
    std::cerr << options.error().message << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the engine's threads inherit the mask
  try {
    engine::setMemoryLimit(memoryLimit);
    engine::BoxOptions bo;
    if (args.size() == 2) bo.threads = std::atoi(args[1]);
    auto box = engine::Box::create(*options, std::move(bo));
    box->start();
    int sig = 0;
    sigwait(&set, &sig);
    box->close();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
