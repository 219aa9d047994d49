#include "tarnwick-core/config/profile_content.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_comments.h"
#include "base/nesting_limit.h"
#include "engine/clash/converter.h"
#include "engine/option/check.h"
#include "engine/option/codec.h"
#include "engine/option/quick_json.h"
#include "engine/option/streamed_options.h"
#include "tarnwick-core/config/engine_codec.h"
#include "tarnwick-core/config/engine_config.h"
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

// The per-outbound step of the compatibility pass; outbounds pass through it unchanged.
hcommon::Status patchOutbound(engine::option::Outbound&, const CoreOptions&) { return {}; }

// Outbounds sharing a tag all end as the last of them.
template <class Item>
void lastOfEachTag(std::vector<Item>& outbounds) {
  std::vector<std::pair<std::size_t, std::size_t>> copies;  // (to, from)
  {
    // The keys point into the outbounds, so nothing is copied while the map is in use.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < outbounds.size(); ++i) last[outbounds[i].tag] = i;
    for (std::size_t i = 0; i < outbounds.size(); ++i)
      if (std::size_t j = last[outbounds[i].tag]; j != i) copies.emplace_back(i, j);
  }
  for (auto [to, from] : copies) outbounds[to] = outbounds[from];
}

// The configuration is parsed once with its outbounds left in the text, and they are read,
// decoded, patched and encoded one at a time, the engine's check then typing them one at a time
// again: a subscription of 100,000 servers is held as texts, never as one document or a typed
// list (each several times the text). `text` is let go of once decoded.
hcommon::Result<std::string> patchConfig(std::string text, std::string_view label,
                                         const CoreOptions& options) {
  hcommon::Result<engine::option::StreamedOptions> configuration;
  {
    if (!base::jsonNestingWithin(text))
      return hcommon::fail("[SingboxParser] normalize error: " + base::nestingTooDeepMessage());
    // The outbounds stay in the text, each read from it as the decode comes to it.
    auto document = engine::option::parseLeavingOutbounds(text);
    if (!document)
      return hcommon::fail("[SingboxParser] normalize error: " + document.error().message);
    if (auto normalized = NormalizeConfigDocumentForLegacyEngine(document->document); !normalized)
      return hcommon::fail("[SingboxParser] normalize error: " + normalized.error().message);
    // Every outbound is decoded before any patch's failure counts, as a decoding fault comes
    // first.
    hcommon::Status patched;
    auto patch = [&](engine::option::Outbound& outbound) {
      if (patched) patched = patchOutbound(outbound, options);
    };
    auto decoded = engine::option::decodeStreamed(std::move(*document), patch);
    std::string().swap(text);
    if (!decoded)
      return hcommon::fail("[SingboxParser] unmarshal error: " + decoded.error().message);
    if (!patched) return std::unexpected(patched.error());
    configuration = std::move(*decoded);
  }
  lastOfEachTag(configuration->outbounds);
  if (auto checked = engine::option::checkStreamed(*configuration); !checked) {
    return hcommon::fail(bracket(label) +
                         "not a valid engine configuration: " + checked.error().message);
  }
  return engine::option::encodeStreamedText(std::move(*configuration));
}

// The same steps as patchConfig, with the same messages, into the engine's typed model: the
// configuration's one decode on the way to a start, which holds it typed whole anyway. This part
// starts from the parsed document.
hcommon::Result<engine::option::Options> decodeDocument(EngineConfig document,
                                                        std::string_view label,
                                                        const CoreOptions& options) {
  if (auto normalized = NormalizeConfigDocumentForLegacyEngine(document); !normalized)
    return hcommon::fail("[SingboxParser] normalize error: " + normalized.error().message);
  // Handed over: each server's part of the document goes once it is typed.
  auto configuration = engine::option::decodeOptionsJson(std::move(document));
  if (!configuration)
    return hcommon::fail("[SingboxParser] unmarshal error: " + configuration.error().message);
  for (auto& outbound : configuration->outbounds) {
    if (auto patched = patchOutbound(outbound, options); !patched)
      return std::unexpected(patched.error());
  }
  lastOfEachTag(configuration->outbounds);
  if (auto checked = engine::option::checkOptions(*configuration); !checked) {
    return hcommon::fail(bracket(label) +
                         "not a valid engine configuration: " + checked.error().message);
  }
  return std::move(*configuration);
}

hcommon::Result<engine::option::Options> decodeConfig(std::string text, std::string_view label,
                                                      const CoreOptions& options) {
  if (!base::jsonNestingWithin(text))
    return hcommon::fail("[SingboxParser] normalize error: " + base::nestingTooDeepMessage());
  auto document = engine::option::parseOptionsText(text);
  std::string().swap(text);
  if (!document)
    return hcommon::fail("[SingboxParser] normalize error: " + document.error().message);
  return decodeDocument(std::move(*document), label, options);
}

// A profile's content as the text of an engine configuration, before its decode: the document
// of its servers (or, with "enable-full-config", the whole profile), or a Clash subscription's
// proxies converted into the template's outbounds. `label` names the reader that made it.
struct ProfileText {
  std::string text;
  std::string_view label;
  std::vector<LeftOutServer> leftOut;  // the subscription's proxies that did not convert
};

