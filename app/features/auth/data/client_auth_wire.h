// How the sign-in calls read their answers: numbers and times in the payload, the session cookie
// from the Set-Cookie headers, and the subscription link resolved against the API address and
// ending in the build's core type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/features/auth/model/client_user.h"
#include "toolkit/http/request.h"

namespace app::features::auth {

// An integer stays, a real is rounded to the nearest, a text is parsed as a decimal integer;
// a number a 64-bit signed integer cannot hold gives nothing.
std::optional<std::int64_t> parseApiInt(const nlohmann::json& value);
// The clock time `seconds` after (or before) the epoch, or nothing when the clock cannot hold it.
std::optional<Time> timeFromEpochSeconds(std::int64_t seconds);
// Seconds since the epoch above 0; 0, negatives, non-numbers and times past the clock's range
// give nothing.
std::optional<Time> parseApiTimestamp(const nlohmann::json& value);
// A non-empty ISO-8601 date or date-time text, or an integer count of seconds, within the
// clock's range.
std::optional<Time> parseApiDate(const nlohmann::json& value);
// ISO-8601 "YYYY-MM-DD", optionally with "T" or a blank and "HH:MM[:SS[.fraction]]" and a zone
// ("Z" or +HH:MM); without a zone the text is local time.
std::optional<Time> parseIsoDateTime(const std::string& text);

// The "api_" name=value pairs of every Set-Cookie header, in order, joined by "; ".
std::optional<std::string> extractSessionCookie(const tk::http::Headers& headers);

// "clash", "singbox", "v2ray" for their aliases; any other text trimmed and lower-cased.
std::string normalizeCoreToken(const std::string& coreType);
// The link made absolute against `apiUrl` and its path ending in "/" + the core token.
std::optional<std::string> resolveSubscribeUrl(const std::optional<std::string>& link,
                                               const std::string& apiUrl,
                                               const std::string& coreType);

}  // namespace app::features::auth
