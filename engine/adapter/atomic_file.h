// Replacing a file whole, for the files the engine keeps (the cache file, downloaded rule sets):
// the bytes go to a fresh temporary file beside the target, which is flushed to disk and renamed
// over it, and the directory is flushed too, so a crash, a power cut or a full disk leaves either
// the old file or the new one, never half of one. Missing parent directories are created. The
// files live in the user's data directory beside credentials: owner-only unless asked otherwise.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace engine::adapter {

// Throws std::runtime_error ("write <path>: <reason>") when the file cannot be replaced; the old
// file then stays as it was and no temporary file is left behind.
void replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace engine::adapter
