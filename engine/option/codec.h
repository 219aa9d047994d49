// Reading and writing the engine configuration JSON.
//
//   decodeOptions(text)   strict: an unknown key, a wrong type, an unknown "type" of a kind or a
//                         bad duration/strategy fails with the path of the field, e.g.
//                         "outbounds[3].tls.server_name: expected string". JSON null counts as
//                         absent; "//" and "/* */" comments are skipped. Lists and free-form
//                         maps keep the document's order. Nesting deeper than 64 levels fails.
//   encodeOptions(opts)   members in a fixed order per kind ("type", "tag", then the kind's
//                         fields), empty and zero fields left out, so decode(encode(x)) == x and
//                         a second round trip changes nothing.
//
// Both are pure functions of their input and safe to call from any thread.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/option/error.h"
#include "engine/option/options.h"

namespace engine::option {

std::expected<Options, Error> decodeOptions(std::string_view json);
// The document decodeOptions reads from the text (comments skipped, nesting limited), with the
// same errors, for a caller that edits the document before decoding it.
std::expected<nlohmann::ordered_json, Error> parseOptionsText(std::string_view json);
std::expected<Options, Error> decodeOptionsJson(const nlohmann::ordered_json& document);
// The same on a document handed over: each outbound's part of it is let go of once the outbound
// is typed, so the document and the typed list are never both held whole.
std::expected<Options, Error> decodeOptionsJson(nlohmann::ordered_json&& document);
nlohmann::ordered_json encodeOptions(const Options& options);
// encodeOptions as text: `indent` < 0 gives compact JSON. The text is written section by section
// and the lists item by item, so no document of the whole configuration is built on the way.
std::string encodeOptionsText(const Options& options, int indent = 2);

// Single parts, for code that edits one outbound or rule (paths then start at the part).
std::expected<Outbound, Error> decodeOutbound(const nlohmann::ordered_json& object);
nlohmann::ordered_json encodeOutbound(const Outbound& outbound);
std::expected<Inbound, Error> decodeInbound(const nlohmann::ordered_json& object);
std::expected<Endpoint, Error> decodeEndpoint(const nlohmann::ordered_json& object);
nlohmann::ordered_json encodeEndpoint(const Endpoint& endpoint);
nlohmann::ordered_json encodeInbound(const Inbound& inbound);
std::expected<DnsServer, Error> decodeDnsServer(const nlohmann::ordered_json& object);
nlohmann::ordered_json encodeDnsServer(const DnsServer& server);
std::expected<RouteRule, Error> decodeRouteRule(const nlohmann::ordered_json& object);
nlohmann::ordered_json encodeRouteRule(const RouteRule& rule);
std::expected<DnsRule, Error> decodeDnsRule(const nlohmann::ordered_json& object);
// A rule of a rule set (an inline set's or a source rule-set file's).
std::expected<HeadlessRule, Error> decodeHeadlessRule(const nlohmann::ordered_json& object);
nlohmann::ordered_json encodeDnsRule(const DnsRule& rule);

// The members an entry sets besides "type" and "tag": the keys its encoding (encodeOutbound,
// encodeInbound, ...) writes after those two, in the same order, found without building it.
// The keys point into static field lists.
std::vector<std::string_view> setMembers(const Outbound& outbound);
std::vector<std::string_view> setMembers(const Inbound& inbound);
std::vector<std::string_view> setMembers(const Endpoint& endpoint);
std::vector<std::string_view> setMembers(const DnsServer& server);
// The same keys in the same order, one call each, without collecting them.
void forEachSetMember(const Outbound& outbound, const std::function<void(std::string_view)>& on);
void forEachSetMember(const Endpoint& endpoint, const std::function<void(std::string_view)>& on);
void forEachSetMember(const Inbound& inbound, const std::function<void(std::string_view)>& on);

}  // namespace engine::option
