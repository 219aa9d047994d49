// Feeds arbitrary bytes to both rule-set readers and matches whatever they accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/route/ruleset_rule.h"
#include "engine/route/ruleset_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  engine::route::MatchInput q;
  q.host = "www.example.cn";
  q.destination = boost::asio::ip::make_address("10.1.2.3");
  if (auto s = engine::route::readBinaryRuleSet(in)) {
    (void)engine::route::matchRuleSet(*s, q);
    (void)engine::route::writeBinaryRuleSet(*s);
  }
  if (auto s = engine::route::readSourceRuleSet(in)) (void)engine::route::matchRuleSet(*s, q);
  return 0;
}
