/*
 * Draws a `JsonEditorModel` as GTK widgets and hands the user's actions back to it. The
 * constructor builds the header and body once; after that `render` refreshes the header and
 * redraws only the view the model reports, either the text buffer or a fresh set of tree rows. The
 * model asks for a redraw through `onRebuild`, which `scheduleRender` turns into a single idle
 * callback. Actions that can replace the widget they came from go through `later`, so the widget's
 * signal has ended before it is deleted. `editing_` survives redraws and tells `keyWidget` and
 * `valueWidget` which label to draw as an entry.
 */
#include "app/features/profile/view/json_editor.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include "app/core/widgets/icon_button.h"

namespace app::features::profile::details {
namespace {

// The header's bottom border is there from the start but transparent, so a parse error only
// changes its colour and does not shift the body by a pixel.
const char kCss[] = R"(
frame.vex-json-editor { border: 1px solid @theme_selected_bg_color; }
frame.vex-json-editor.parse-error { border: 2px solid #d32f2f; }
box.vex-json-editor-header { background-color: alpha(@theme_selected_bg_color, 0.25);
                             padding: 2px 6px; border-bottom: 1px solid transparent; }
box.vex-json-editor-header.parse-error { border-bottom-color: #d32f2f; }
)";

Gtk::Button* iconButton(const char* icon, const char* tooltip) {
  return core::widgets::iconButton(icon, tooltip, Gtk::ICON_SIZE_MENU);
}

// Does the same for a button that already exists, as the header's buttons are members and not
// created here.
void setIconButton(Gtk::Button& b, const char* icon, const char* tooltip) {
  core::widgets::makeIconButton(b, icon, tooltip, Gtk::ICON_SIZE_MENU);
}

// A label that turns into a field when clicked.
Gtk::EventBox* clickable(Gtk::Widget& child, std::function<void()> onClick) {
  // A label has no window of its own to receive button presses, so the event box takes them for
  // it.
  auto* box = Gtk::make_managed<Gtk::EventBox>();
  box->add(child);
  box->add_events(Gdk::BUTTON_PRESS_MASK);
  box->signal_button_press_event().connect([onClick](GdkEventButton*) {
    onClick();
    // Returning true ends the handling of the press here, so no ancestor acts on the same click.
    return true;
  });
  // The cursor belongs to the GDK window, which exists only once the box is realized.
  box->signal_realize().connect([box] {
    if (auto w = box->get_window()) w->set_cursor(Gdk::Cursor::create(box->get_display(), "text"));
  });
  return box;
}

}  // namespace

// The model is created before any widget is set up, because the handlers connected in
// `buildHeader` and `buildBody` use `model_`. It is also the first member declared, so it is
// destroyed after the widgets whose handlers call it.
JsonEditor::JsonEditor(std::string_view initialText, JsonEditorModel::OnChanged onChanged,
                       tk::Clock& clock)
    : model_(std::make_unique<JsonEditorModel>(initialText, JsonEditorModel::Options{}, clock,
                                               std::move(onChanged))) {
  set_name("json-editor");
  css_ = Gtk::CssProvider::create();
  css_->load_from_data(kCss);
  // A provider added to a style context styles that one widget and not its children, which is why
  // the header gets the same provider again below.
  get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  get_style_context()->add_class("vex-json-editor");
  header_.get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  header_.get_style_context()->add_class("vex-json-editor-header");

  buildHeader();
  buildBody();
  root_.pack_start(header_, Gtk::PACK_SHRINK);
  root_.pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  add(root_);

  // These follow the view and the search; no show_all of an ancestor shows them.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&format_, &search_, &next_, &prev_,
                                                            &expandAll_, &collapseAll_, &count_}) {
    // Without this, the `show_all` below or one from a parent would reveal the search controls in
    // the text view, or an empty result count.
    w->set_no_show_all(true);
  }
  // The model's callbacks capture `this` unguarded; the destructor clears them.
  model_->onRebuild = [this] { scheduleRender(); };
  model_->onScrollTo = [this](double y) { treeScroll_.get_vadjustment()->set_value(y); };
  // `show_all` has to come before `render`: a stack switches only to a child that is itself
  // visible. The first `render` is a direct call, so the editor has its content as soon as it is
  // constructed.
  show_all();
  render();
}

