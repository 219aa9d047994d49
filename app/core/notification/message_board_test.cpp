// The message board under a virtual clock, what the message services put on it, and its layer on
// the test display (Xvfb): a toast that goes by itself, a dialog with title, message and OK.
#include "app/core/notification/message_board.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/notification/message_layer.h"
#include "app/core/notification/user_messages.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/core/testing/test_support.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/testing/display.h"

namespace app::core::notification {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> toastTexts(const MessageBoard& board) {
  std::vector<std::string> out;
  for (const auto& t : board.toasts()) out.push_back(t.message);
  return out;
}

TEST(MessageBoard, ToastsGoAfterTheirTimeAndTheOldestMakesRoom) {
  tk::VirtualClock clock;
  MessageBoard board(clock);
  int changes = 0;
  board.addListener([&] { ++changes; });
  board.postToast("one", AlertType::error);
  clock.advance(1s);
  board.postToast("two", AlertType::error);
  EXPECT_EQ(toastTexts(board), (std::vector<std::string>{"one", "two"}));
  clock.advance(MessageBoard::kToastLife - 1s - 1ms);
  EXPECT_EQ(toastTexts(board).size(), 2u);
  clock.advance(1ms);
  EXPECT_EQ(toastTexts(board), std::vector<std::string>{"two"});
  clock.advance(1s);
  EXPECT_TRUE(board.toasts().empty());
  EXPECT_EQ(changes, 4);

  for (const char* m : {"a", "b", "c", "d"}) board.postToast(m, AlertType::info);
  EXPECT_EQ(toastTexts(board), (std::vector<std::string>{"b", "c", "d"}));
  clock.advance(MessageBoard::kToastLife);
  EXPECT_TRUE(board.toasts().empty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(MessageBoard, DialogsWaitForTheirOkInOrder) {
  tk::VirtualClock clock;
  MessageBoard board(clock);
  board.postDialog("Title", "first");
  board.postDialog(std::nullopt, "second");
  ASSERT_EQ(board.dialogs().size(), 2u);
  clock.advance(1h);
  EXPECT_EQ(board.dialogs().front().message, "first");
  board.dismissDialog(board.dialogs().back().id + 100);
  EXPECT_EQ(board.dialogs().size(), 2u);
  board.dismissDialog(board.dialogs().front().id);
  ASSERT_EQ(board.dialogs().size(), 1u);
  EXPECT_EQ(board.dialogs().front().title, std::nullopt);
  EXPECT_EQ(board.dialogs().front().message, "second");

  // The same dialog again while it waits is the one on show; a title makes another one.
  board.postDialog(std::nullopt, "second");
  board.postDialog("Title", "second");
  ASSERT_EQ(board.dialogs().size(), 2u);
  EXPECT_EQ(board.dialogs().back().title, "Title");
  board.dismissDialog(board.dialogs().front().id);
  board.postDialog(std::nullopt, "second");
  EXPECT_EQ(board.dialogs().size(), 2u) << "once dismissed, it is shown again";
}

TEST(MessageBoard, TheServicesPostEveryToastAndLogTheErrors) {
  auto logs = testing::recordLogs();
  tk::VirtualClock clock;
  MessageBoard board(clock);
  CustomToast::error("before any board").show();
  MessageBoard::Installation installed(board);
  // An action that worked says so, as a failure does.
  CustomToast::success("saved").show();
  CustomToast("note", AlertType::info, "edit-copy-symbolic").show();
  EXPECT_EQ(toastTexts(board), (std::vector<std::string>{"saved", "note"}));
  // Each keeps its kind and icon, so neither is drawn as a failure.
  EXPECT_EQ(board.toasts()[0].kind, AlertType::success);
  EXPECT_EQ(board.toasts()[0].icon, std::nullopt);
  EXPECT_EQ(board.toasts()[1].kind, AlertType::info);
  EXPECT_EQ(board.toasts()[1].icon, "edit-copy-symbolic");
  EXPECT_EQ(logs->texts().size(), 1u) << "success and info toasts are not logged";
  clock.advance(MessageBoard::kToastLife);
  CustomToast::error("disk full").show();
  InAppNotificationController().showErrorToast("port in use");
  CustomAlertDialog::fromErr({"Only title", std::nullopt}).show();
  CustomAlertDialog::fromErr({"Title", "message"}).show();
  InAppNotificationController().showErrorDialog({"T", "m"});
  InAppNotificationController().showErrorDialog({"Alone", std::nullopt});
  EXPECT_EQ(toastTexts(board), (std::vector<std::string>{"disk full", "port in use"}));
  EXPECT_EQ(board.toasts()[0].kind, AlertType::error);
  EXPECT_EQ(board.toasts()[1].kind, AlertType::error);
  std::vector<std::pair<std::optional<std::string>, std::string>> dialogs;
  for (const auto& d : board.dialogs()) dialogs.emplace_back(d.title, d.message);
  EXPECT_EQ(dialogs, (decltype(dialogs){{std::nullopt, "Only title"},
                                        {"Title", "message"},
                                        {"T", "m"},
                                        {std::nullopt, "Alone"}}));
  EXPECT_EQ(logs->texts().size(), 7u) << "every error is still logged";
}

class MessageLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(640, 480);
    // Widgets are made only once the display is open: a label made before has no style context.
    content_ = std::make_unique<Gtk::Label>("page");
    content_->set_name("content");
    layer_ = std::make_unique<MessageLayer>(board_, *content_);
    window_->add(*layer_);
    window_->show_all();
    settle();
  }
  void TearDown() override {
    window_->hide();
    window_->remove();
    layer_.reset();
    settle();
  }
  void settle() { ::app::core::testing::settleWindow(*window_, 8); }
  std::vector<std::string> shownToasts() {
    std::vector<std::string> out;
    for (auto* toast : layer_->toasts().get_children()) {
      for (auto* part : dynamic_cast<Gtk::Container*>(toast)->get_children()) {
        if (auto* label = dynamic_cast<Gtk::Label*>(part)) out.push_back(label->get_text());
      }
    }
    return out;
  }

  tk::VirtualClock clock_;
  MessageBoard board_{clock_};
  std::unique_ptr<Gtk::Label> content_;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<MessageLayer> layer_;
};

TEST_F(MessageLayerTest, AToastShowsUntilItsTimeIsUp) {
  board_.postToast("Connection failed: <port> 7890 in use", AlertType::error);
  settle();
  EXPECT_EQ(shownToasts(), std::vector<std::string>{"Connection failed: <port> 7890 in use"});
  EXPECT_TRUE(layer_->toasts().get_children().front()->get_style_context()->has_class("vex-toast"));
  ::app::core::testing::writeScreenshot(*window_, "messages", "error-toast");
  clock_.advance(MessageBoard::kToastLife);
  settle();
  EXPECT_TRUE(shownToasts().empty());
}

// Each kind is drawn as itself: its icon (or the one the toast was given) in the kind's colour,
// and a screen reader finds a notification named by the kind.
TEST_F(MessageLayerTest, EveryKindOfToastIsDrawnAndNamedAsItself) {
  const struct {
    AlertType kind;
    std::optional<std::string> icon;
    const char* shownIcon;
    const char* name;
    const char* styleClass;
  } cases[] = {
      {AlertType::success, std::nullopt, "emblem-ok-symbolic", "Success", "vex-toast-success"},
      {AlertType::info, "edit-copy-symbolic", "edit-copy-symbolic", "Information",
       "vex-toast-info"},
      {AlertType::error, std::nullopt, "dialog-error-symbolic", "Error", "vex-toast-error"},
  };
  for (const auto& c : cases) board_.postToast(std::string(c.name) + " toast", c.kind, c.icon);
  settle();
  ::app::core::testing::writeScreenshot(*window_, "messages", "toast-kinds");
  auto shown = layer_->toasts().get_children();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto* icon = ::app::core::testing::findNamed<Gtk::Image>(*shown[i], "message_toast_icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->get_icon_name(), cases[i].shownIcon);
    EXPECT_TRUE(shown[i]->get_style_context()->has_class(cases[i].styleClass));
    AtkObject* toast = gtk_widget_get_accessible(shown[i]->gobj());
    EXPECT_EQ(atk_object_get_role(toast), ATK_ROLE_NOTIFICATION);
    EXPECT_EQ(std::string(atk_object_get_name(toast)), cases[i].name);
    EXPECT_EQ(std::string(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(icon->gobj())))),
              cases[i].name);
  }
}

