#include "app/singbox/log_tail.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/test_support.h"

namespace app::singbox {
namespace {

class LogTailTest : public ::testing::Test {
 protected:
  void append(const std::string& bytes) {
    std::ofstream(file_, std::ios::app | std::ios::binary) << bytes;
  }
  std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
    return out;
  }
  void appendNumbered(int from, int to) {
    std::string text;
    for (const auto& l : numbered(from, to)) text += l + "\n";
    append(text);
  }

  core::testing::TempDataHome home_;
  std::filesystem::path file_ = home_.path() / "box.log";
  LogTail tail_;
};

TEST_F(LogTailTest, KeepsTheNewest300Lines) {
  appendNumbered(1, 5);
  EXPECT_EQ(tail_.read(file_), numbered(1, 5));
  appendNumbered(6, 1005);
  EXPECT_EQ(tail_.read(file_), numbered(706, 1005));
  appendNumbered(1006, 1015);
  auto lines = tail_.read(file_);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "line 716");
  EXPECT_EQ(lines.back(), "line 1015");
}

TEST_F(LogTailTest, AMissingFileReadsAsEmptyUntilItAppears) {
  EXPECT_EQ(tail_.read(file_), std::vector<std::string>{});
  append("");
  EXPECT_EQ(tail_.read(file_), std::vector<std::string>{});
  append("first\n");
  EXPECT_EQ(tail_.read(file_), std::vector<std::string>{"first"});
}

TEST_F(LogTailTest, ALineStillBeingWrittenWaitsForItsEnd) {
  append("one\ntw");
  EXPECT_EQ(tail_.read(file_), std::vector<std::string>{"one"});
  append("o\r");
  EXPECT_EQ(tail_.read(file_), (std::vector<std::string>{"one", "two"}));
  // The "\n" that completes "\r\n" across two readings adds no empty line.
  append("\nthree\r\nfour\rfive\n");
  EXPECT_EQ(tail_.read(file_), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
  EXPECT_EQ(tail_.offset(), std::filesystem::file_size(file_));
}

TEST_F(LogTailTest, InvalidBytesAreReplacedAndLaterLinesStillArrive) {
  append("bad \xff byte\ncut \xe2\x82\nok \xe2\x82\xac\n");
  EXPECT_EQ(tail_.read(file_),
            (std::vector<std::string>{"bad \xEF\xBF\xBD byte", "cut \xEF\xBF\xBD\xEF\xBF\xBD",
                                      "ok \xe2\x82\xac"}));
  append("after\n");
  EXPECT_EQ(tail_.read(file_).back(), "after");
}

TEST_F(LogTailTest, TruncationAndClearing) {
  appendNumbered(1, 3);
  tail_.read(file_);
  std::filesystem::resize_file(file_, 0);
  append("x\n");  // shorter than what was read: the offset moves to the new end
  EXPECT_EQ(tail_.read(file_), numbered(1, 3));
  EXPECT_EQ(tail_.offset(), 2u);
  tail_.clear();
  EXPECT_EQ(tail_.lines(), std::vector<std::string>{});
  EXPECT_EQ(tail_.read(file_), std::vector<std::string>{"x"});
}

TEST(LogTailUtf8, SanitizeKeepsWellFormedText) {
  EXPECT_EQ(LogTail::sanitizeUtf8("plain \xf0\x9f\x98\x80 \xd0\xb6"),
            "plain \xf0\x9f\x98\x80 \xd0\xb6");
  EXPECT_EQ(LogTail::sanitizeUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(LogTail::sanitizeUtf8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace app::singbox
