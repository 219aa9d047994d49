// Cost of the typed configuration path (decode + check + encode) on a generated profile of 2,000
// outbounds of mixed kinds, beside a plain nlohmann parse of the same text; and the start of an
// engine instance from that text (decode, check, build: everything Box::create does, nothing
// opened yet). The figures that matter are the ratios to the plain parse, printed after the runs
// (goal: at most 3x each).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include <cstdlib>
#include <filesystem>

#include "engine/box.h"
#include "engine/option/check.h"
#include "engine/option/codec.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kOutbounds = 2000;

Json tls(const std::string& host, bool reality) {
  Json t = {{"enabled", true},
            {"server_name", host},
            {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
  if (reality)
    t["reality"] = {{"enabled", true},
                    {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                    {"short_id", "0123abcd"}};
  return t;
}

// `full`: VLESS nodes use REALITY and a flow, which the typed path reads but an instance cannot
// run; without, every node is one the engine builds.
Json outbound(int i, bool full) {
  std::string tag = "node-" + std::to_string(i);
  std::string host = "n" + std::to_string(i) + ".example.com";
  Json o = {{"type", ""}, {"tag", tag}, {"server", host}, {"server_port", 443 + i % 1000}};
  int kind = i % 8;
  if (!full && (kind == 4 || kind == 5)) kind -= 3;  // QUIC kinds: VMess and Trojan instead
  switch (kind) {
    case 0:
      o["type"] = "vless";
      o["uuid"] = "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33";
      if (full) o["flow"] = "xtls-rprx-vision";
      o["tls"] = tls(host, full);
      if (full) o["packet_encoding"] = "xudp";
      break;
    case 1:
      o["type"] = "vmess";
      o["uuid"] = "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33";
      o["security"] = "auto";
      o["tls"] = tls(host, false);
      o["transport"] = {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", host}}}};
      break;
    case 2:
      o["type"] = "trojan";
      o["password"] = "Qk7TwLm2XbVc9RzeYpNu4A==";
      o["tls"] = tls(host, false);
      o["transport"] = {{"type", "grpc"}, {"service_name", "TunService"}};
      break;
    case 3:
      o["type"] = "shadowsocks";
      o["method"] = "2022-blake3-aes-128-gcm";
      o["password"] = "Qk7TwLm2XbVc9RzeYpNu4A==";
      if (full) o["multiplex"] = {{"enabled", true}, {"protocol", "h2mux"}, {"max_streams", 8}};
      break;
    case 4:
      o["type"] = "hysteria2";
      o["password"] = "mellow_kiwi_phrase";
      o["obfs"] = {{"type", "salamander"}, {"password", "plum_sky_t0ast"}};
      o["tls"] = tls(host, false);
      break;
    case 5:
      o["type"] = "tuic";
      o["uuid"] = "2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365";
      o["password"] = "hello";
      o["congestion_control"] = "bbr";
      o["tls"] = tls(host, false);
      break;
    case 6:
      o["type"] = "socks";
      o["version"] = "5";
      o["detour"] = "node-" + std::to_string(i - 1);
      break;
    default:
      o["type"] = "wireguard";
      o["local_address"] = {"10.0.0.2/32", "fd00::2/128"};
      o["private_key"] = "KH1GPcnGWQnjf8LBtUaXUSKd/fE5ZevIB+BXTzmxlu0=";
      o["peer_public_key"] = "p8l1V6T+bJdD1M1JqRfYszveeIzofIi6Vg2u7cPWDuo=";
      o["reserved"] = {1, 2, 3};
      o["mtu"] = 1408;
      break;
  }
  return o;
}

std::string makeProfile(bool full) {
  Json members = Json::array();
  for (int i = 0; i < kOutbounds; ++i) members.push_back("node-" + std::to_string(i));
  Json outbounds = Json::array();
  outbounds.push_back({{"type", "selector"},
                       {"tag", "select"},
                       {"outbounds", Json::array({"auto"})},
                       {"default", "auto"}});
  for (const auto& m : members) outbounds[0]["outbounds"].push_back(m);
  outbounds.push_back({{"type", "urltest"},
                       {"tag", "auto"},
                       {"outbounds", members},
                       {"url", "http://connectivity.example.com/generate_204"},
                       {"interval", "10m"},
                       {"tolerance", 1}});
  for (int i = 0; i < kOutbounds; ++i) outbounds.push_back(outbound(i, full));
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  Json doc = {
      {"log", {{"level", "warn"}, {"output", "data/box.log"}}},
      {"dns",
       {{"servers",
         {{{"tag", "dns-remote"},
           {"address", "tls://1.1.1.1"},
           {"address_resolver", "dns-direct"},
           {"detour", "select"}},
          {{"tag", "dns-direct"}, {"address", "1.1.1.1"}, {"detour", "direct"}}}},
        {"final", "dns-remote"}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 12334}}}},
      {"outbounds", outbounds},
      {"route",
       {{"rules",
         {{{"inbound", {"dns-in"}}, {"action", "hijack-dns"}},
          {{"ip_cidr", {"10.10.34.0/24"}}, {"action", "route"}, {"outbound", "select"}},
          {{"rule_set", {"geoip-cn"}}, {"action", "route"}, {"outbound", "direct"}}}},
        {"rule_set",
         {{{"type", "local"},
           {"tag", "geoip-cn"},
           {"format", "binary"},
           {"path", "rule-set/geoip-cn.srs"}}}},
        {"final", "select"}}},
      {"experimental",
       {{"clash_api", {{"external_controller", "127.0.0.1:16756"}, {"secret", "s"}}},
        {"cache_file", {{"enabled", true}, {"path", "data/clash.db"}}}}}};
  return doc.dump();
}

const std::string& profile() {
  static const std::string text = makeProfile(true);
  return text;
}

// The same profile as an instance can run it.
const std::string& instanceProfile() {
  static const std::string text = makeProfile(false);
  return text;
}

void BM_PlainParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(profile());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * profile().size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_DecodeCheckEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto o = engine::option::decodeOptions(profile());
    if (!o) {
      state.SkipWithError(o.error().message.c_str());
      return;
    }
    auto c = engine::option::checkOptions(*o);
    if (!c) {
      state.SkipWithError(c.error().message.c_str());
      return;
    }
    auto j = engine::option::encodeOptions(*o);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * profile().size()));
}
BENCHMARK(BM_DecodeCheckEncode)->Unit(benchmark::kMillisecond);

