// The reading direction of a text, estimated from its words, for laying out fields whose content
// may be Arabic, Persian or Hebrew.
#pragma once

#include <optional>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace app::utils {

enum class TextDirection { ltr, rtl };

// Right-to-left when more than 40 % of the words that carry a direction start, in their first
// strongly directional character, with a right-to-left one. Words of digits only and words
// starting with "http://" carry none.
TextDirection textDirection(std::string_view text);

// The direction of a text field's content: none while it is empty.
std::optional<TextDirection> fieldTextDirection(std::string_view content);

// Whether the widget lays out right to left (its own or the default direction).
bool isRtl(GtkWidget* widget);

}  // namespace app::utils
