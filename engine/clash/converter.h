// Converts the proxies of a Clash subscription (YAML) into engine outbounds (JSON objects in the
// engine's configuration format). Each Clash type the engine models maps to one outbound with its
// TLS, transport, multiplex, plugin and dialer options; a type or an option the engine cannot
// express is an error naming the proxy, never a silently weaker outbound. A member without effect
// in the engine is dropped with a note, and a proxy whose part the engine does without an outbound
// (type "dns") converts to no outbound, with a note.
#pragma once

#include <yaml-cpp/yaml.h>

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace engine::clash {

using Outbound = nlohmann::ordered_json;

// Reads the "proxies" list of a subscription. Fails when the text is not YAML or holds no
// "proxies" list, saying so where its servers are only in "proxy-providers" (which are not read);
// an empty list is otherwise returned as such.
std::expected<YAML::Node, std::string> ReadProxies(std::string_view yaml);

// One Clash proxy (a YAML map) to one engine outbound tagged with the proxy's name, or to a null
// value where the engine needs no outbound for it. `notes`, where given, receives what the
// conversion changed without weakening the proxy (a member dropped, a part done another way).
std::expected<Outbound, std::string> ConvertProxy(const YAML::Node& proxy,
                                                  std::vector<std::string>* notes = nullptr);

// A proxy of the list that does not convert: its position (from 0), its name (empty when it has
// none) and why.
struct LeftOutProxy {
  std::size_t index = 0;
  std::string name;
  std::string reason;
  // "proxy 3 \"name\": why", naming its position and name.
  std::string text() const;
  bool operator==(const LeftOutProxy&) const = default;
};

// The proxies of a list that convert, in order, and those that do not (in the list's order); and
// the notes of proxies that converted with a change, each a LeftOutProxy whose `reason` is the
// note.
struct ConvertedProxies {
  std::vector<Outbound> outbounds;
  std::vector<LeftOutProxy> leftOut;
  std::vector<LeftOutProxy> notes;
};

// Every proxy of the list that converts; a proxy that cannot be converted is left out, and so is
// one whose "dialer-proxy" is left out or names no proxy of the list. Fails only when no proxy
// converts (with the first proxy's reason) or the list is not a list; an empty list gives an
// empty result.
std::expected<ConvertedProxies, std::string> ConvertProxies(const YAML::Node& proxies);

// ReadProxies and ConvertProxies in one pass over the text, one proxy at a time: each proxy's node
// is built, converted and dropped before the next is read, so a subscription of many servers
// costs about its outbounds, not its whole YAML tree as well. Fails only as ReadProxies fails,
// with its messages; a list none of whose proxies converts gives no outbounds and every reason in
// `leftOut`, which ConvertProxies would fail with the first of. With `each`, every outbound is
// handed to it as it is converted and `outbounds` stays empty, so none need be held at all (but
// those from the first one chained through a dialer on, which wait, in order, for the list's end,
// when it is known whether their dialers run).
std::expected<ConvertedProxies, std::string> ReadAndConvertProxies(
    std::string_view yaml, const std::function<void(Outbound)>& each = {});

// ReadAndConvertProxies for a subscription written in JSON syntax (YAML's flow form) and already
// parsed as JSON: its "proxies" list is read as the YAML reader would give it (scalars as their
// text), with the same results and failures ("no proxies list" without a list).
std::expected<ConvertedProxies, std::string> ConvertJsonProxies(
    const nlohmann::ordered_json& subscription, const std::function<void(Outbound)>& each = {});

// Appends `outbounds` to the "outbounds" list of `configuration` (created when missing).
std::expected<nlohmann::ordered_json, std::string> MergeOutbounds(
    nlohmann::ordered_json configuration, std::vector<Outbound> outbounds);

}  // namespace engine::clash
