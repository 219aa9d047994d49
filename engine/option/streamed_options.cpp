#include "engine/option/streamed_options.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/option/check.h"
#include "engine/option/codec.h"
#include "engine/option/field_codec.h"

namespace engine::option {
namespace detail {
namespace {

// Writes `value` as the compact encoder writes it.
void dumpInto(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The document of `text`, which the quick reader or else the library reads.
Json parseItem(std::string_view text) {
  Json item;
  if (quickParseJson(text, item)) return item;
  return Json::parse(text.begin(), text.end(), nullptr, true, /*ignore_comments=*/true);
}

// The "outbounds" member of a streamed decode: the document's list (the caller's own copy,
// handed over), or the places of its items in `text` where they were left there.
struct OutboundItems {
  Json* list = nullptr;
  std::string_view text;
  const DeferredList* deferred = nullptr;
  const std::function<void(Outbound&)>* each = nullptr;
  std::vector<EncodedOutbound> encoded;
};

// Reads the list as the decoder reads a std::vector<Outbound>, with the same paths and messages.
void decodeValue(const Json& j, OutboundItems& items, const Path& p) {
  if (!j.is_array()) fail(p, "expected list");
  if (p.depth > kMaxDepth) fail(p, "nesting too deep");
  if (&j != items.list) throw std::logic_error("streamed decode: outbounds read from elsewhere");
  auto take = [&](const Json& item, std::size_t i) {
    Outbound outbound{};
    decodeValue(item, outbound, p.at(i));
    if (*items.each) (*items.each)(outbound);
    Json encoding = encodeValue(outbound);
    EncodedOutbound& kept = items.encoded.emplace_back();
    if (auto tag = encoding.find("tag"); tag != encoding.end())
      kept.tag = tag->get_ref<const std::string&>();
    dumpInto(kept.text, encoding);
  };
  if (items.deferred != nullptr && items.deferred->found) {
    const auto& places = items.deferred->items;
    items.encoded.reserve(places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
      Json item;
      // The reader took the whole text, so it takes each item of it.
      if (!quickParseJson(items.text.substr(places[i].first, places[i].second), item))
        throw std::logic_error("streamed decode: an outbound left in the text does not read");
      take(item, i);
    }
    return;
  }
  auto& list = items.list->get_ref<Json::array_t&>();
  items.encoded.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    take(list[i], i);
    list[i] = Json();
  }
}

struct StreamedDecode {
  Options options;
  OutboundItems items;
};

// Options' own field list, with its outbounds read into `items` instead of the typed list.
template <class V>
struct OutboundsToItems {
  V* inner;
  OutboundItems* items;
  template <class M>
  void operator()(std::string_view key, M& member) {
    if constexpr (std::is_same_v<M, std::vector<Outbound>>)
      (*inner)(key, *items);
    else
      (*inner)(key, member);
  }
};

struct StreamedFields {
  template <class V>
  static void fields(V& v, StreamedDecode& s) {
    OutboundsToItems<V> w{&v, &s.items};
    describe(w, s.options);
  }
};

// The outbounds as their encodings; each is typed again for the check's one walk over them.
class EncodedOutbounds : public OutboundSource {
 public:
  explicit EncodedOutbounds(const std::vector<EncodedOutbound>& list) : list_(list) {}
  std::size_t size() const override { return list_.size(); }
  std::string_view tag(std::size_t i) const override { return list_[i].tag; }
  void forEach(const std::function<void(const Outbound&, std::size_t)>& on) const override {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      auto outbound = decodeOutbound(parseItem(list_[i].text));
      if (!outbound) throw std::logic_error("streamed check: " + outbound.error().message);
      on(*outbound, i);
    }
  }

 private:
  const std::vector<EncodedOutbound>& list_;
};

}  // namespace
}  // namespace detail

std::expected<OutboundsLeftInText, Error> parseLeavingOutbounds(std::string_view text) {
  OutboundsLeftInText parsed;
  parsed.text = text;
  if (detail::quickParseJsonDeferring(text, "outbounds", parsed.document, parsed.outbounds))
    return parsed;
  parsed.outbounds = {};
  auto document = parseOptionsText(text);
  if (!document) return std::unexpected(document.error());
  parsed.document = std::move(*document);
  return parsed;
}

std::expected<StreamedOptions, Error> decodeStreamed(nlohmann::ordered_json document,
                                                     const std::function<void(Outbound&)>& each) {
  return decodeStreamed(OutboundsLeftInText{std::move(document), {}, {}}, each);
}

std::expected<StreamedOptions, Error> decodeStreamed(OutboundsLeftInText parsed,
                                                     const std::function<void(Outbound&)>& each) {
  auto& document = parsed.document;
  detail::StreamedDecode decoded;
  decoded.items.each = &each;
  decoded.items.text = parsed.text;
  decoded.items.deferred = &parsed.outbounds;
  if (document.is_object())
    if (auto it = document.find("outbounds"); it != document.end()) decoded.items.list = &*it;
  try {
    detail::Path root;
    detail::decodeFields<detail::StreamedFields>(document, decoded, root);
  } catch (const detail::DecodeFailure& f) {
    return std::unexpected(detail::toError(f));
  }
  StreamedOptions out;
  out.options = std::move(decoded.options);
  out.outbounds = std::move(decoded.items.encoded);
  return out;
}

std::expected<void, Error> checkStreamed(const StreamedOptions& options) {
  return checkOptions(options.options, detail::EncodedOutbounds(options.outbounds));
}

std::string encodeStreamedText(StreamedOptions options) {
  using detail::Json;
  Json rest = encodeOptions(options.options);
  auto& outbounds = options.outbounds;
  // The members in the order encodeOptions writes them, the outbounds in their place.
  std::string out = "{";
  std::size_t size = 64;
  for (const auto& outbound : outbounds) size += outbound.text.size() + 1;
  out.reserve(size);
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  for (std::string_view k : detail::keyIndex<Options, detail::DescribeFields>().keys) {
    if (k == "outbounds") {
      if (outbounds.empty()) continue;
      key(k);
      out += '[';
      for (std::size_t i = 0; i < outbounds.size(); ++i) {
        if (i > 0) out += ',';
        // Moved out, so its buffers go at the end of this step.
        EncodedOutbound written = std::move(outbounds[i]);
        out += written.text;
      }
      out += ']';
    } else if (auto it = rest.find(k); it != rest.end()) {
      key(k);
      detail::dumpInto(out, *it);
    }
  }
  out += '}';
  return out;
}

}  // namespace engine::option
