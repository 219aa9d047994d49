// The answer form shared by every call of the service's client API: a JSON object with "ret"
// (1 or "1" for success, absent also a success), "msg" (the message code of a failure) and "data"
// (the payload when it is an object, else the whole object is the payload). Each service maps an
// envelope failure to its own error; this file only reads the form.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "toolkit/http/response.h"

namespace app::features::auth {

// A JSON value "as text": a string itself, a number its digits, a bool "true"/"false"; null and
// absent give nothing; objects and lists their JSON text.
std::optional<std::string> jsonText(const nlohmann::json& value);
// The member `key` of an object as text; nothing when absent, null or `object` is no object.
std::optional<std::string> memberText(const nlohmann::json& object, const char* key);

struct EnvelopeFailure {
  std::optional<std::string> msg;  // "msg" as text, when present
};

// The payload of an answer body; a null body counts as an empty object.
std::expected<nlohmann::json, EnvelopeFailure> unwrapEnvelope(const nlohmann::json& body);

// The decoded JSON body of a response: its decoded JSON, else the body text parsed leniently;
// null when the body is empty or is no JSON.
nlohmann::json responseJson(const tk::http::Response& response);

}  // namespace app::features::auth
