#include "tarnwick-core/viruz/envelope.h"

namespace tarnwick::viruz {

std::string MarshalEnvelope(bool ok, const std::string& error,
                            const std::optional<DataSlot>& slot) {
  using Json = nlohmann::ordered_json;
  // Bytes that are not UTF-8 (a message quoting a binary file) become U+FFFD, so the envelope
  // keeps the real message.
  auto dump = [](const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  try {
    // Written member by member as the compact dump of the whole object would be: the record (a
    // list of 100,000 servers) is dumped where it is, never copied into an envelope document.
    std::string out = "{";
    if (slot) out += "\"data\":" + (slot->record ? dump(*slot->record) : std::string("null")) + ",";
    if (!error.empty()) out += "\"error\":" + dump(Json(error)) + ",";
    out += ok ? "\"ok\":true}" : "\"ok\":false}";
    return out;
  } catch (const std::exception&) {
    return kMarshalFailedEnvelope;
  }
}

}  // namespace tarnwick::viruz
