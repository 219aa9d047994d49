// Common records shared by the core's operations: the response code, the generic `Response`
// answer (empty on success, code and message on failure) and the empty record.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::hcommon {

enum class ResponseCode : int32_t { OK = 0, FAILED = 1, AUTH_NEED = 2 };

// The value's name, or its decimal digits for a number without a name.
std::string ToString(ResponseCode code);

struct Response {
  ResponseCode code = ResponseCode::OK;
  std::string message;
};

struct Empty {};

// A `Response` failing with `message`.
Response FailedResponse(const std::string& message);

// The JSON form: members in field order, zero values left out, enums as numbers.
nlohmann::ordered_json ToJson(const Response& r);
nlohmann::ordered_json ToJson(const Empty&);

}  // namespace tarnwick::hcommon
