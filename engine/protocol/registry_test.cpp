#include "engine/protocol/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/option/kinds.h"

namespace engine::protocol {
namespace {

// Every kind the configuration model decodes is either one the engine runs, naming the members
// it runs (so an instance refuses the others), or one it has no factory for (so an instance
// refuses the entry by its type). No kind is built while its members go unchecked.
TEST(Registry, EveryRunnableKindNamesTheMembersItRuns) {
  const Registry& r = builtinRegistry();
  auto check = [](const char* section, std::string_view type, const auto* kind) {
    if (kind) {
      EXPECT_TRUE(kind->used.has_value()) << section << " " << type;
    }
  };
  int runnable = 0;
  for (auto type : option::kindTypes(option::Section::Outbound)) {
    check("outbound", type, r.outbound(std::string(type)));
    runnable += r.outbound(std::string(type)) != nullptr;
  }
  for (auto type : option::kindTypes(option::Section::Inbound)) {
    check("inbound", type, r.inbound(std::string(type)));
    runnable += r.inbound(std::string(type)) != nullptr;
  }
  for (auto type : option::kindTypes(option::Section::Endpoint)) {
    check("endpoint", type, r.endpoint(std::string(type)));
    runnable += r.endpoint(std::string(type)) != nullptr;
  }
  // The engine's registry knows no kind the model cannot decode.
  for (const auto& type : r.outboundTypes())
    EXPECT_TRUE(option::isKnownKind(option::Section::Outbound, type)) << type;
  for (const auto& type : r.inboundTypes())
    EXPECT_TRUE(option::isKnownKind(option::Section::Inbound, type)) << type;
  EXPECT_GT(runnable, 0);
}

}  // namespace
}  // namespace engine::protocol
