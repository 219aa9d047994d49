// The update interval of the details page in words: rounded to the largest unit it holds at least
// once, then written in the largest unit that the rounded value holds ("1 week" for 167 hours,
// "2 days" for 47 hours, "zero" for nothing).
#pragma once

#include <chrono>
#include <string>

namespace app::features::profile::details {

std::string intervalInWords(std::chrono::seconds interval);

}  // namespace app::features::profile::details
