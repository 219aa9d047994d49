#include "tarnwick-core/cmd/result_output.h"

#include <filesystem>
#include <iostream>

#include "tarnwick-core/hcommon/atomic_file.h"

namespace tarnwick::cmd {

CommandStatus WriteResult(const std::string& outputPath, const std::string& text) {
  if (outputPath.empty()) {
    std::cout << text << std::flush;
    if (!std::cout) return hcommon::fail("write standard output: the result could not be written");
    return {};
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(outputPath, ec);
  if (ec) return hcommon::fail("output " + outputPath + ": " + ec.message());
  if (auto st = hcommon::WriteFileAtomic(absolute.string(), text, 0600); !st) return st;
  std::cout << "result successfully written to  " << absolute.string() << "\n" << std::flush;
  return {};
}

void addOutputFlag(CLI::App& command, std::string& outputPath) {
  command.add_option("-o,--output", outputPath, "write result to file path instead of stdout");
}

}  // namespace tarnwick::cmd
