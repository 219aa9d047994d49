#include "app/singbox/file_watcher.h"

#include <giomm/file.h>
#include <giomm/filemonitor.h>
#include <giomm/init.h>

namespace app::singbox {
namespace {

FileChange changeOf(Gio::FileMonitorEvent event) {
  switch (event) {
    case Gio::FILE_MONITOR_EVENT_CHANGED:
    case Gio::FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      return FileChange::modified;
    case Gio::FILE_MONITOR_EVENT_CREATED:
      return FileChange::created;
    default:
      return FileChange::other;
  }
}

class GioFileWatcher final : public FileWatcher {
 public:
  tk::Stream<FileChange> watch(const std::filesystem::path& path) override {
    return tk::Stream<FileChange>::create([path](tk::Emitter<FileChange> emitter) {
      Gio::init();
      Glib::RefPtr<Gio::FileMonitor> monitor;
      try {
        monitor = Gio::File::create_for_path(path.string())->monitor_file(Gio::FILE_MONITOR_NONE);
      } catch (const Glib::Error& e) {
        emitter.fail(std::runtime_error("cannot watch " + path.string() + ": " + e.what()));
        return std::function<void()>();
      }
      monitor->signal_changed().connect(
          [emitter](const Glib::RefPtr<Gio::File>&, const Glib::RefPtr<Gio::File>&,
                    Gio::FileMonitorEvent event) { emitter.add(changeOf(event)); });
      // The monitor lives as long as the subscription.
      return std::function<void()>([monitor] { monitor->cancel(); });
    });
  }
};

}  // namespace

std::shared_ptr<FileWatcher> FileWatcher::desktop() { return std::make_shared<GioFileWatcher>(); }

}  // namespace app::singbox
