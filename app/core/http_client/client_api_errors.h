// Recognising requests to the service's client API and turning its "client." error codes into
// translated texts.
#pragma once

#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "toolkit/http/http_error.h"

namespace app::core::http_client {

// Whether the request's scheme, host and port are those of the client-API base address and its
// path begins with the base address's path. `apiUrl` defaults to the build's.
bool isClientApiRequest(const tk::http::Request& request, std::optional<std::string> apiUrl = {});
// The trimmed "msg" text of a JSON object body, when not empty; else the exception's message.
std::string clientApiErrorMessage(const tk::http::HttpError& error);
// The translated text of a known "client." code; nothing for any other text.
std::optional<std::string> localizeClientApiMessage(const std::optional<std::string>& code,
                                                    const localization::Translations& t);

}  // namespace app::core::http_client
