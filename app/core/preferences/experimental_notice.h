// The preference that turns off the notice shown before connecting with an experimental feature
// on: the home page's connect button reads it, the notice's "do not show again" sets it.
#pragma once

namespace app::core::preferences {

inline constexpr char kDisableExperimentalNoticeKey[] = "disable_experimental_feature_notice";

}  // namespace app::core::preferences
