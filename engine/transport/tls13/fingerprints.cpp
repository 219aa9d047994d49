#include "engine/transport/tls13/fingerprints.h"

#include <algorithm>
#include <stdexcept>

namespace engine::transport::tls13 {

const std::vector<std::string>& fingerprintNames() {
  static const std::vector<std::string> names = {"chrome"};
  return names;
}

HelloSpec fingerprintSpec(const std::string& fingerprint) {
  const auto& names = fingerprintNames();
  if (std::find(names.begin(), names.end(), fingerprint) == names.end()) {
    throw std::invalid_argument("tls utls fingerprint \"" + fingerprint + "\" is not known");
  }
  return plainHelloSpec();
}

}  // namespace engine::transport::tls13
