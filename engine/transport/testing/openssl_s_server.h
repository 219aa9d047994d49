// `openssl s_server` as a TLS peer for tests, and a small PKI (root CA, intermediate, leaf) made
// with the openssl tool. The server takes one connection: it sends what the test hands it as
// its standard input and writes what it receives to a file, which the test reads once the
// server has ended. Header-only; used only by *_test.cpp files and benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/peers.h"

namespace engine::testkit {

// A root CA, an intermediate CA and a leaf certificate for `name` of key type `keyType`
// ("ec", "rsa", "ed25519"), valid for two days from now.
struct TestPki {
  std::string rootPem;                       // the root to trust
  std::string leafPath, keyPath, chainPath;  // chainPath: the intermediate the server adds
};

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline TestPki makeTestPki(const base::testing::TempDir& dir, const std::string& name,
                           const std::string& keyType = "ec") {
  const std::string d = dir.path().string() + "/";
  auto newKey = [](const std::string& type) {
    if (type == "rsa") return std::string("-newkey rsa:2048");
    if (type == "ed25519") return std::string("-newkey ed25519");
    return std::string("-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  };
  std::ofstream(d + "ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n";
  std::ofstream(d + "leaf.ext") << "subjectAltName=DNS:" << name
                                << "\nextendedKeyUsage=serverAuth\n";
  const std::string q = " >/dev/null 2>&1";
  const std::string cmds[] = {
      "openssl req -x509 " + newKey("ec") + " -nodes -days 2 -subj /CN=VexTestRoot -keyout " + d +
          "root.key -out " + d + "root.pem" + q,
      "openssl req " + newKey("ec") + " -nodes -subj /CN=VexTestIntermediate -keyout " + d +
          "mid.key -out " + d + "mid.csr" + q,
      "openssl x509 -req -in " + d + "mid.csr -CA " + d + "root.pem -CAkey " + d +
          "root.key -CAcreateserial -days 2 -extfile " + d + "ca.ext -out " + d + "mid.pem" + q,
      "openssl req " + newKey(keyType) + " -nodes -subj /CN=" + name + " -keyout " + d +
          "leaf.key -out " + d + "leaf.csr" + q,
      "openssl x509 -req -in " + d + "leaf.csr -CA " + d + "mid.pem -CAkey " + d +
          "mid.key -CAcreateserial -days 2 -extfile " + d + "leaf.ext -out " + d + "leaf.pem" + q,
  };
  for (const auto& c : cmds) {
    if (std::system(c.c_str()) != 0) throw std::runtime_error("openssl failed: " + c);
  }
  return {readText(d + "root.pem"), d + "leaf.pem", d + "leaf.key", d + "mid.pem"};
}

// Whether something listens on 127.0.0.1:port, read from the kernel's socket table (a probe
// connection would use up a server that takes one connection).
inline bool tcpListening(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

class OpensslServer {
 public:
  // Starts `openssl s_server` on a free loopback port with the leaf of `pki` and `extraArgs`;
  // it sends `toClient` once a client is connected.
  OpensslServer(const base::testing::TempDir& dir, const TestPki& pki,
                const std::vector<std::string>& extraArgs, std::string toClient)
      : port_(base::testing::freePort()),
        fifo_(dir.path().string() + "/stdin." + std::to_string(port_)),
        out_(dir.path().string() + "/received." + std::to_string(port_)),
        toClient_(std::move(toClient)) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Held open for reading and writing while the server starts, so no open blocks; the writer
    // then keeps only a write end, so it fails (EPIPE) instead of blocking once the server ends.
    ::signal(SIGPIPE, SIG_IGN);
    int both = ::open(fifo_.c_str(), O_RDWR);
    fd_ = ::open(fifo_.c_str(), O_WRONLY);
    std::string cmd =
        "exec openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port_) +
        " -cert " + pki.leafPath + " -key " + pki.keyPath + " -cert_chain " + pki.chainPath;
    for (const auto& a : extraArgs) cmd += " " + a;
    cmd += " <" + fifo_ + " >" + out_ + " 2>" + out_ + ".log";
    proc_ = std::make_unique<base::testing::Process>(std::vector<std::string>{"sh", "-c", cmd});
    ::close(both);
    if (!base::testing::waitFor([&] { return tcpListening(port_); })) {
      throw std::runtime_error("openssl s_server did not start: " + readText(out_ + ".log"));
    }
    writer_ = std::thread([this] {
      std::size_t at = 0;
      while (at < toClient_.size()) {
        ssize_t n = ::write(fd_, toClient_.data() + at, toClient_.size() - at);
        if (n <= 0) break;
        at += std::size_t(n);
      }
    });
  }
  ~OpensslServer() {
    proc_.reset();  // a writer still blocked then fails with EPIPE
    if (writer_.joinable()) writer_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // What the server received, once it has ended (after the client's close_notify).
  std::string received() {
    if (!base::testing::waitFor([&] { return !proc_->running(); }, std::chrono::seconds(20))) {
      throw std::runtime_error("openssl s_server did not end");
    }
    return readText(out_);
  }
  std::string log() { return readText(out_ + ".log"); }

 private:
  uint16_t port_;
  std::string fifo_, out_, toClient_;
  int fd_ = -1;
  std::unique_ptr<base::testing::Process> proc_;
  std::thread writer_;
};

}  // namespace engine::testkit
