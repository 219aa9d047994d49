// What the app's polling costs the core: one getSystemInfo and one getOutboundsInfo answer (the
// app asks every 500 and 800 ms) with 500 outbounds, one outbound refresh (the engine walk behind
// them), and the CPU share of a started core that nobody polls.
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>

#include <thread>

#include <benchmark/benchmark.h>

#include "tarnwick-core/testing/fakes.h"
#include "tarnwick-core/viruz/core.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::testing;

struct StartedCore {
  explicit StartedCore(std::shared_ptr<Clock> clock = std::make_shared<FakeClock>()) {
    auto engine = std::make_shared<FakeEngine>();
    auto instance = std::make_shared<FakeInstance>();
    std::vector<std::string> members = {"auto"};
    for (int i = 0; i < 498; ++i)
      members.push_back("server " + std::to_string(i) + " \u00a7hide\u00a7");
    instance->outbounds.push_back(Selector("select", "auto", members));
    instance->outbounds.push_back(UrlTestGroup(
        "auto", members[1], std::vector<std::string>(members.begin() + 1, members.end())));
    for (size_t i = 1; i < members.size(); ++i)
      instance->outbounds.push_back(Plain(members[i], "vless"));
    instance->traffic = viruz::TrafficTotals{123456, 654321, 12};
    engine->queued.push_back(instance);
    dir = "/tmp/vex-bench-XXXXXX";
    mkdtemp(dir.data());
    viruz::CoreDeps deps;
    deps.engine = engine;
    deps.builder = std::make_shared<FakeBuilder>();
    deps.clock = std::move(clock);
    deps.tables.directory = dir + "/data";
    deps.processEffects = false;
    deps.echoLogLines = false;
    core = std::make_unique<viruz::Core>(std::move(deps));
    viruz::StartRequest r;
    r.config_content = "{}";
    core->StartService(r);
    for (size_t i = 1; i < members.size(); ++i) {
      instance->history->Store(members[i], {std::chrono::system_clock::now(), 100});
    }
    core->markFFIOutboundsDirty();
  }
  ~StartedCore() {
    core.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<viruz::Core> core;
};

void GetSystemInfo(benchmark::State& state) {
  StartedCore c;
  c.core->refreshFFIStatus();
  for (auto _ : state) benchmark::DoNotOptimize(c.core->SnapshotSystemInfoJSON());
}
BENCHMARK(GetSystemInfo);

void GetOutboundsInfo(benchmark::State& state) {
  StartedCore c;
  c.core->SnapshotOutboundsJSON(state.range(0) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = c.core->SnapshotOutboundsJSON(state.range(0) != 0);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["envelope_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(GetOutboundsInfo)->ArgName("mainOnly")->Arg(0)->Arg(1);

void OutboundRefresh500(benchmark::State& state) {
  StartedCore c;
  for (auto _ : state) c.core->refreshAllFFIOutbounds();
}
BENCHMARK(OutboundRefresh500);

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A started core on the real clock: the status refresher ticks every 250 ms and the outbound task
// wakes every 5 s once nobody reads; the share is process CPU time over wall time.
void IdleCoreCpuShare(benchmark::State& state) {
  for (auto _ : state) {
    StartedCore c(std::make_shared<viruz::SystemClock>());
    c.core->SnapshotSystemInfoJSON();
    c.core->SnapshotOutboundsJSON(true);
    double cpu0 = cpuSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["cpu_share_percent"] = 100.0 * (cpuSeconds() - cpu0) / wall;
  }
}
BENCHMARK(IdleCoreCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
