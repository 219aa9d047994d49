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

// The "outbounds" member of a streamed decode: the document's list, which the decode rewrites in
// place (it is the caller's own copy, handed over).
struct OutboundItems {
  Json* list = nullptr;
  const std::function<void(Outbound&)>* each = nullptr;
};

// Reads the list as the decoder reads a std::vector<Outbound>, with the same paths and messages.
void decodeValue(const Json& j, OutboundItems& items, const Path& p) {
  if (!j.is_array()) fail(p, "expected list");
  if (p.depth > kMaxDepth) fail(p, "nesting too deep");
  if (&j != items.list) throw std::logic_error("streamed decode: outbounds read from elsewhere");
  auto& list = items.list->get_ref<Json::array_t&>();
  for (std::size_t i = 0; i < list.size(); ++i) {
    Outbound outbound{};
    decodeValue(list[i], outbound, p.at(i));
    if (*items.each) (*items.each)(outbound);
    list[i] = encodeValue(outbound);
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
  explicit EncodedOutbounds(const Json& list) : list_(list.get_ref<const Json::array_t&>()) {}
  std::size_t size() const override { return list_.size(); }
  std::string_view tag(std::size_t i) const override {
    auto it = list_[i].find("tag");
    return it == list_[i].end() ? std::string_view() : it->get_ref<const std::string&>();
  }
  void forEach(const std::function<void(const Outbound&, std::size_t)>& on) const override {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      auto outbound = decodeOutbound(list_[i]);
      if (!outbound) throw std::logic_error("streamed check: " + outbound.error().message);
      on(*outbound, i);
    }
  }

 private:
  const Json::array_t& list_;
};

// Writes `value` as the compact encoder writes it.
void dumpInto(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace
}  // namespace detail

std::expected<StreamedOptions, Error> decodeStreamed(nlohmann::ordered_json document,
                                                     const std::function<void(Outbound&)>& each) {
  using detail::Json;
  detail::StreamedDecode decoded;
  decoded.items.each = &each;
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
  if (decoded.items.list != nullptr && decoded.items.list->is_array())
    out.outbounds = std::move(*decoded.items.list);
  return out;
}

std::expected<void, Error> checkStreamed(const StreamedOptions& options) {
  return checkOptions(options.options, detail::EncodedOutbounds(options.outbounds));
}

std::string encodeStreamedText(StreamedOptions options) {
  using detail::Json;
  Json rest = encodeOptions(options.options);
  auto& outbounds = options.outbounds.get_ref<Json::array_t&>();
  // The members in the order encodeOptions writes them, the outbounds in their place.
  std::string out = "{";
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
        detail::dumpInto(out, outbounds[i]);
        outbounds[i] = Json();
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
