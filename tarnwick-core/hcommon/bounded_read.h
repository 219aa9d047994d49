// Reading a configuration, profile or subscription whole, within one size limit: a document is
// taken only from a regular file (a device, a pipe or a directory would block or never end) and
// only up to kMaxDocumentSize bytes, so hostile input cannot make a reader wait or grow for ever.
#pragma once

#include <cstddef>
#include <string>

#include "base/document_size_limit.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::hcommon {

// The most any configuration, profile or subscription may hold, read from a file or downloaded.
using base::kMaxDocumentSize;

// "<what> is larger than 64 MiB", the error of a document over the limit.
std::string DocumentTooLargeMessage(const std::string& what);

// The whole file. Errors: "open <path>: <reason>", "read <path>: <reason>", "read <path>: not a
// regular file" and "read <path>: the file is larger than 64 MiB".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tarnwick::hcommon
