// A plain provider: a value built from other providers by a function of `Ref`. The value is built
// on first read and rebuilt when something it watches changes or it is invalidated.
//
//   inline const tk::state::Provider<Config> configProvider{[](tk::state::Ref& ref) {
//     return Config(ref.watch(pathProvider));
//   }, {.name = "configProvider"}};
#pragma once

#include <functional>

#include "toolkit/state/container.h"

namespace tk::state {

namespace detail {
template <class T>
class BuilderElement final : public ValueElement<T> {
 public:
  BuilderElement(Container& c, const ProviderBase& key, std::function<T(Ref&)> builder)
      : ValueElement<T>(c, key), builder_(std::move(builder)) {}

 protected:
  T create(Ref& ref) override { return builder_(ref); }

 private:
  std::function<T(Ref&)> builder_;
};
}  // namespace detail

template <class T>
class Provider final : public ProviderBase {
 public:
  using State = T;
  using Element = ValueElement<T>;
  using Builder = std::function<T(Ref&)>;

  explicit Provider(Builder builder, ProviderOptions options = {})
      : ProviderBase(std::move(options)), builder_(std::move(builder)) {}

  std::shared_ptr<ElementBase> createElement(Container& c, const ProviderBase& key) const override {
    return std::make_shared<detail::BuilderElement<T>>(c, key, builder_);
  }

  Override overrideWith(Builder builder) const {
    return {this, std::make_shared<Provider>(std::move(builder), options())};
  }
  Override overrideWithValue(T value) const {
    return overrideWith([value](Ref&) { return value; });
  }

 private:
  Builder builder_;
};

}  // namespace tk::state