// The host names the kinds in the language shown.
TEST_F(MessageLayerTest, TheKindsAreNamedAsTheHostSays) {
  MessageLayer named(board_, *Gtk::make_managed<Gtk::Label>("other"),
                     [](AlertType kind) { return kind == AlertType::success ? "Succès" : "?"; });
  board_.postToast("Ajouté au presse-papiers", AlertType::success);
  auto shown = named.toasts().get_children();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(std::string(atk_object_get_name(gtk_widget_get_accessible(shown[0]->gobj()))),
            "Succès");
}

TEST_F(MessageLayerTest, ADialogShowsTitleMessageAndOkThenTheNextOne) {
  board_.postDialog("Bad <Profile>", "no nodes & no luck");
  board_.postDialog(std::nullopt, "second");
  settle();
  Gtk::Dialog* dialog = layer_->dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->get_visible());
  EXPECT_TRUE(dialog->get_modal());
  EXPECT_EQ(dialog->get_transient_for(), window_.get());
  auto* title = ::app::core::testing::findNamed<Gtk::Label>(*dialog, "message_dialog_title");
  auto* message = ::app::core::testing::findNamed<Gtk::Label>(*dialog, "message_dialog_message");
  auto* ok = ::app::core::testing::findNamed<Gtk::Button>(*dialog, "message_dialog_ok");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(std::string(title->get_text()), "Bad <Profile>") << "the title is escaped markup";
  EXPECT_EQ(std::string(message->get_text()), "no nodes & no luck");
  ok->clicked();
  settle();
  ASSERT_EQ(board_.dialogs().size(), 1u);
  ASSERT_NE(layer_->dialog(), nullptr);
  EXPECT_EQ(::app::core::testing::findNamed<Gtk::Label>(*layer_->dialog(), "message_dialog_title"),
            nullptr);
  layer_->dialog()->response(Gtk::RESPONSE_DELETE_EVENT);
  settle();
  EXPECT_TRUE(board_.dialogs().empty());
  EXPECT_EQ(layer_->dialog(), nullptr);
}

}  // namespace
}  // namespace app::core::notification