// Reads and converts the proxies of a Clash subscription, handing each outbound to the function
// as it comes: ReadAndConvertProxies or ConvertJsonProxies with their text or document bound.
using ClashReader = std::function<std::expected<engine::clash::ConvertedProxies, std::string>(
    const std::function<void(engine::clash::Outbound)>&)>;

// `formatError` makes the message for a subscription the reader cannot read at all.
hcommon::Result<ProfileText> convertClash(
    const ClashReader& read, const std::function<std::string(std::string)>& formatError) {
  say("Link-list converter skipped\n");
  say("Convert using clash\n");
  std::string prefix = bracket(kClashLabel);
  // The proxies are read and converted one at a time, each written into the text of the
  // template's outbounds list as it comes and let go of, so a long subscription is held as text,
  // never as a whole YAML tree or a document of its outbounds.
  std::string text = R"({"log":{},"dns":{},"inbounds":[],"outbounds":[)";
  std::size_t written = 0;
  std::string dumpError;
  auto write = [&](engine::clash::Outbound outbound) {
    if (!dumpError.empty()) return;
    try {
      std::string one = outbound.dump();
      if (written++ > 0) text += ',';
      text += one;
    } catch (const nlohmann::json::exception& e) {
      dumpError = e.what();
    }
  };
  auto converted = read(write);
  if (!converted) return hcommon::fail(formatError(converted.error()));
  if (written == 0 && dumpError.empty()) {
    if (converted->leftOut.empty())
      return hcommon::fail(prefix + "no outbounds found in the proxy list");
    return hcommon::fail(prefix +
                         "clash to engine conversion failed: " + converted->leftOut.front().text());
  }
  for (const auto& proxy : converted->leftOut) say(prefix + "left out " + proxy.text() + "\n");
  for (const auto& note : converted->notes) say(prefix + note.text() + "\n");
  if (!dumpError.empty())
    return hcommon::fail(prefix + "patching the template failed: " + dumpError);
  text += R"(],"route":{},"experimental":{}})";
  // Grown by doubling, the text may hold nearly twice its size; the copy costs less now than the
  // spare room would beside the outbounds' encodings.
  text.shrink_to_fit();
  std::vector<LeftOutServer> leftOut;
  for (auto& proxy : converted->leftOut) {
    std::string tag = proxy.name.empty() ? "proxy " + std::to_string(proxy.index) : proxy.name;
    leftOut.push_back({std::move(tag), std::move(proxy.reason)});
  }
  return ProfileText{std::move(text), kClashLabel, std::move(leftOut)};
}

// `jsonReason` says why the text is not JSON; the format message carries it with the YAML
// reader's own, so a broken file of either kind says where it broke.
hcommon::Result<ProfileText> parseClash(std::string_view content, const std::string& jsonReason) {
  return convertClash(
      [&](const auto& each) { return engine::clash::ReadAndConvertProxies(content, each); },
      [&](std::string why) {
        return "unable to determine config format: JSON: " + jsonReason + "; YAML: " + why;
      });
}

// The two formats are told apart by their members, whatever the syntax: a Clash subscription
// lists "proxies" or "proxy-groups", an engine configuration "outbounds", "inbounds" or "route".
bool isClashDocument(const EngineConfig& value) {
  if (!value.is_object()) return false;
  for (const char* key : {"outbounds", "inbounds", "route"}) {
    if (value.contains(key)) return false;
  }
  return value.contains("proxies") || value.contains("proxy-groups");
}

// A Clash subscription written in JSON syntax, already parsed.
hcommon::Result<ProfileText> parseClashJson(const EngineConfig& value) {
  return convertClash(
      [&](const auto& each) { return engine::clash::ConvertJsonProxies(value, each); },
      [](std::string why) { return bracket(kClashLabel) + why; });
}

