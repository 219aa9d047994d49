// One running app per data folder: two instances on one folder would each rewrite the whole
// preferences file and empty the other's log. The first start takes an exclusive flock(2) on
// "instance.lock" in the folder and keeps it for the rest of the process (the descriptor is never
// closed, and not inherited by child programs); a later start, on whatever session bus, is refused
// while that process lives, and the kernel lets go when it ends, however it ends.
// Taking the lock again in the same process for the same folder succeeds. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace app::core::app_info {

inline constexpr char kInstanceLockFileName[] = "instance.lock";

// Creates `dataDir` (0700) when missing and locks it for this process; fails with the text for
// the user when another process holds it or the lock file cannot be opened.
std::expected<void, std::string> lockDataFolder(const std::filesystem::path& dataDir);

}  // namespace app::core::app_info