// The header: the title, the view menu, and the search and tree actions at its end.
void JsonEditor::buildHeader() {
  auto* title = Gtk::make_managed<Gtk::Label>("Config Editor:  ");
  header_.pack_start(*title, Gtk::PACK_SHRINK);
  viewButton_.set_tooltip_text("Change editor");
  viewButton_.set_relief(Gtk::RELIEF_NONE);
  viewButton_.set_name("json-editor-view-button");
  for (auto [label, view] : {std::pair{"Tree", Editors::tree}, std::pair{"Text", Editors::text}}) {
    auto* item = Gtk::make_managed<Gtk::MenuItem>(label);
    // The switch waits for idle, when the menu has finished handling the activation.
    item->signal_activate().connect(
        [this, view] { later([this, view] { model_->setView(view); }); });
    viewMenu_.append(*item);
  }
  viewMenu_.show_all();
  viewButton_.set_popup(viewMenu_);
  header_.pack_start(viewButton_, Gtk::PACK_SHRINK);

  // `pack_end` fills the header from the right, so the packing order below is the reverse of what
  // is seen. From left to right the end of the header reads format, count, search, next, previous,
  // expand all, collapse all, copy.
  copy_.set_name("json-editor-copy");
  setIconButton(copy_, "edit-copy-symbolic", "Copy");
  copy_.signal_clicked().connect([this] {
    // The text comes from the model's data and not from the visible widget, so copying works the
    // same way in both views.
    if (auto clipboard = Gtk::Clipboard::get()) clipboard->set_text(copyText(model_->data()));
  });
  header_.pack_end(copy_, Gtk::PACK_SHRINK);
  setIconButton(collapseAll_, "view-restore-symbolic", "Collapse All");
  collapseAll_.signal_clicked().connect([this] { later([this] { model_->collapseAll(); }); });
  header_.pack_end(collapseAll_, Gtk::PACK_SHRINK);
  setIconButton(expandAll_, "view-fullscreen-symbolic", "Expand All");
  expandAll_.signal_clicked().connect([this] { later([this] { model_->expandAll(); }); });
  header_.pack_end(expandAll_, Gtk::PACK_SHRINK);
  setIconButton(prev_, "pan-up-symbolic", "Previous");
  // The search moves and the search text go straight to the model without `later`; a redraw the
  // model asks for still waits for idle through `onRebuild`.
  prev_.signal_clicked().connect([this] { model_->searchAction(SearchActions::prev); });
  header_.pack_end(prev_, Gtk::PACK_SHRINK);
  setIconButton(next_, "pan-down-symbolic", "Next");
  next_.signal_clicked().connect([this] { model_->searchAction(SearchActions::next); });
  header_.pack_end(next_, Gtk::PACK_SHRINK);
  search_.set_placeholder_text("Search");
  search_.set_width_chars(10);
  search_.set_max_width_chars(10);
  search_.signal_changed().connect([this] { model_->setSearchText(search_.get_text()); });
  header_.pack_end(search_, Gtk::PACK_SHRINK);
  header_.pack_end(count_, Gtk::PACK_SHRINK);
  setIconButton(format_, "format-justify-left-symbolic", "Format");
  format_.signal_clicked().connect([this] { later([this] { model_->format(); }); });
  header_.pack_end(format_, Gtk::PACK_SHRINK);
}

// The body: the tree and the text, one of them shown at a time.
void JsonEditor::buildBody() {
  tree_.set_name("json-editor-tree");
  treeScroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  treeScroll_.set_overlay_scrolling(false);
  treeScroll_.add(tree_);
  text_.set_name("json-editor-text");
  text_.set_monospace(true);
  text_.set_wrap_mode(Gtk::WRAP_NONE);
  // Only the user's typing may reach the model. `render` also changes this buffer and raises
  // `settingText_` while it does, otherwise the model's own text would come back to it as an edit.
  text_.get_buffer()->signal_changed().connect([this] {
    if (!settingText_) model_->setText(text_.get_buffer()->get_text());
  });
  textScroll_.add(text_);
  body_.add(treeScroll_, "tree");
  body_.add(textScroll_, "text");
}