// The compact text of `document`, whose "outbounds" list, where `outbounds` says it was left in
// `text`, is written from there: the items as they stand in the text, which read as their dumps
// do.
std::string writeDocument(const EngineConfig& document, std::string_view text,
                          const engine::option::detail::DeferredList& outbounds) {
  if (!outbounds.found) return document.dump();
  std::string out = "{";
  out.reserve(text.size() + 2);
  for (const auto& [key, member] : document.items()) {
    if (out.size() > 1) out += ',';
    out += EngineConfig(key).dump();
    out += ':';
    if (key != "outbounds") {
      out += member.dump();
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < outbounds.items.size(); ++i) {
      if (i > 0) out += ',';
      out += text.substr(outbounds.items[i].first, outbounds.items[i].second);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// `stripped` is the content without its comments (base::stripJsonComments).
hcommon::Result<ProfileText> profileText(std::string_view content, std::string stripped,
                                         const CoreOptions& options) {
  // Text nested too deep is kept from the JSON reader and from every copy and dump below. It is
  // no engine configuration, but it may still be a subscription: the YAML reader, which has a
  // limit of its own, is asked next, as after any other failure of the JSON reader.
  if (!base::jsonNestingWithin(stripped, base::kMaxNestingDepth, /*commentsRemoved=*/true))
    return parseClash(content, base::nestingTooDeepMessage());
  say("Convert using json\n");
  std::string text;
  {
    // The usual profile, an object, is read with its outbounds left in the text, and they are
    // copied from there into the text written out, so it is never held whole as a document.
    // Other text is read whole by the library, which also gives the reason where it is not JSON.
    engine::option::detail::DeferredList outbounds;
    std::optional<EngineConfig> value;
    if (EngineConfig quick; engine::option::detail::quickParseJsonDeferring(
            stripped, "outbounds", quick, outbounds, /*firstValue=*/true)) {
      value = std::move(quick);
    } else {
      outbounds = {};
      std::string().swap(stripped);
      std::string jsonReason;
      value = DecodeFirstJsonValue(content, &jsonReason);
      if (!value) return parseClash(content, jsonReason);
    }
    if (isClashDocument(*value)) return parseClashJson(*value);
    // The profile's members are moved, not copied, into the document written out below.
    EngineConfig document = EngineConfig::object();
    if (value->is_object()) {
      auto found = value->find("outbounds");
      if (found == value->end() || found->is_null()) {
        document["outbounds"] = EngineConfig::array();
        document["outbounds"].push_back(std::move(*value));
      } else if (options.EnableFullConfig) {
        document = std::move(*value);
      } else {
        // Endpoints are servers too (WireGuard in its newer form): groups may name them.
        document["outbounds"] = std::move(*found);
        if (auto endpoints = value->find("endpoints"); endpoints != value->end())
          document["endpoints"] = std::move(*endpoints);
      }
    } else if (value->is_array()) {
      document["outbounds"] = std::move(*value);
    } else {
      return hcommon::fail("[SingboxParser] Incorrect Json Format");
    }
    value.reset();
    try {
      text = writeDocument(document, stripped, outbounds);
      std::string().swap(stripped);
    } catch (const nlohmann::json::exception& e) {
      return hcommon::fail("[SingboxParser] marshal error: " + std::string(e.what()));
    }
  }
  return ProfileText{std::move(text), kJsonLabel, {}};
}

// The document profileText's text parses to, for the usual profile (an object listing its
// "outbounds", in text the quick reader takes), read once: the servers are neither written into
// a text nor parsed again. Nothing for other content, which goes the way of the text. Text the
// quick reader takes nests within the limit, and the document no deeper than the text.
std::optional<EngineConfig> profileDocument(std::string_view stripped, const CoreOptions& options) {
  EngineConfig value;
  if (!engine::option::detail::quickParseJsonFirstObject(stripped, value)) return std::nullopt;
  auto found = value.find("outbounds");
  if (found == value.end() || found->is_null()) return std::nullopt;
  if (options.EnableFullConfig) return value;
  // Endpoints are servers too, as in profileText.
  EngineConfig document = EngineConfig::object();
  document["outbounds"] = std::move(*found);
  if (auto endpoints = value.find("endpoints"); endpoints != value.end())
    document["endpoints"] = std::move(*endpoints);
  return document;
}

}  // namespace

hcommon::Result<std::string> ParseConfigContent(std::string_view content,
                                                const CoreOptions* options,
                                                std::vector<LeftOutServer>* leftOut) {
  const CoreOptions& effective = options != nullptr ? *options : DefaultCoreOptions();
  auto profile = profileText(content, base::stripJsonComments(content), effective);
  if (!profile) return std::unexpected(profile.error());
  if (leftOut) *leftOut = std::move(profile->leftOut);
  return patchConfig(std::move(profile->text), profile->label, effective);
}

hcommon::Result<engine::option::Options> ParseConfigContentToOptions(std::string_view content,
                                                                     const CoreOptions* options) {
  const CoreOptions& effective = options != nullptr ? *options : DefaultCoreOptions();
  std::string stripped = base::stripJsonComments(content);
  // The text way refuses deep text anywhere in the content, also after the profile's object.
  if (auto document =
          base::jsonNestingWithin(stripped, base::kMaxNestingDepth, /*commentsRemoved=*/true)
              ? profileDocument(stripped, effective)
              : std::nullopt) {
    std::string().swap(stripped);
    say("Convert using json\n");
    return decodeDocument(std::move(*document), kJsonLabel, effective);
  }
  auto profile = profileText(content, std::move(stripped), effective);
  if (!profile) return std::unexpected(profile.error());
  return decodeConfig(std::move(profile->text), profile->label, effective);
}

hcommon::Result<engine::option::Options> ConvertLegacyContentToRuntimeOptions(
    std::string_view content, const CoreOptions* options) {
  CoreOptions effective = options != nullptr ? *options : DefaultCoreOptions();
  auto input = ParseConfigContentToOptions(content, &effective);
  if (!input) return std::unexpected(input.error());
  return GenerateRuntimeOptions(std::move(effective), std::move(*input));
}

hcommon::Result<std::string> ParseConfig(const std::string& path) {
  auto content = hcommon::ReadWholeFile(path);
  if (!content) return hcommon::fail(content.error().message);
  return ParseConfigContent(*content, nullptr);
}

}  // namespace tarnwick::config
