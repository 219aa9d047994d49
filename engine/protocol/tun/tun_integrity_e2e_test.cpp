// Every byte intact through the TUN inbound and the engine's own TCP/IP stack: random payloads
// downloaded and uploaded by curl in a client namespace the test makes (with the engine's TUN
// inbound at its default MTU and auto_route), compared by SHA-256, and UDP datagrams echoed back
// unchanged and in order, over a veth link of the case's MTU, IPv4 or IPv6, in the engine's normal
// or memory-limit mode, on a clean or impaired path. TunIntegrity is the small subset `make test`
// runs (each stack, family, link MTU, mode and path at least once, and eight bulk streams at
// once); TunIntegritySoak the whole matrix, with sizes up to 64 MiB and eight streams of 16 MiB
// (`make soak`).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "engine/testing/integrity_path.h"

namespace engine::protocol::tun {
namespace {

using testing::PathImpairment;

struct IntegrityCase {
  const char* name;
  const char* stack;
  bool v6;
  uint32_t vethMtu;
  bool memoryLimit;
  PathImpairment impairment;
  std::vector<std::size_t> sizes;  // each downloaded and uploaded by one stream
  int parallel = 0;                // streams of the round of parallel transfers (0: none)
  std::size_t parallelSize = 0;
  bool udp = true;
};

std::ostream& operator<<(std::ostream& os, const IntegrityCase& c) { return os << c.name; }

// A transfer's time limit: generous for a sanitized build on a loaded machine, and for a lossy
// path.
int integritySeconds(std::size_t size) { return size > (8u << 20) ? 900 : 120; }

class TunIntegrityBase : public ::testing::TestWithParam<IntegrityCase> {
 protected:
  void SetUp() override {
    if (auto why = testing::IntegrityPath::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(path_.create(GetParam().vethMtu)) << path_.error();
  }
  void TearDown() override {
    if (box_) stop();
    path_.destroy();
  }

  void start(const IntegrityCase& c) {
    nlohmann::json tun = {{"type", "tun"},
                          {"tag", "tun-in"},
                          {"interface_name", path_.device()},
                          {"address", {"172.19.0.1/28", "fdfe:dcba:9876::1/126"}},
                          {"auto_route", true},
                          {"stack", c.stack}};
    const nlohmann::json config = {{"log", {{"level", "error"}}},
                                   {"inbounds", {tun}},
                                   {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                                   {"route", {{"final", "direct"}}}};
    std::exception_ptr failed;
    path_.inClientNamespace([&] {
      // The mode is read when the instance is made.
      setMemoryLimit(c.memoryLimit);
      try {
        box_ = Box::create(engine::testing::configFrom(config), BoxOptions{});
        box_->start();
      } catch (...) {
        failed = std::current_exception();
      }
      setMemoryLimit(false);
    });
    if (failed) std::rethrow_exception(failed);
  }
  void stop() {
    path_.inClientNamespace([&] { box_->close(); });
    box_.reset();
  }
  // Both directions of `streams` transfers of `size` random bytes.
  void transfers(const std::string& host, std::size_t size, int streams) {
    const std::string name = path_.payload(size);
    std::string expected;
    for (int i = 0; i < streams; ++i) expected += path_.digest(name);
    for (bool upload : {false, true}) {
      EXPECT_EQ(path_.transfer(host, name, upload, streams, integritySeconds(size)), expected)
          << (upload ? "upload" : "download") << " of " << size << " bytes, " << streams
          << " stream(s)";
    }
  }

  void runCase() {
    const auto& c = GetParam();
    if (c.impairment.any()) {
      auto problem = path_.impair(c.impairment, 1234);
      ASSERT_EQ(problem, "") << c.impairment.describe();
    }
    start(c);
    const std::string host =
        c.v6 ? testing::IntegrityPath::kServer6 : testing::IntegrityPath::kServer4;
    for (std::size_t size : c.sizes) transfers(host, size, 1);
    if (c.parallel) transfers(host, c.parallelSize, c.parallel);
    if (c.udp) {
      // Datagrams the path may lose or reorder are only checked for their bytes; a clean path
      // keeps their order and brings every one back (the check keeps few in flight, so no queue
      // on the way fills).
      const bool clean = !c.impairment.any();
      const int size = c.v6 ? 1180 : 1200;  // within the smallest link's MTU
      EXPECT_EQ(
          path_.datagrams(host, 2, 100, size,
                          c.impairment.reorderPercent == 0 && c.impairment.delayMs == 0, clean),
          "ok\n");
    }
  }

  testing::IntegrityPath path_;
  std::shared_ptr<Box> box_;
};

class TunIntegrity : public TunIntegrityBase {};
class TunIntegritySoak : public TunIntegrityBase {};

TEST_P(TunIntegrity, PayloadsArriveWhole) { runCase(); }
TEST_P(TunIntegritySoak, PayloadsArriveWhole) { runCase(); }

const PathImpairment kCleanPath{};
const PathImpairment kLossyPath1{1, 0, 0, 0};
const PathImpairment kLossyPath5{5, 0, 0, 0};
const PathImpairment kShuffledPath{0, 1, 5, 2};  // delayed, reordered, duplicated
const PathImpairment kShuffledLossyPath{1, 1, 5, 2};

// Each stack, family, link MTU and mode at least once, and each path: clean, 1 % and 5 % loss,
// shuffled; each case a few seconds on an idle machine.
const IntegrityCase kIntegritySubset[] = {
    {"gvisor_v4_1500_limited_clean",
     "gvisor",
     false,
     1500,
     true,
     kCleanPath,
     {1, 1459, 1460, 1461, 16384, 20480, 300000}},
    {"system_v6_1280_normal_clean_32",
     "system",
     true,
     1280,
     false,
     kCleanPath,
     {1220, 65536},
     32,
     32768},
    {"mixed_v4_9000_limited_loss5", "mixed", false, 9000, true, kLossyPath5, {262144, 1 << 20}},
    {"gvisor_v6_9000_normal_loss1", "gvisor", true, 9000, false, kLossyPath1, {65537, 262145}},
    {"system_v4_1500_normal_shuffled",
     "system",
     false,
     1500,
     false,
     kShuffledPath,
     {131072},
     4,
     65536},
    // Eight bulk streams at once: receive windows close under the load and must reopen.
    {"mixed_v4_1500_limited_clean_8", "mixed", false, 1500, true, kCleanPath, {}, 8, 4 << 20},
};

// The whole matrix: stacks, families, link MTUs and path impairments, both modes alternating, with
// sizes around the segment size, the window, the buffers' capacity and up to 64 MiB.
std::vector<IntegrityCase> integrityMatrix() {
  static std::vector<std::string> names;
  std::vector<IntegrityCase> out;
  const std::vector<std::size_t> sizes = {1,      1459,   1460,    1461,     8959,    8960,
                                          16384,  20480,  65535,   65536,    65537,   262143,
                                          262144, 262145, 1 << 20, 16 << 20, 64 << 20};
  const std::pair<const char*, PathImpairment> paths[] = {{"clean", kCleanPath},
                                                          {"loss1", kLossyPath1},
                                                          {"loss5", kLossyPath5},
                                                          {"shuffled", kShuffledLossyPath}};
  names.reserve(3 * 2 * 3 * 4 + 3 * 2 * 2 * 2);
  int i = 0;
  for (const char* stack : {"system", "gvisor", "mixed"})
    for (bool v6 : {false, true})
      for (uint32_t mtu : {1280u, 1500u, 9000u})
        for (const auto& [pname, p] : paths) {
          const bool limited = i++ % 2 == 0;
          names.push_back(std::string(stack) + (v6 ? "_v6_" : "_v4_") + std::to_string(mtu) +
                          (limited ? "_limited_" : "_normal_") + pname);
          out.push_back({names.back().c_str(), stack, v6, mtu, limited, p, sizes, 32, 1 << 20});
        }
  // Eight streams of bulk data at once, each stack and family in both modes, clean and lossy.
  for (const char* stack : {"system", "gvisor", "mixed"})
    for (bool v6 : {false, true})
      for (const auto& [pname, p] : {paths[0], paths[1]})
        for (bool limited : {false, true}) {
          names.push_back(std::string(stack) + (v6 ? "_v6_1500" : "_v4_1500") +
                          (limited ? "_limited_" : "_normal_") + pname + "_8x16M");
          out.push_back(
              {names.back().c_str(), stack, v6, 1500, limited, p, {}, 8, 16 << 20, false});
        }
  return out;
}

std::string integrityCaseName(const ::testing::TestParamInfo<IntegrityCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Paths, TunIntegrity, ::testing::ValuesIn(kIntegritySubset),
                         integrityCaseName);
INSTANTIATE_TEST_SUITE_P(Paths, TunIntegritySoak, ::testing::ValuesIn(integrityMatrix()),
                         integrityCaseName);

}  // namespace
}  // namespace engine::protocol::tun
