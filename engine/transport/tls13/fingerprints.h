// The ClientHello shapes of the "utls.fingerprint" values: browsers' cipher suites, extensions
// and their order, GREASE, groups, key shares, signature algorithms and ALPN, as the browsers
// send them.
#pragma once

#include <string>
#include <vector>

#include "engine/transport/tls13/client_hello.h"

namespace engine::transport::tls13 {

// The spec of `fingerprint` ("chrome", "firefox", ...; "random" picks one browser per call,
// "randomized" shuffles Chrome's lists; empty means "chrome"). Throws std::invalid_argument
// for an unknown name.
HelloSpec fingerprintSpec(const std::string& fingerprint);

// The names fingerprintSpec() takes.
const std::vector<std::string>& fingerprintNames();

}  // namespace engine::transport::tls13
