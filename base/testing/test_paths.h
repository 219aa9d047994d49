// Where a test program finds the repository's files and the build's outputs. Both are read at run
// time, from the build tree the program lies in, so that no test object holds the folders the
// tree was checked out and built in (the compiler cache then serves every checkout alike).
// Header-only; for test programs only.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace base::testing {

// The build tree: the nearest folder above the running program that holds CMakeCache.txt.
inline const std::string& binaryDir() {
  static const std::string dir = [] {
    std::error_code ec;
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !at.empty(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "CMakeCache.txt")) return at.string();
      if (at == at.root_path()) break;
    }
    throw std::runtime_error("the test program lies in no build tree (no CMakeCache.txt above it)");
  }();
  return dir;
}

// The source tree: the folder the build tree's cache names as its home.
inline const std::string& sourceDir() {
  static const std::string dir = [] {
    std::ifstream cache(binaryDir() + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(key)) return line.substr(key.size());
    }
    throw std::runtime_error(binaryDir() + "/CMakeCache.txt names no source tree");
  }();
  return dir;
}

}  // namespace base::testing
