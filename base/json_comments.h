// Comments in JSON as profiles write them: "#" and "//" to the end of the line, "/*" to "*/".
// A comment begins where a token may (at the start, after white space or a structural
// character): marks inside double- or single-quoted strings and inside unquoted words (a URL in a
// YAML flow mapping) are text. The core reads profiles through it and
// the app checks downloaded bodies with it, so both agree on what a JSON profile is.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text with every comment replaced by blanks (line breaks kept, so positions stay).
std::string stripJsonComments(std::string_view text);

}  // namespace base