// The same with the final text written, as the core does when it saves a configuration.
void BM_DecodeCheckEncodeText(benchmark::State& state) {
  for (auto _ : state) {
    auto o = engine::option::decodeOptions(profile());
    auto c = engine::option::checkOptions(*o);
    benchmark::DoNotOptimize(c);
    auto text = engine::option::encodeOptionsText(*o, 2);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DecodeCheckEncodeText)->Unit(benchmark::kMillisecond);

// An engine instance from the text: decode, then Box::create (check and build). Closing and
// freeing the instance is left out of the time.
void BM_CreateInstance(benchmark::State& state) {
  for (auto _ : state) {
    auto o = engine::option::decodeOptions(instanceProfile());
    if (!o) {
      state.SkipWithError(o.error().message.c_str());
      return;
    }
    std::shared_ptr<engine::Box> box;
    try {
      box = engine::Box::create(*o, engine::BoxOptions{});
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.PauseTiming();
    box->close();
    box.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateInstance)->Unit(benchmark::kMillisecond);

void BM_PlainParseInstanceProfile(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(instanceProfile());
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_PlainParseInstanceProfile)->Unit(benchmark::kMillisecond);

// Remembers the mean real time per iteration of each benchmark while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("profile: %d outbounds, %zu bytes\n", kOutbounds, profile().size());
  // The instance's relative paths (log, cache file, rule sets) land in a directory of its own.
  char dirTemplate[] = "/tmp/option-bench-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (!dir) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::create_directories(std::filesystem::path(dir) / "data");
  engine::setup({dir, dir, dir});
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double plain = reporter.time("BM_PlainParse");
  double typed = reporter.time("BM_DecodeCheckEncode");
  if (plain > 0 && typed > 0)
    std::printf("typed path (decode+check+encode) / plain parse: %.2fx (goal <= 3x)\n",
                typed / plain);
  double start = reporter.time("BM_CreateInstance");
  double plainInstance = reporter.time("BM_PlainParseInstanceProfile");
  if (plainInstance > 0 && start > 0)
    std::printf("instance start (decode+check+build) / plain parse: %.2fx (goal <= 3x)\n",
                start / plainInstance);
  return 0;
}
