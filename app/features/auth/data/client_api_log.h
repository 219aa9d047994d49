// The request and answer lines that the client-API services write. Credentials never reach the
// log: the client key, cookies and passwords show as "***", and links that carry a credential in
// answer bodies (subscription and invite links) are masked the same way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "toolkit/http/request.h"

namespace app::features::auth {

inline constexpr char kMasked[] = "***";

// The headers as a map text ({Content-Type: application/json, X-Client-Token: ***, ...}) with
// the values of "X-Client-Token" and "Cookie" masked.
// With `cookieNames` the cookie keeps its names and only each value is masked.
std::string maskedHeadersText(const tk::http::Headers& headers, bool cookieNames = false);
// "a=***; b=***": each name=value piece with its value masked; other pieces as they are.
std::string maskCookie(const std::string& cookie);
// A JSON value with every credential member masked, at any depth: "password", the subscription
// and invite links. Other values are kept.
nlohmann::json maskCredentials(nlohmann::json value);
// A request body for the log: "<empty>" for none or an empty object, else the masked JSON.
std::string requestBodyText(const nlohmann::json& body);
// An answer body for the log, masked.
std::string answerBodyText(const nlohmann::json& body);

}  // namespace app::features::auth
