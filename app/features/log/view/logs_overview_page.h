// The logs page: the core log newest first from `LogsOverviewNotifier`, a text filter and a
// least-level choice, pause/resume, clear, and a menu that opens the folder of the log files.
// While the page is off screen the notifier's subscription rests (`viewHidden`/`viewShown`).
// Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/listbox.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/navigation/page_context.h"
#include "app/core/theme/semantic_colors.h"
#include "app/features/log/notifier/logs_overview_notifier.h"
#include "toolkit/state/container.h"

namespace app::features::log {

struct LogsPageServices {
  tk::state::Container* container = nullptr;  // with `logRepositoryProvider` loaded
  std::filesystem::path logDirectory;         // the folder of box.log and app.log
  // Opens a file URI in the desktop's handler (`tryShareOrLaunchFile`); never fails.
  std::function<void(const std::string& uri)> openFile;
  core::theme::AppSemanticColors colors;  // the level colours
};

class LogsOverviewPage final : public Gtk::Box {
 public:
  LogsOverviewPage(const core::localization::Translations& t, LogsPageServices services,
                   core::navigation::PageContext context);
  ~LogsOverviewPage() override;

  LogsOverviewNotifier& notifier();

 private:
  void onState(const LogsOverviewState& state);
  void showEntries(const std::vector<LogEntity>& entries);
  void showMessage(const std::string& text, const char* name);
  Gtk::Widget* entryRow(const LogEntity& entry);
  Gtk::Widget* appBar(core::navigation::PageContext context);
  Gtk::Widget* filterRow();

  const core::localization::Translations& t_;
  LogsPageServices services_;
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 2};
  Gtk::Button* pauseButton_ = nullptr;
  Gtk::Entry filter_;
  Gtk::ComboBoxText level_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL};
  Gtk::ListBox list_;
  bool syncing_ = false;  // the widgets follow the state, not the user
  tk::Subscription subscription_;
};

std::unique_ptr<Gtk::Widget> buildLogsOverviewPage(const core::localization::Translations& t,
                                                   LogsPageServices services,
                                                   core::navigation::PageContext context);

}  // namespace app::features::log
