// The outbound editor's widget: a header (view switch, search with its result count and moves,
// expand and collapse all, format, copy) over either the tree of `JsonEditorModel`'s rows, each
// 30 px high and edited in place, or the document as text. All behaviour is the model's; this
// class draws it again whenever the model asks and forwards every user action to it. Redraws run
// from the main loop's idle, never inside the handler of a widget they replace.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/features/profile/model/json_editor_model.h"
#include "toolkit/async/task_scope.h"

namespace app::features::profile::details {

class JsonEditor final : public Gtk::Frame {
 public:
  JsonEditor(std::string_view initialText, JsonEditorModel::OnChanged onChanged,
             tk::Clock& clock = tk::Clock::system());
  ~JsonEditor() override;

  JsonEditorModel& model() { return *model_; }
  // Draws the model now (tests; the editor otherwise redraws from idle).
  void renderNow();
  Gtk::Box& treeBox() { return tree_; }
  Gtk::TextView& textView() { return text_; }

 private:
  void buildHeader();
  void buildBody();
  void scheduleRender();
  void render();
  void renderHeader();
  void renderTree();
  Gtk::Widget* rowWidget(const EditorRow& row);
  Gtk::Widget* keyWidget(const EditorRow& row);
  Gtk::Widget* valueWidget(const EditorRow& row);
  Gtk::Widget* fieldEntry(const EditorRow& row, bool isKey, const std::string& text);
  void openMenu(const EditorRow& row, Gtk::Widget& anchor);
  void later(std::function<void()> action);

  std::unique_ptr<JsonEditorModel> model_;
  Gtk::Box root_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::MenuButton viewButton_;
  Gtk::Menu viewMenu_;
  Gtk::Label count_;
  Gtk::SearchEntry search_;
  Gtk::Button next_;
  Gtk::Button prev_;
  Gtk::Button expandAll_;
  Gtk::Button collapseAll_;
  Gtk::Button format_;
  Gtk::Button copy_;
  Gtk::Stack body_;
  Gtk::ScrolledWindow treeScroll_;
  Gtk::Box tree_{Gtk::ORIENTATION_VERTICAL};
  Gtk::ScrolledWindow textScroll_;
  Gtk::TextView text_;
  std::unique_ptr<Gtk::Menu> openMenu_;
  Glib::RefPtr<Gtk::CssProvider> css_;
  bool settingText_ = false;
  // The field being typed into: its row's path and whether it is the key.
  std::optional<std::pair<Path, bool>> editing_;
  sigc::connection pendingRender_;
  tk::TaskScope scope_;
};

}  // namespace app::features::profile::details