// The order matters: closing the scope turns queued `later` actions into no-ops, disconnecting
// drops a queued redraw, and clearing the callbacks keeps the model from reaching widgets that are
// being destroyed.
JsonEditor::~JsonEditor() {
  scope_.close();
  pendingRender_.disconnect();
  model_->onRebuild = nullptr;
  model_->onScrollTo = nullptr;
}

// Runs the action from the next idle turn, or drops it if the editor has gone by then. Actions may
// therefore capture `this`, but must take copies of whatever else they need, since the row and
// widget they came from may no longer exist.
void JsonEditor::later(std::function<void()> action) {
  Glib::signal_idle().connect_once([alive = scope_.lifetime(), action] {
    if (!alive.expired()) action();
  });
}

// Merges requests: if the model asks for three rebuilds before the loop is idle, the first queues
// the redraw and the other two return here.
void JsonEditor::scheduleRender() {
  if (pendingRender_.connected()) return;
  pendingRender_ = Glib::signal_idle().connect([this] {
    render();
    // Returning false removes the idle source, so the next request can queue a new one.
    return false;
  });
}

void JsonEditor::renderNow() {
  // The queued redraw would only repeat the work done here.
  pendingRender_.disconnect();
  render();
}

// Brings the widgets in line with the model. The hidden view is left as it was and catches up when
// it is next shown.
void JsonEditor::render() {
  renderHeader();
  if (model_->view() == Editors::text) {
    // While the user types, the buffer already equals the model's text. Setting it again would
    // throw away the cursor position and selection, so it is replaced only when the two differ.
    if (std::string(text_.get_buffer()->get_text()) != model_->text()) {
      settingText_ = true;
      text_.get_buffer()->set_text(model_->text());
      settingText_ = false;
    }
    body_.set_visible_child("text");
  } else {
    renderTree();
    body_.set_visible_child("tree");
  }
}

// Format belongs to the text view, and search, expand and collapse to the tree view. The count
// also needs a search result to show: with 3 matches it reads "3 results", with no value it is
// hidden.
void JsonEditor::renderHeader() {
  const bool text = model_->view() == Editors::text;
  viewButton_.set_label(text ? "text" : "tree");
  format_.set_visible(text);
  for (Gtk::Widget* w :
       std::initializer_list<Gtk::Widget*>{&search_, &next_, &prev_, &expandAll_, &collapseAll_}) {
    w->set_visible(!text);
  }
  count_.set_visible(!text && model_->resultCount().has_value());
  if (auto n = model_->resultCount()) count_.set_text(std::to_string(*n) + " results");
  // The frame and the header each have their own rule for the error class, so both contexts are
  // changed.
  for (auto ctx : {get_style_context(), header_.get_style_context()}) {
    if (model_->parseError()) {
      ctx->add_class("parse-error");
    } else {
      ctx->remove_class("parse-error");
    }
  }
}

void JsonEditor::renderTree() {
  // Row boxes come from a plain `new` in `rowWidget` and are not managed, so removing one does not
  // free it and it is deleted by hand. Its managed children go with it. `get_children` returns a
  // separate list, so removing during the loop is fine.
  for (Gtk::Widget* child : tree_.get_children()) tree_.remove(*child), delete child;
  for (const EditorRow& row : model_->rows()) tree_.pack_start(*rowWidget(row), Gtk::PACK_SHRINK);
  tree_.show_all();
}

