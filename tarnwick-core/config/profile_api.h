// The engine's HTTP API as a profile asks for it ("experimental"."clash_api"). A profile is outside
// input and does not decide who may control the user's proxy: an API it opens beyond the loopback
// addresses, or without a secret, is bound to 127.0.0.1 on its own port and served with the
// secret the core keeps for the user. Pure functions.
#pragma once

#include <string>

#include "engine/option/experimental.h"

namespace tarnwick::config {

// Whether the API listens on an address other than a loopback one (the empty host of ":port"
// means every address) or has no secret.
bool ProfileApiIsOpen(const engine::option::ClashApiOptions& api);

// Binds the API to 127.0.0.1 on the port it names and gives it `secret`.
void ConfineProfileApi(engine::option::ClashApiOptions& api, const std::string& secret);

}  // namespace tarnwick::config
