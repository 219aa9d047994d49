// The shared tail of a log file: the newest lines (at most 300, oldest first) and the number of
// bytes already read. Each reading consumes the whole lines written since the last one; a line
// still being written stays in the file for the next reading, invalid UTF-8 bytes become U+FFFD,
// and a missing file reads as empty. A file that became shorter than the offset (truncated) moves
// the offset to its new length. Main loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace app::singbox {

class LogTail {
 public:
  static constexpr std::size_t kMaxLines = 300;

  // Reads what was appended to `file` and answers the buffer; an untouched empty file (offset 0,
  // length 0) answers an empty list. Throws std::system_error when the file cannot be read.
  std::vector<std::string> read(const std::filesystem::path& file);
  std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }
  std::uint64_t offset() const { return offset_; }
  // Empties the buffer; the next reading starts at the beginning of the file.
  void clear();

  // `bytes` with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
  static std::string sanitizeUtf8(std::string_view bytes);

 private:
  void append(std::string line);

  std::deque<std::string> lines_;
  std::uint64_t offset_ = 0;
  // The last reading ended with "\r": a "\n" that starts the next one finishes that line end.
  bool afterCarriageReturn_ = false;
};

}  // namespace app::singbox
