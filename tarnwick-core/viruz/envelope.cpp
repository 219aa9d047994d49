#include "tarnwick-core/viruz/envelope.h"

namespace tarnwick::viruz {

std::string MarshalEnvelope(bool ok, const std::string& error,
                            const std::optional<DataSlot>& slot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (slot) out["data"] = slot->record ? *slot->record : nlohmann::ordered_json(nullptr);
  if (!error.empty()) out["error"] = error;
  out["ok"] = ok;
  try {
    // Bytes that are not UTF-8 (a message quoting a binary file) become U+FFFD, so the envelope
    // keeps the real message.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return kMarshalFailedEnvelope;
  }
}

}  // namespace tarnwick::viruz
