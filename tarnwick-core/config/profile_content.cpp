#include "tarnwick-core/config/profile_content.h"

#include <cstdio>
#include <map>

#include "engine/clash/converter.h"
#include "engine/option/nesting_limit.h"
#include "tarnwick-core/config/engine_codec.h"
#include "tarnwick-core/config/json_comments.h"
#include "tarnwick-core/config/legacy_builder.h"
#include "tarnwick-core/config/legacy_compat.h"
#include "tarnwick-core/hcommon/bounded_read.h"

namespace tarnwick::config {
namespace {

constexpr std::string_view kJsonLabel = "SingboxParser";
constexpr std::string_view kClashLabel = "ClashParser";

std::string bracket(std::string_view label) { return "[" + std::string(label) + "] "; }

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

hcommon::Result<std::string> validateResult(const std::string& text, std::string_view label) {
  auto decoded = DecodeEngineConfig(text);
  hcommon::Status checked =
      decoded ? CheckEngineConfig(*decoded) : hcommon::Status(std::unexpected(decoded.error()));
  if (!checked) {
    return hcommon::fail(bracket(label) +
                         "not a valid engine configuration: " + checked.error().message);
  }
  return text;
}

// The per-outbound step of the compatibility pass; outbounds pass through it unchanged.
hcommon::Result<EngineConfig> patchOutbound(const EngineConfig& outbound, const CoreOptions&) {
  return outbound;
}

hcommon::Result<std::string> patchConfig(std::string_view text, std::string_view label,
                                         const CoreOptions& options) {
  auto normalized = NormalizeConfigForLegacyEngine(text);
  if (!normalized)
    return hcommon::fail("[SingboxParser] normalize error: " + normalized.error().message);
  auto configuration = DecodeEngineConfig(*normalized);
  if (!configuration) {
    return hcommon::fail("[SingboxParser] unmarshal error: " + configuration.error().message);
  }
  if (auto outbounds = configuration->find("outbounds");
      outbounds != configuration->end() && outbounds->is_array()) {
    // Results are stored by tag, so outbounds sharing a tag all end as the last of them.
    std::map<std::string, EngineConfig> byTag;
    for (const auto& outbound : *outbounds) {
      auto patched = patchOutbound(outbound, options);
      if (!patched) return std::unexpected(patched.error());
      byTag[outbound.value("tag", std::string())] = std::move(*patched);
    }
    for (auto& outbound : *outbounds) outbound = byTag[outbound.value("tag", std::string())];
  }
  auto encoded = EncodeEngineConfig(*configuration);
  if (!encoded) return hcommon::fail("[SingboxParser] marshal error: " + encoded.error().message);
  return validateResult(*encoded, label);
}

// `jsonReason` says why the text is not JSON; the format message carries it with the YAML
// reader's own, so a broken file of either kind says where it broke.
hcommon::Result<std::string> parseClash(std::string_view content, const CoreOptions& options,
                                        const std::string& jsonReason) {
  say("Link-list converter skipped\n");
  say("Convert using clash\n");
  auto proxies = engine::clash::ReadProxies(content);
  if (!proxies) {
    return hcommon::fail("unable to determine config format: JSON: " + jsonReason +
                         "; YAML: " + proxies.error());
  }
  std::string prefix = bracket(kClashLabel);
  if (proxies->size() == 0) return hcommon::fail(prefix + "no outbounds found in the proxy list");
  auto converted = engine::clash::ConvertProxies(*proxies);
  if (!converted)
    return hcommon::fail(prefix + "clash to engine conversion failed: " + converted.error());
  for (const auto& line : converted->leftOut) say(prefix + "left out " + line + "\n");
  const auto* outbounds = &converted->outbounds;
  EngineConfig templ = {
      {"log", EngineConfig::object()},     {"dns", EngineConfig::object()},
      {"inbounds", EngineConfig::array()}, {"outbounds", EngineConfig::array()},
      {"route", EngineConfig::object()},   {"experimental", EngineConfig::object()}};
  auto merged = engine::clash::MergeOutbounds(std::move(templ), *outbounds);
  if (!merged) return hcommon::fail(prefix + "patching the template failed: " + merged.error());
  std::string text;
  try {
    text = merged->dump();
  } catch (const nlohmann::json::exception& e) {
    return hcommon::fail(prefix + "patching the template failed: " + e.what());
  }
  return patchConfig(text, kClashLabel, options);
}

}  // namespace

hcommon::Result<std::string> ParseConfigContent(std::string_view content,
                                                const CoreOptions* options) {
  CoreOptions defaults;
  if (options == nullptr) {
    defaults = DefaultCoreOptions();
    options = &defaults;
  }
  // JSON and YAML flow collections nest with the same brackets; refusing deep text here keeps it
  // from both readers and from every copy and dump below.
  if (!engine::option::jsonNestingWithin(StripJsonComments(content))) {
    return hcommon::fail("[SingboxParser] " + engine::option::nestingTooDeepMessage());
  }
  say("Convert using json\n");
  std::string jsonReason;
  auto value = DecodeFirstJsonValue(content, &jsonReason);
  if (!value) return parseClash(content, *options, jsonReason);
  EngineConfig document;
  if (value->is_object()) {
    auto outbounds = value->find("outbounds");
    if (outbounds == value->end() || outbounds->is_null()) {
      document = {{"outbounds", EngineConfig::array({*value})}};
    } else if (options->EnableFullConfig) {
      document = std::move(*value);
    } else {
      // Endpoints are servers too (WireGuard in its newer form): groups may name them.
      document = {{"outbounds", *outbounds}};
      if (auto endpoints = value->find("endpoints"); endpoints != value->end())
        document["endpoints"] = *endpoints;
    }
  } else if (value->is_array()) {
    document = {{"outbounds", std::move(*value)}};
  } else {
    return hcommon::fail("[SingboxParser] Incorrect Json Format");
  }
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::exception& e) {
    return hcommon::fail("[SingboxParser] marshal error: " + std::string(e.what()));
  }
  return patchConfig(text, kJsonLabel, *options);
}

hcommon::Result<EngineConfig> ParseConfigContentToOptions(std::string_view content,
                                                          const CoreOptions* options) {
  auto text = ParseConfigContent(content, options);
  if (!text) return std::unexpected(text.error());
  return DecodeEngineConfig(*text);
}

hcommon::Result<EngineConfig> ConvertLegacyContentToRuntimeOptions(std::string_view content,
                                                                   const CoreOptions* options) {
  CoreOptions effective = options != nullptr ? *options : DefaultCoreOptions();
  auto input = ParseConfigContentToOptions(content, &effective);
  if (!input) return std::unexpected(input.error());
  return GenerateRuntimeOptions(effective, *input);
}

hcommon::Result<std::string> ParseConfig(const std::string& path) {
  auto content = hcommon::ReadWholeFile(path);
  if (!content) return hcommon::fail(content.error().message);
  return ParseConfigContent(*content, nullptr);
}

}  // namespace tarnwick::config
