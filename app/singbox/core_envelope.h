// Readers of the core's answers. Most exports answer a result envelope, a JSON object
// {"ok": bool, "error": text, "data": record}; the readers never throw and fall back to neutral
// values. Keys are looked up in camelCase first and snake_case second (the core writes
// snake_case only).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app::singbox::envelope {

using Json = nlohmann::json;

// The text as an envelope object: an object unchanged; other JSON gives
// {"ok": false, "error": "invalid envelope type"}; undecodable text gives
// {"ok": false, "error": "invalid envelope json: <decoder error>"}.
Json parseEnvelope(std::string_view text);
// True only when "ok" holds the boolean true.
bool isOk(const Json& envelope);
// "error" when it is a non-empty text, else "unknown core error".
std::string errorOf(const Json& envelope);
// "data" when it is an object, else an empty object.
Json dataMap(const Json& envelope);
// The value of the first of `keys` that `object` holds (also a null); none when it holds none.
std::optional<Json> readKey(const Json& object, std::initializer_list<std::string_view> keys);
// An integer unchanged, another number truncated, a text parsed (decimal or 0x hexadecimal,
// surrounding white space ignored), anything else 0.
std::int64_t asInt(const std::optional<Json>& value);
// None gives ""; a text its content; anything else its JSON text.
std::string asString(const std::optional<Json>& value);

}  // namespace app::singbox::envelope
