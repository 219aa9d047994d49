// Runs one engine instance from a configuration file until SIGINT or SIGTERM.
//   engine_run CONFIG.json
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/box.h"
#include "engine/option/codec.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: engine_run CONFIG.json\n";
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
    auto box = engine::Box::create(*options, {});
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
