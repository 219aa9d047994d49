// Runs one engine instance from a configuration file until SIGINT or SIGTERM.
//   engine_run CONFIG.json [THREADS]   (THREADS: the instance's I/O threads; default its own)
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/box.h"
#include "engine/option/codec.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: engine_run CONFIG.json [THREADS]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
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
    engine::BoxOptions bo;
    if (argc == 3) bo.threads = std::atoi(argv[2]);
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
