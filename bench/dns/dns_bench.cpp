#include <benchmark/benchmark.h>

#include <random>

#include "engine/route/ruleset_rule.h"

namespace {

using engine::route::RuleSetData;

const RuleSetData& bigSet() {
  static const RuleSetData set = [] {
    RuleSetData d;
    d.version = 2;
    engine::route::HeadlessRule r;
    for (int i = 0; i < 50000; ++i) {
      std::string name = "site" + std::to_string(i) + (i % 3 ? ".example.com" : ".test.org");
      if (i % 2)
        r.domain.labelSuffix.insert(name);
      else
        r.domain.exact.insert(name);
    }
    d.rules.push_back(std::move(r));
    auto bin = engine::route::writeBinaryRuleSet(d);
    return *engine::route::readBinaryRuleSet(*bin);
  }();
  return set;
}

void BM_RuleSetMatch(benchmark::State& state) {
  const auto& set = bigSet();
  std::vector<engine::route::MatchInput> queries;
  std::mt19937 rng(1);
  for (int i = 0; i < 1024; ++i) {
    engine::route::MatchInput in;
    int n = static_cast<int>(rng() % 100000);  // half hit, half miss
    in.host = "www.site" + std::to_string(n) + (n % 3 ? ".example.com" : ".test.org");
    queries.push_back(in);
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += engine::route::matchRuleSet(set, queries[i++ & 1023]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleSetMatch);

void BM_RuleSetRead(benchmark::State& state) {
  auto bin = *engine::route::writeBinaryRuleSet(bigSet());
  for (auto _ : state) benchmark::DoNotOptimize(engine::route::readBinaryRuleSet(bin));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bin.size()));
}
BENCHMARK(BM_RuleSetRead);

}  // namespace

BENCHMARK_MAIN();
