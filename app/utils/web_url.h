// Whether a text is a web address the app may open in the browser or show as a QR code: payment
// pages and account links are only ever opened when they pass this check.
#pragma once

#include <string>

namespace app::utils {

// Whether `url` is an absolute http or https address with a host.
bool isWebUrl(const std::string& url);

}  // namespace app::utils
