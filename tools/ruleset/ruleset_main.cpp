#include <iostream>

#include "tools/ruleset/ruleset_tool.h"

int main(int argc, char** argv) {
  return tools::ruleset::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
