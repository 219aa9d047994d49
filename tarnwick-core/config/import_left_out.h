// The servers a profile's import left out (the proxies of a Clash subscription that did not
// convert), kept in a note beside the stored configuration ("<configuration>.left-out") so that a
// start names them with the servers the engine leaves out. The note holds the SHA-256 of the
// configuration text it was written with and counts only while the configuration is that text:
// one replaced by any other writer (an edit, a placeholder) has no note. Not thread-safe for one
// path; the core's calls on a profile do not overlap.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

struct LeftOutServer {
  std::string tag;  // the server's name, or "proxy N" for one without a name
  std::string reason;
  bool operator==(const LeftOutServer&) const = default;
};

// Where the note of the configuration at `configPath` lives.
std::string ImportLeftOutPath(const std::string& configPath);

// Records `leftOut` for the configuration `configText` just written at `configPath` (owner-only,
// atomic); with none, removes the note.
hcommon::Status WriteImportLeftOut(const std::string& configPath, std::string_view configText,
                                   const std::vector<LeftOutServer>& leftOut);

// The servers the note records for `configText`; none without a note, with a note of another
// text, or with one that does not read.
std::vector<LeftOutServer> ReadImportLeftOut(const std::string& configPath,
                                             std::string_view configText);

}  // namespace tarnwick::config