// Builds one line of the tree: options button, indent, then either arrow, key and summary for a
// container, or key, colon and value for a scalar. The caller owns the returned box.
Gtk::Widget* JsonEditor::rowWidget(const EditorRow& row) {
  auto* box = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2);
  box->set_size_request(-1, kEditorRowHeight);
  auto* options = iconButton("view-more-symbolic", "Add new object");
  // The row is captured by value, because the reference points into the model's rows and the click
  // comes much later.
  options->signal_clicked().connect([this, row, options] { openMenu(row, *options); });
  box->pack_start(*options, Gtk::PACK_SHRINK);
  auto* gap = Gtk::make_managed<Gtk::Box>();
  // A scalar has no arrow, so it gets 20 px more to stand in for it: with an indent of 30 the gap
  // is 50 for a scalar and 30 for a container.
  gap->set_size_request(row.indent + (row.kind == NodeKind::scalar ? 20 : 0), -1);
  box->pack_start(*gap, Gtk::PACK_SHRINK);
  if (row.kind != NodeKind::scalar) {
    auto* arrow = iconButton(row.expanded ? "pan-down-symbolic" : "pan-end-symbolic", "");
    arrow->set_has_tooltip(false);
    arrow->signal_clicked().connect(
        [this, path = row.path] { later([this, path] { model_->toggle(path); }); });
    box->pack_start(*arrow, Gtk::PACK_SHRINK);
    box->pack_start(*keyWidget(row), Gtk::PACK_SHRINK);
    auto* summary = Gtk::make_managed<Gtk::Label>(row.summary);
    summary->set_ellipsize(Pango::ELLIPSIZE_END);
    box->pack_start(*summary, Gtk::PACK_SHRINK);
    return box;
  }
  box->pack_start(*keyWidget(row), Gtk::PACK_SHRINK);
  box->pack_start(*Gtk::make_managed<Gtk::Label>(" :"), Gtk::PACK_SHRINK);
  box->pack_start(*valueWidget(row), Gtk::PACK_SHRINK);
  return box;
}

// Draws the key as an entry when it is being edited, and otherwise as a label that opens the entry
// on a click if the key is editable.
Gtk::Widget* JsonEditor::keyWidget(const EditorRow& row) {
  const bool editing = editing_ && editing_->first == row.path && editing_->second;
  if (row.keyEditable && (editing || row.startsEditing)) {
    // A row that starts in editing has had no click to open its field, so the first draw does it.
    // Later draws find `editing_` set and do not open the field again.
    if (!editing) {
      editing_ = std::pair{row.path, true};
      model_->openField(row.path, true);
    }
    return fieldEntry(row, true, row.startsEditing ? "" : row.key);
  }
  auto* label = Gtk::make_managed<Gtk::Label>();
  if (row.highlighted) {
    // The key is put into Pango markup and must be escaped: a key `a<b` becomes `a&lt;b`, where
    // the raw text would be invalid markup.
    label->set_markup("<span background='#ffd8d8'>" + Glib::Markup::escape_text(row.key) +
                      "</span>");
  } else {
    label->set_text(row.key);
  }
  label->set_max_width_chars(14);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  if (!row.keyEditable) return label;
  return clickable(*label, [this, path = row.path] {
    editing_ = std::pair{path, true};
    model_->openField(path, true);
    scheduleRender();
  });
}

