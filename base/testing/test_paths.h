// Where a test program finds the repository's files and the build's outputs. Both are read at run
// time, from the build tree the program lies in, so that no test object holds the folders the
// tree was checked out and built in (the compiler cache then serves every checkout alike).
// Header-only; for test programs only.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A file of the build tree, named relative to it ("lib/tarnwick-core.so"): the build's test
// definitions name the programs and libraries the tests start or load so. The text lives as long
// as the program (never freed, as objects left to the end of the process may still read it), so a
// caller may keep the pointer.
inline const char* built(std::string_view relative) {
  static std::mutex mu;
  static auto* paths = new std::map<std::string, std::string, std::less<>>;
  std::lock_guard lock(mu);
  auto at = paths->find(relative);
  if (at == paths->end()) {
    at = paths->emplace(std::string(relative), binaryDir() + "/" + std::string(relative)).first;
  }
  return at->second.c_str();
}

}  // namespace base::testing
