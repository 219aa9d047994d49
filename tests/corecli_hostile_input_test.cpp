// corecli against input a careless user or a hostile server hands it: documents nested many
// thousand levels deep, endless files and bodies, special files as output, binary profiles. Each
// must end with status 1 and a clear error, never by a signal, within a watchdog's time and with
// bounded memory. Servers are the test's own, on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/test_http_server.h"
#include "tests/process_runner.h"
#include "tests/programs.h"

namespace {

namespace fs = std::filesystem;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;

using vex::testing::kCorecli;

// Counted in KiB because it is compared with peakRssKiB: 512 * 1024 = 524288 KiB, that is 512 MiB.
// This is eight times the 64 MiB document limit, so there is room to parse a document but not to
// keep reading an endless one.
constexpr std::size_t kPeakMemoryKiB = 512 * 1024;

vex::testing::ProcessLimits limits() {
  vex::testing::ProcessLimits l;
  l.wallLimit = std::chrono::seconds(60);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The address space is capped at 4 GiB only in plain builds. AddressSanitizer and
  // ThreadSanitizer reserve terabytes of virtual memory for their shadow, so under this cap the
  // program could not even start.
  l.addressSpaceBytes = std::size_t{4} << 30;
#endif
  return l;
}

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vex-corecli-hostile-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
  fs::path path;
};

// Builds the text directly, without recursion or a JSON library, so the depth costs the test
// itself nothing. deepObject(2) gives {"a":{"a":1}}.
std::string deepObject(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(static_cast<std::size_t>(levels), '}');
  return text;
}

