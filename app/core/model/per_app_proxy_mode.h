// Whether the proxy serves every application or only a chosen list (or every one but a list).
// Held by the general preference "per_app_proxy_mode", stored by name; not sent to the core.
#pragma once

#include <array>

#include "app/core/model/enum_table.h"

namespace app::core::model {

enum class PerAppProxyMode { off, include, exclude };

template <>
struct EnumTable<PerAppProxyMode> {
  using M = PerAppProxyMode;
  static constexpr std::string_view typeName = "PerAppProxyMode";
  static constexpr std::array<EnumMember<M>, 3> members = {{{M::off, "off", "off"},
                                                            {M::include, "include", "include"},
                                                            {M::exclude, "exclude", "exclude"}}};
};
}  // namespace app::core::model
