// The one limit on the size of a configuration, profile, subscription or rule set read whole from
// a file or downloaded: larger input is refused before it is kept, so a hostile server or an
// endless file cannot make a reader grow for ever. Header-only, so the core, the app and the
// toolkit apply the same number without linking.
#pragma once

#include <cstddef>

namespace base {

inline constexpr std::size_t kMaxDocumentSize = std::size_t{64} << 20;  // 64 MiB

}  // namespace base
