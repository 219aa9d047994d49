#include "tarnwick-core/cmd/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tarnwick-core/viruz/log.h"

namespace tarnwick::cmd {

void Fatal(std::string_view message) {
  std::cout.flush();
  std::fflush(nullptr);
  viruz::EngineDefaultLog(viruz::EngineLogLevel::FATAL, message);
  std::_Exit(1);
}

}  // namespace tarnwick::cmd
