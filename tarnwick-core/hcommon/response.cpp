#include "tarnwick-core/hcommon/response.h"

namespace tarnwick::hcommon {

std::string ToString(ResponseCode code) {
  switch (code) {
    case ResponseCode::OK:
      return "OK";
    case ResponseCode::FAILED:
      return "FAILED";
    case ResponseCode::AUTH_NEED:
      return "AUTH_NEED";
  }
  return std::to_string(static_cast<int32_t>(code));
}

Response FailedResponse(const std::string& message) {
  return Response{ResponseCode::FAILED, message};
}

nlohmann::ordered_json ToJson(const Response& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (r.code != ResponseCode::OK) out["code"] = static_cast<int32_t>(r.code);
  if (!r.message.empty()) out["message"] = r.message;
  return out;
}

nlohmann::ordered_json ToJson(const Empty&) { return nlohmann::ordered_json::object(); }

}  // namespace tarnwick::hcommon
