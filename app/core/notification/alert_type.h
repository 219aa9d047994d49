// The kinds of a toast, in their order: a note, a failure, an action that worked. Each is drawn
// with its own icon and named by its own word for a screen reader.
#pragma once

namespace app::core::notification {

enum class AlertType { info, error, success };

}  // namespace app::core::notification
