// A system resolver for tests: answers every host with `answer`, fails when it has none, or never
// answers when `hang` is set; it records the hosts it was asked.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/net/host_lookup.h"

namespace app::core::testing {

class ScriptedResolver final : public net::HostResolver {
 public:
  tk::Future<std::vector<std::string>> resolve(const std::string& host) override {
    asked.push_back(host);
    if (hang) return tk::Promise<std::vector<std::string>>().future();
    if (!answer) {
      return tk::makeErrorFuture<std::vector<std::string>>(
          std::make_exception_ptr(std::runtime_error("no such host")));
    }
    return tk::makeValueFuture(*answer);
  }
  std::optional<std::vector<std::string>> answer;
  bool hang = false;
  std::vector<std::string> asked;
};

}  // namespace app::core::testing
