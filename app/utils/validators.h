// Validators of texts the user types: web addresses and port numbers.
#pragma once

#include <string_view>

namespace app::utils {

// True for an http, https or ftp address: after trimming white space and lower-casing, the text
// is the scheme, "://", optional user information ending in "@", a host (four dot-separated groups
// of one to three digits, or a name of at least two labels whose last label has at least two
// letters and no digits), then anything without a line break. Runs in time linear in the text.
bool isUrl(std::string_view text);

// True for a decimal number from 1 to 65535 without a leading zero, sign or white space.
bool isPort(std::string_view text);

}  // namespace app::utils
