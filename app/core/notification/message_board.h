// What the user messages put on screen: the toasts showing now (each of its kind, with the icon
// it was given, if any), each for `kToastLife` on the board's clock (at most `kMaxToasts`, the
// oldest goes first), and the error dialogs waiting for their OK, oldest first (the front one is
// shown); a dialog equal to one still waiting is not added again, so a failure repeated before
// its OK shows once. The window's host installs one board for the process; while none is
// installed the messages only reach the log. Views draw the board and follow its listeners. Main
// loop thread only; the clock must outlive the board.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/core/notification/alert_type.h"
#include "toolkit/async/clock.h"

namespace app::core::notification {

class MessageBoard {
 public:
  static constexpr tk::Duration kToastLife = std::chrono::seconds(4);
  static constexpr std::size_t kMaxToasts = 3;

  struct Toast {
    std::uint64_t id = 0;
    std::string message;
    AlertType kind = AlertType::info;
    std::optional<std::string> icon{};  // an icon name of the theme; none: the kind's own
    bool operator==(const Toast&) const = default;
  };
  struct Dialog {
    std::uint64_t id = 0;
    std::optional<std::string> title;
    std::string message;
    bool operator==(const Dialog&) const = default;
  };

  explicit MessageBoard(tk::Clock& clock) : clock_(clock) {}
  ~MessageBoard();
  MessageBoard(const MessageBoard&) = delete;
  MessageBoard& operator=(const MessageBoard&) = delete;

  void postToast(std::string message, AlertType kind,
                 std::optional<std::string> icon = std::nullopt);
  void postDialog(std::optional<std::string> title, std::string message);
  // The dialog's OK: takes it off the board; an unknown id changes nothing.
  void dismissDialog(std::uint64_t id);

  const std::deque<Toast>& toasts() const { return toasts_; }
  const std::deque<Dialog>& dialogs() const { return dialogs_; }

  using Listener = std::function<void()>;
  int addListener(Listener listener);
  void removeListener(int id);

  // The board the message services post to, or none.
  static MessageBoard* installed();
  // Makes `board` the installed one until the returned guard goes; guards nest.
  class Installation {
   public:
    explicit Installation(MessageBoard& board);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

   private:
    MessageBoard* previous_;
  };

 private:
  void expire(std::uint64_t id);
  void changed();

  tk::Clock& clock_;
  std::deque<Toast> toasts_;
  std::map<std::uint64_t, tk::Clock::TimerId> expiries_;
  std::deque<Dialog> dialogs_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 0;
  std::uint64_t nextId_ = 1;
};

}  // namespace app::core::notification