// Picks the control by the value: a menu when the row has a list of allowed values, a check button
// for a boolean, and otherwise a text label that becomes an entry when clicked.
Gtk::Widget* JsonEditor::valueWidget(const EditorRow& row) {
  if (row.valueList) {
    const std::string current =
        row.value.is_string() ? row.value.get<std::string>() : plainText(row.value);
    bool listed = false;
    for (auto& t : *row.valueList) listed |= t == current;
    auto* button = Gtk::make_managed<Gtk::MenuButton>();
    // A value outside the list is not shown as if it were a choice. With the list "a", "b" and the
    // value "c", the button carries the hint for this key.
    button->set_label(listed ? current : valueListHint(keyPath(row.path)));
    auto* menu = Gtk::make_managed<Gtk::Menu>();
    for (const std::string& text : *row.valueList) {
      // An empty choice gets a blank as its label so that the item can be seen, while the handler
      // still sets the empty text.
      auto* item = Gtk::make_managed<Gtk::MenuItem>(text.empty() ? " " : text);
      item->signal_activate().connect([this, path = row.path, text] {
        later([this, path, text] { model_->setValue(path, text); });
      });
      menu->append(*item);
    }
    menu->show_all();
    button->set_popup(*menu);
    return button;
  }
  if (row.value.is_boolean()) {
    const bool on = row.value.get<bool>();
    auto* check = Gtk::make_managed<Gtk::CheckButton>(on ? "true" : "false");
    check->set_active(on);
    check->signal_toggled().connect([this, path = row.path, check] {
      // The state is read now, since a redraw may have deleted the check button before the idle
      // action runs.
      const bool next = check->get_active();
      later([this, path, next] { model_->setValue(path, next); });
    });
    return check;
  }
  const std::string text = plainText(row.value);
  // The second part of `editing_` tells key from value, so editing a row's key does not open its
  // value as well.
  if (editing_ && editing_->first == row.path && !editing_->second) {
    return fieldEntry(row, false, text);
  }
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_max_width_chars(row.value.is_number() ? 10 : 50);
  // An empty label would have next to no area to click, so it gets a fixed minimum size.
  if (text.empty()) label->set_size_request(400, 18);
  return clickable(*label, [this, path = row.path] {
    editing_ = std::pair{path, false};
    model_->openField(path, false);
    scheduleRender();
  });
}

// Creates the entry for a key or a value. The model follows each keystroke through `typeInField`,
// and `leaveField` ends the typing.
Gtk::Widget* JsonEditor::fieldEntry(const EditorRow& row, bool isKey, const std::string& text) {
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  // Set before the changed signal is connected, so the starting text is not reported as typing.
  entry->set_text(text);
  entry->set_width_chars(isKey ? 12 : (row.value.is_number() ? 10 : 30));
  entry->set_name(isKey ? "json-editor-key-entry" : "json-editor-value-entry");
  entry->signal_changed().connect([this, entry] { model_->typeInField(entry->get_text()); });
  // Enter and loss of focus both end the edit through this. It is deferred because the redraw
  // deletes the very entry whose signal is being handled.
  auto leave = [this] {
    later([this] {
      editing_.reset();
      model_->leaveField();
      scheduleRender();
    });
  };
  entry->signal_activate().connect(leave);
  entry->signal_focus_out_event().connect([leave](GdkEventFocus*) {
    leave();
    // False lets the entry's own focus handling run as well.
    return false;
  });
  // A new entry can take the focus only once it is on screen, so this waits for the map signal.
  entry->signal_map().connect([entry] { entry->grab_focus(); });
  return entry;
}

void JsonEditor::openMenu(const EditorRow& row, Gtk::Widget& anchor) {
  // The member keeps the menu alive after this method returns, while it is open. Assigning a new
  // one destroys the menu of the previous click.
  openMenu_ = std::make_unique<Gtk::Menu>();
  bool lastWasDivider = true;  // no divider first or twice in a row
  for (const MenuRow& m : optionsMenu(keyPath(row.path), row.kind)) {
    if (m.kind == MenuRow::Kind::divider) {
      // Rows of divider, heading, divider, divider, item come out as heading, divider, item.
      if (lastWasDivider) continue;
      openMenu_->append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
      lastWasDivider = true;
      continue;
    }
    auto* item = Gtk::make_managed<Gtk::MenuItem>(m.label);
    if (m.kind == MenuRow::Kind::heading) {
      // A heading is only a caption, so it cannot be chosen and has no handler.
      item->set_sensitive(false);
    } else {
      item->signal_activate().connect([this, path = row.path, value = m.value] {
        later([this, path, value] { model_->choose(path, value); });
      });
    }
    openMenu_->append(*item);
    lastWasDivider = false;
  }
  // With no rows there is nothing to pop up.
  if (openMenu_->get_children().empty()) return;
  openMenu_->show_all();
  openMenu_->popup_at_widget(&anchor, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace app::features::profile::details
