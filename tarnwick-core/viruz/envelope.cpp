#include "tarnwick-core/viruz/envelope.h"

namespace tarnwick::viruz {

std::string MarshalEnvelope(bool ok, const std::string& error,
                            const std::optional<DataSlot>& slot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (slot) out["data"] = slot->record ? *slot->record : nlohmann::ordered_json(nullptr);
  if (!error.empty()) out["error"] = error;
  out["ok"] = ok;
  try {
    // Strict encoding: text that is not UTF-8 makes the whole envelope fail.
    return out.dump();
  } catch (const std::exception&) {
    return kMarshalFailedEnvelope;
  }
}

}  // namespace tarnwick::viruz
