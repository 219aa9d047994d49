#include "tarnwick-core/platform/desktop/export_results.h"

#include <cstdlib>

namespace tarnwick::platform::desktop {

std::string ErrorTextResult(const std::optional<hcommon::Error>& error) {
  if (!error) return {};
  viruz::EngineDefaultLog(viruz::EngineLogLevel::ERROR, error->message);
  return error->message;
}

std::string CoreInfoEnvelope(viruz::CoreStates state) {
  viruz::CoreInfoResponse info;
  info.core_state = state;
  return viruz::MarshalEnvelope(true, "", viruz::SlotOf(info));
}

std::string ResolveListen(const std::string& listen) {
  if (!listen.empty()) return listen;
  const char* env = std::getenv("CORE_GRPC_ADDR");
  if (env != nullptr && env[0] != '\0') return env;
  return "127.0.0.1:27820";
}

}  // namespace tarnwick::platform::desktop
