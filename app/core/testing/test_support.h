// Helpers of the app's tests: a private temporary directory used as the XDG data home, a printer
// that keeps every log record, file reading and writing, and the asset bundle the build fills.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/assets/asset_bundle.h"
#include "app/core/logger/logger.h"
#include "base/testing/test_paths.h"

namespace app::core::testing {

class TempDataHome {
 public:
  TempDataHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexlane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~TempDataHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path appDir() const { return path_ / "app.vexlane.com"; }

 private:
  std::filesystem::path path_;
};

class RecordingPrinter final : public logger::LogPrinter {
 public:
  void onLog(const logger::LogRecord& record) override { records.push_back(record); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.text());
    return out;
  }
  std::vector<logger::LogRecord> records;
};

// Makes a fresh recording printer the root printer, every level passing.
inline std::shared_ptr<RecordingPrinter> recordLogs() {
  auto p = std::make_shared<RecordingPrinter>();
  logger::Logger::setRootPrinter(p, logger::LogLevel::all);
  return p;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `bytes` to `file`, creating its folders.
inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The bundle the build fills with the generated assets.
inline assets::AssetBundle& builtAssets() {
  static assets::AssetBundle bundle(::base::testing::binaryDir() + "/data");
  return bundle;
}

}  // namespace app::core::testing
