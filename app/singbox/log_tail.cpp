#include "app/singbox/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace app::singbox {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t sequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
  }
  return length;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

std::string LogTail::sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = sequenceLength(bytes);
    if (n == 0) {
      out += kReplacement;
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

void LogTail::append(std::string line) {
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

void LogTail::clear() {
  lines_.clear();
  offset_ = 0;
  afterCarriageReturn_ = false;
}

std::vector<std::string> LogTail::read(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 && errno != ENOENT) fail("cannot open", file);
  std::uint64_t length = 0;
  if (fd.get() >= 0) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read the size of", file);
    length = static_cast<std::uint64_t>(st.st_size);
  }
  if (offset_ == 0 && length == 0) return {};
  if (length < offset_) {
    // Truncated or replaced: go on from its end.
    offset_ = length;
    afterCarriageReturn_ = false;
    return lines();
  }
  std::string bytes(length - offset_, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got,
                        static_cast<off_t>(offset_ + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", file);
    }
    if (n == 0) break;  // shrank while reading
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  // Only whole lines are taken; the rest is read again once its line end is written.
  const std::size_t end = bytes.find_last_of("\r\n");
  if (end == std::string::npos) return lines();
  std::string_view whole(bytes.data(), end + 1);
  offset_ += whole.size();
  if (afterCarriageReturn_ && whole.front() == '\n') whole.remove_prefix(1);
  afterCarriageReturn_ = !whole.empty() && whole.back() == '\r';

  std::vector<std::string_view> found;
  std::size_t start = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] != '\r' && whole[i] != '\n') continue;
    found.push_back(whole.substr(start, i - start));
    if (whole[i] == '\r' && i + 1 < whole.size() && whole[i + 1] == '\n') ++i;
    start = i + 1;
  }
  const std::size_t first = found.size() > kMaxLines ? found.size() - kMaxLines : 0;
  for (std::size_t i = first; i < found.size(); ++i) append(sanitizeUtf8(found[i]));
  return lines();
}

}  // namespace app::singbox
