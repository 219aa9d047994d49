// A provider family: one provider per key, made on first use by the family's factory and kept as
// long as the family (providers are identified by address, so the same key always answers the same
// provider, and two look-ups of equal keys are equal). The state of each member lives in the
// container as for any provider; give members `autoDispose` to drop it when nothing watches it.
//
//   inline const tk::state::ProviderFamily<std::string, tk::state::AsyncNotifierProvider<N>>
//       detailsProvider{[](const std::string& id) {
//         return std::make_unique<tk::state::AsyncNotifierProvider<N>>(
//             [id] { return std::make_unique<N>(id); }, tk::state::ProviderOptions{.autoDispose =
//             true});
//       }};
//   container.read(detailsProvider("42"));
// Main loop thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>

namespace tk::state {

template <class Key, class P>
class ProviderFamily {
 public:
  using Factory = std::function<std::unique_ptr<P>(const Key&)>;

  explicit ProviderFamily(Factory factory) : factory_(std::move(factory)) {}
  ProviderFamily(const ProviderFamily&) = delete;
  ProviderFamily& operator=(const ProviderFamily&) = delete;

  const P& operator()(const Key& key) const {
    auto it = members_.find(key);
    if (it == members_.end()) it = members_.emplace(key, factory_(key)).first;
    return *it->second;
  }
  bool contains(const Key& key) const { return members_.contains(key); }

 private:
  Factory factory_;
  mutable std::map<Key, std::unique_ptr<P>> members_;
};

}  // namespace tk::state
