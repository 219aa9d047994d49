#include "app/core/notification/message_board.h"

#include <algorithm>
#include <vector>

namespace app::core::notification {
namespace {

MessageBoard* gInstalled = nullptr;

}  // namespace

MessageBoard::~MessageBoard() {
  for (const auto& [id, timer] : expiries_) clock_.cancel(timer);
}

void MessageBoard::postToast(std::string message, AlertType kind, std::optional<std::string> icon) {
  const std::uint64_t id = nextId_++;
  toasts_.push_back({id, std::move(message), kind, std::move(icon)});
  while (toasts_.size() > kMaxToasts) {
    if (auto it = expiries_.find(toasts_.front().id); it != expiries_.end()) {
      clock_.cancel(it->second);
      expiries_.erase(it);
    }
    toasts_.pop_front();
  }
  expiries_[id] = clock_.schedule(kToastLife, [this, id] { expire(id); });
  changed();
}

void MessageBoard::expire(std::uint64_t id) {
  expiries_.erase(id);
  auto it =
      std::find_if(toasts_.begin(), toasts_.end(), [id](const Toast& t) { return t.id == id; });
  if (it == toasts_.end()) return;
  toasts_.erase(it);
  changed();
}

void MessageBoard::postDialog(std::optional<std::string> title, std::string message) {
  // The same failure again (a connect retried while its dialog is up) is already on show.
  const bool waiting = std::any_of(dialogs_.begin(), dialogs_.end(), [&](const Dialog& d) {
    return d.title == title && d.message == message;
  });
  if (waiting) return;
  dialogs_.push_back({nextId_++, std::move(title), std::move(message)});
  changed();
}

void MessageBoard::dismissDialog(std::uint64_t id) {
  auto it =
      std::find_if(dialogs_.begin(), dialogs_.end(), [id](const Dialog& d) { return d.id == id; });
  if (it == dialogs_.end()) return;
  dialogs_.erase(it);
  changed();
}

int MessageBoard::addListener(Listener listener) {
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void MessageBoard::removeListener(int id) { listeners_.erase(id); }

void MessageBoard::changed() {
  // A listener may add or remove listeners: each one still there when its turn comes is called,
  // from a copy, so removing itself while it runs is safe too.
  std::vector<int> ids;
  for (const auto& entry : listeners_) ids.push_back(entry.first);
  for (int id : ids) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;
    Listener listener = it->second;
    listener();
  }
}

MessageBoard* MessageBoard::installed() { return gInstalled; }

MessageBoard::Installation::Installation(MessageBoard& board) : previous_(gInstalled) {
  gInstalled = &board;
}

MessageBoard::Installation::~Installation() { gInstalled = previous_; }

}  // namespace app::core::notification
