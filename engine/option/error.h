// The error of a decode or a check. `message` is the whole text shown to people; for a decode it
// starts with the path of the offending field ("outbounds[3].tls.server_name: expected string"),
// for a check it is a sentence naming the tag. `path` is that path alone (may be empty).
#pragma once

#include <string>

namespace engine::option {

struct Error {
  std::string path;
  std::string message;
};

}  // namespace engine::option