// Well-formed nesting with nothing in the innermost pair: deepArray(2) gives [[]]. The depth is
// then the only thing a parser can object to.
std::string deepArray(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Putting the string into a json value checks nothing; it is dump() that throws on a bad byte
// sequence.
bool isUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // the strict encoder refuses anything else
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Answers every request with a 200 and a body that never ends, until the client lets go.
class EndlessBodyServer {
 public:
  EndlessBodyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then reads back which it was. The socket is listening before the thread starts, so url() can
    // be used as soon as the constructor returns.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("endless server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~EndlessBodyServer() {
    // The flag is set before the shutdown, so that a loop woken by the shutdown already sees it
    // and leaves.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the join. Closed earlier, its number could be reused by
    // another socket while the loop still polls it.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 200 ms timeout makes an idle loop look at stop_ again even when no client ever
      // connects.
      if (::poll(&p, 1, 200) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One read is enough, since the request's content plays no part in the answer.
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // With neither a Content-Length nor chunked encoding, the body lasts until the connection
      // closes. The client cannot learn the size beforehand and has to count what it receives.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      // 1024 of these 64 KiB chunks make up 64 MiB. MSG_NOSIGNAL turns the client's hanging up
      // into a failed send, which ends the inner loop, where SIGPIPE would kill the test.
      const std::string chunk(64 * 1024, '[');
      while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it on the test's thread while loop() reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CorecliHostileInput, EachEndsWithAnErrorInBoundedTimeAndMemory) {
  ScratchDir dir;
  dir.write("deep.json", deepObject(100'000));
  dir.write("deep_array.json", deepArray(100'000));
  dir.write("moderate.json", deepObject(20'000));
  // JSON's bracketed arrays are also YAML flow sequences, so the same text serves to nest a YAML
  // document.
  dir.write("deep.yaml", "proxies: " + deepArray(100'000) + "\n");
  dir.write("engine.json", R"({"outbounds": [{"type": "direct", "tag": "out"}]})");
  dir.write("legacy.json", R"({"execute-config-as-is": false})");
  std::string binary;
  // 131 is odd, so each run of 256 bytes holds every byte value once, 16 times over in 4096. The
  // bytes start 0x00, 0x83, 0x06, and a lone 0x83 is already invalid UTF-8.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131) & 0xff));
  dir.write("binary.bin", binary);
  // Larger than the document limit, without writing the bytes.
  { std::ofstream(dir.path / "huge.json"); }
  // One byte over the limit: 67108864 + 1. The file is extended without data, so it takes next to
  // no disk space.
  fs::resize_file(dir.path / "huge.json", (std::size_t{64} << 20) + 1);
  // Nothing ever opens the other end, so a plain blocking open of this pipe would hang until the
  // watchdog fires.
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);

  TestHttpServer server;
  server.set("/deep", TestReply{200, {}, deepArray(100'000)});
  EndlessBodyServer endless;

  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string errHas;
  };
  const Case cases[] = {
      // Deep nesting, on every path that reads a document.
      {"deep", {"parse", "deep.json"}, "nesting too deep"},
      {"deep", {"parse", "deep_array.json"}, "nesting too deep"},
      {"deep", {"parse", "moderate.json"}, "nesting too deep"},
      {"deep", {"parse", "deep.yaml"}, "nesting too deep"},
      {"deep", {"build", "-c", "deep.json"}, "nesting too deep"},
      {"deep", {"build", "-c", "deep.json", "-d", "legacy.json"}, "nesting too deep"},
      {"deep", {"build", "-c", "engine.json", "-d", "deep.json"}, "nesting too deep"},
      {"deep", {"gen", "deep_array.json"}, "nesting too deep"},
      {"deep", {"profile", server.url("/deep")}, "nesting too deep"},
      // Input without end, or too large.
      {"endless", {"parse", "/dev/zero"}, "not a regular file"},
      {"endless", {"build", "-c", "/dev/zero"}, "not a regular file"},
      {"endless", {"gen", "/dev/zero"}, "not a regular file"},
      {"endless", {"parse", "fifo"}, "not a regular file"},
      {"endless", {"parse", "huge.json"}, "larger than 64 MiB"},
      {"endless", {"run", "-c", endless.url()}, "larger than 64 MiB"},
      // Special files as output: written in place, never replaced, a failed write is a failure.
      {"special output", {"parse", "engine.json", "-o", "/dev/full"}, "No space left on device"},
      {"special output",
       {"build", "-c", "engine.json", "-o", "/dev/full"},
       "No space left on device"},
      {"special output", {"parse", "engine.json", "-o", "fifo"}, "fifo"},
      // Binary content.
      {"binary", {"parse", "binary.bin"}, ""},
      {"binary", {"build", "-c", "binary.bin", "-d", "legacy.json"}, ""},
  };
  for (const auto& c : cases) {
    std::string label = c.label + ":";
    for (const auto& a : c.args) label += " " + a;
    auto r = vex::testing::runProcess(kCorecli, c.args, dir.path.string(), limits());
    EXPECT_FALSE(r.timedOut) << label;
    // Checked apart from the exit status, so that a crash such as a stack overflow shows up as the
    // signal it was.
    EXPECT_EQ(r.signal, 0) << label;
    EXPECT_EQ(r.exitStatus, 1) << label << "\nstdout: " << r.out.substr(0, 500)
                               << "\nstderr: " << r.err.substr(0, 500);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << label << "\nstderr: " << r.err;
    EXPECT_LT(r.peakRssKiB, kPeakMemoryKiB) << label;
    // A failed write must not also claim success on stdout.
    EXPECT_EQ(r.out.find("successfully written"), std::string::npos) << label;
    // Error messages may quote the input, so even the binary cases have to print valid UTF-8.
    EXPECT_TRUE(isUtf8(r.out) && isUtf8(r.err)) << label;
  }
  // The special files are still what they were.
  struct stat st {};
  // Writing to a temporary file and renaming it over the target would have left a regular file
  // here.
  ASSERT_EQ(::stat((dir.path / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// /dev/null takes the result as a device: the node stays, and the write is a success.
TEST(CorecliHostileInput, ADeviceAsOutputIsWrittenInPlace) {
  ScratchDir dir;
  dir.write("engine.json", R"({"outbounds": [{"type": "direct", "tag": "out"}]})");
  auto r = vex::testing::runProcess(kCorecli, {"parse", "engine.json", "-o", "/dev/null"},
                                    dir.path.string(), limits());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  for (const auto& e : fs::directory_iterator("/dev")) {
    // rfind with position 0 can match only at the start of the name, so this asks whether the name
    // begins with ".null.tmp", as a temporary file left beside the device would.
    EXPECT_EQ(e.path().filename().string().rfind(".null.tmp", 0), std::string::npos) << e.path();
  }
}

}  // namespace
