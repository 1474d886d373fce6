/*
 * Builds and runs the main window: a header bar with a menu, and a sidebar beside the hub's web
 * view. Actions, menu model and observers are set up once in the constructor; the widgets are made
 * by build on the first present, and again after forgetWindow. Session groups and the status line
 * flow through sidebarRows into the list, and publishRows copies the list into an action's state.
 * Choices flow the other way, through onRowSelected to the hub, and filling_ holds them back
 * during a refill. The web view must leave its window before that window is destroyed.
 */
#include "main_window.h"

#include <gtk/gtk-a11y.h>

#include <cstring>
#include <utility>

#include "app/shortcuts.h"
#include "bridge/web_host.h"
#include "bridge/web_hosts.h"
#include "guarded.h"
#include "hub/mac_hub.h"
#include "support/log.h"
#include "support/service_address.h"
#include "webkit_web_view.h"
#include "window_activation.h"

// A section header's row: a heading that cannot be selected, also in what screen readers are told (a list
// box's own rows all say they are selectable).
struct LwHeaderRowAccessible {
  // GObject needs the parent's struct as the first member, so that a pointer to this type can be
  // cast to the parent.
  GtkListBoxRowAccessible parent;
};
struct LwHeaderRowAccessibleClass {
  GtkListBoxRowAccessibleClass parent;
};
G_DEFINE_TYPE(LwHeaderRowAccessible, lw_header_row_accessible, GTK_TYPE_LIST_BOX_ROW_ACCESSIBLE)

static AtkStateSet* lw_header_row_accessible_ref_state_set(AtkObject* object) {
  // ref_state_set hands over a reference, so the set is edited in place and passed on to the
  // caller, who releases it.
  AtkStateSet* states = ATK_OBJECT_CLASS(lw_header_row_accessible_parent_class)->ref_state_set(object);
  atk_state_set_remove_state(states, ATK_STATE_SELECTABLE);
  return states;
}
static void lw_header_row_accessible_class_init(LwHeaderRowAccessibleClass* type) {
  ATK_OBJECT_CLASS(type)->ref_state_set = lw_header_row_accessible_ref_state_set;
}
static void lw_header_row_accessible_init(LwHeaderRowAccessible*) {}

struct LwHeaderRow {
  GtkListBoxRow parent;
};
struct LwHeaderRowClass {
  GtkListBoxRowClass parent;
};
G_DEFINE_TYPE(LwHeaderRow, lw_header_row, GTK_TYPE_LIST_BOX_ROW)

static void lw_header_row_class_init(LwHeaderRowClass* type) {
  // Set on the class, so the list box row's usual accessible is replaced for header rows only, not
  // for ordinary rows.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(type), lw_header_row_accessible_get_type());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(type), ATK_ROLE_HEADING);
}
static void lw_header_row_init(LwHeaderRow*) {}

namespace lw::gtk {

namespace {

// Keys under which an ordinary row carries its tag and section as strings of its own. Header rows
// have neither, so a lookup there gives null.
constexpr const char* kTagKey = "lw-tag";
constexpr const char* kSectionKey = "lw-section";

// The freedesktop icon closest to each symbol; the chequered flag is the app's own.
const char* iconFor(const std::string& symbol) {
  // rowFits compares the returned pointers by address, so the icon names have to come from this
  // one static table.
  static const std::pair<const char*, const char*> kIcons[] = {
      {"car.fill", "go-home-symbolic"},
      {"list.bullet", "view-list-bullet-symbolic"},
      {"flag.checkered", LW_APP_ID "-symbolic"},
      {"rectangle.split.2x2", "view-grid-symbolic"},
      {"dot.radiowaves.left.and.right", "network-wireless-symbolic"},
      {"film.stack", "folder-videos-symbolic"},
      {"gearshape", "emblem-system-symbolic"},
  };
  for (const auto& [name, icon] : kIcons)
    if (symbol == name) return icon;
  // Null makes newRow build the form without an icon, with a detail label under the title.
  return nullptr;
}

// GTK wants UTF-8; the page's text should be, but a label must never be refused.
std::string valid(const std::string& text) {
  // The length is passed, so a NUL inside the text counts as invalid and is replaced instead of
  // cutting the label short.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  g_autofree char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return fixed;
}

GtkWidget* label(const std::string& text, bool dim) {
  GtkWidget* widget = gtk_label_new(valid(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(widget), TRUE);
  if (dim) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "dim-label");
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_scale_new(PANGO_SCALE_SMALL));
    gtk_label_set_attributes(GTK_LABEL(widget), attributes);
    // The label holds its own reference to the attributes, so the one made here is dropped.
    pango_attr_list_unref(attributes);
  }
  return widget;
}

const char* rowString(GtkListBoxRow* row, const char* key) {
  // A null row gives null, so onRowSelected can pass its row on unchecked when nothing is
  // selected.
  return row ? static_cast<const char*>(g_object_get_data(G_OBJECT(row), key)) : nullptr;
}

void speak(GtkWidget* widget, const std::string& name) {
  if (AtkObject* accessible = gtk_widget_get_accessible(widget))
    atk_object_set_name(accessible, valid(name).c_str());
}

// A section's header: a row of its own, so it is in the accessibility tree, that cannot be chosen.
constexpr const char* kHeaderKey = "lw-header";

void styleHeader(GtkWidget* header) {
  gtk_label_set_xalign(GTK_LABEL(header), 0);
  gtk_label_set_ellipsize(GTK_LABEL(header), PANGO_ELLIPSIZE_END);
  gtk_style_context_add_class(gtk_widget_get_style_context(header), "dim-label");
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(attributes, pango_attr_scale_new(PANGO_SCALE_SMALL));
  gtk_label_set_attributes(GTK_LABEL(header), attributes);
  pango_attr_list_unref(attributes);
  gtk_widget_set_margin_start(header, 12);
  gtk_widget_set_margin_top(header, 12);
  gtk_widget_set_margin_bottom(header, 4);
}

GtkListBoxRow* newHeaderRow(const std::string& section) {
  GtkWidget* item = GTK_WIDGET(g_object_new(lw_header_row_get_type(), nullptr));
  // The list box refuses to select such a row, so a heading does not reach onRowSelected.
  gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(item), FALSE);
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(item), FALSE);
  GtkWidget* header = gtk_label_new(valid(section).c_str());
  styleHeader(header);
  // This pointer is also the mark that isHeaderRow tests. The label is the row's child, so the
  // pointer lasts as long as the row does.
  g_object_set_data(G_OBJECT(item), kHeaderKey, header);
  gtk_container_add(GTK_CONTAINER(item), header);
  speak(item, section);
  gtk_widget_show_all(item);
  return GTK_LIST_BOX_ROW(item);
}

bool isHeaderRow(GtkListBoxRow* item) { return g_object_get_data(G_OBJECT(item), kHeaderKey) != nullptr; }

// A row's own widgets, named on the row so that a refresh can rewrite its texts in place.
constexpr const char* kTitleKey = "lw-title";
constexpr const char* kDetailKey = "lw-detail";
constexpr const char* kIconKey = "lw-icon";

GtkLabel* rowLabel(GtkListBoxRow* row, const char* key) {
  // Null when the row has no such label, as for the detail of a row with an icon; setText then
  // does nothing.
  return static_cast<GtkLabel*>(g_object_get_data(G_OBJECT(row), key));
}

void setText(GtkLabel* label, const std::string& text) {
  const std::string shown = valid(text);
  // The repaired text is compared, because that is what the label holds. Comparing the raw text
  // would rewrite a label with broken UTF-8 at each refresh.
  if (label && shown != gtk_label_get_label(label)) gtk_label_set_text(label, shown.c_str());
}

void nameRow(GtkListBoxRow* item, const SidebarRow& row) {
  // Setting a key again frees the earlier copy, so a reused row can be renamed at will. The tag is
  // stored byte for byte because selectRow compares it with the tag it is given; the section is
  // only published, so it is repaired here.
  g_object_set_data_full(G_OBJECT(item), kTagKey, g_strdup(row.tag.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(item), kSectionKey, g_strdup(valid(row.section).c_str()), g_free);
}

GtkListBoxRow* newRow(const SidebarRow& row) {
  GtkWidget* item = gtk_list_box_row_new();
  nameRow(GTK_LIST_BOX_ROW(item), row);
  speak(item, spokenName(row));
  GtkWidget* content = nullptr;
  GtkWidget* title = label(row.title, false);
  g_object_set_data(G_OBJECT(item), kTitleKey, title);
  if (const char* icon = iconFor(row.symbol)) {
    // A borrowed pointer into iconFor's table, so it has no free function.
    g_object_set_data(G_OBJECT(item), kIconKey, const_cast<char*>(icon));
    content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_add(GTK_CONTAINER(content), gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU));
    gtk_container_add(GTK_CONTAINER(content), title);
  } else {
    // The detail label is made even for an empty detail, so that a later refresh can fill it in
    // place.
    GtkWidget* detail = label(row.detail, true);
    g_object_set_data(G_OBJECT(item), kDetailKey, detail);
    content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
    gtk_container_add(GTK_CONTAINER(content), title);
    gtk_container_add(GTK_CONTAINER(content), detail);
  }
  gtk_widget_set_margin_start(content, 12);
  gtk_widget_set_margin_end(content, 12);
  gtk_widget_set_margin_top(content, 4);
  gtk_widget_set_margin_bottom(content, 4);
  gtk_container_add(GTK_CONTAINER(item), content);
  gtk_widget_show_all(item);
  return GTK_LIST_BOX_ROW(item);
}

// Whether an existing row has the widgets `row` needs: the same icon, or none and two lines.
bool rowFits(GtkListBoxRow* item, const SidebarRow& row) {
  // Two null pointers match, which is the case of a two-line row. A row built for gearshape does
  // not fit film.stack: its stored pointer is to emblem-system-symbolic, and iconFor now returns
  // folder-videos-symbolic.
  return !isHeaderRow(item) &&
         g_object_get_data(G_OBJECT(item), kIconKey) == static_cast<const void*>(iconFor(row.symbol));
}

void rewriteRow(GtkListBoxRow* item, const SidebarRow& row) {
  nameRow(item, row);
  setText(rowLabel(item, kTitleKey), row.title);
  setText(rowLabel(item, kDetailKey), row.detail);
  speak(GTK_WIDGET(item), spokenName(row));
}

void rewriteHeader(GtkListBoxRow* item, const std::string& section) {
  auto* header = static_cast<GtkLabel*>(g_object_get_data(G_OBJECT(item), kHeaderKey));
  setText(header, section);
  speak(GTK_WIDGET(item), section);
}

// "Back (Ctrl+[ or Alt+Left)": the tooltip names every key of the action.
std::string withShortcut(const std::string& title, const std::string& action) {
  const Shortcut* shortcut = shortcutFor(action);
  if (!shortcut) return title;
  std::string keys;
  for (const auto& accelerator : shortcut->keys) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
    // A key GTK cannot parse leaves this at 0 and is skipped. If no key is left, the title is
    // returned without brackets.
    if (!key) continue;
    g_autofree char* label = gtk_accelerator_get_label(key, mods);
    keys += (keys.empty() ? "" : " or ") + std::string(label);
  }
  return keys.empty() ? title : title + " (" + keys + ")";
}

// An icon-only button: the tooltip names its shortcut, screen readers hear its title.
GtkWidget* iconButton(GtkWidget* button, const char* action, const std::string& title) {
  gtk_widget_set_tooltip_text(button, withShortcut(title, action).c_str());
  speak(button, title);
  return button;
}

GtkWidget* toolButton(const char* icon, const char* action, const char* title) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  // The action name ties the button to its action for clicks and for being greyed out; the same
  // name finds the shortcut for the tooltip.
  gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
  return iconButton(button, action, title);
}

// A menu item bound to the app action of its name; a boolean state draws it as a check item.
GMenuItem* menuItem(const MenuItem& item) {
  const std::string detailed = "app." + item.action;
  return g_menu_item_new(valid(item.label).c_str(), detailed.c_str());
}

void fillMenu(GMenu* menu, const std::vector<MenuItem>& items) {
  // The same GMenu is emptied and refilled, not replaced, because the menu button is bound to this
  // object and follows its changes.
  g_menu_remove_all(menu);
  GMenu* section = g_menu_new();
  // Ends the current section. An empty one is not appended, so leading, trailing or doubled
  // separators leave no trace: A, separator, separator, B gives two sections. The menu holds its
  // own reference to an appended section, so ours is dropped in both cases.
  const auto close = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
  };
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Separator) {
      close();
      section = g_menu_new();
      continue;
    }
    GMenuItem* entry = menuItem(item);
    g_menu_append_item(section, entry);
    g_object_unref(entry);
  }
  close();
}

// F10, as in every GNOME window: opens the primary menu, or closes it again.
void onOpenMenu(GSimpleAction*, GVariant*, gpointer button) {
  // A GtkMenuButton shows its menu while the toggle is active, so flipping the toggle is enough.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button),
                               !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)));
}

// The page runs on while its window is hidden, and WebKit tells it so (visibilitychange); what it plays is
// paused and the view muted, so a closed window is not heard. Shown again, sound is back; what was paused
// stays paused, as the user left it.
constexpr const char* kPauseMedia =
    "for (const media of document.querySelectorAll('video, audio')) { try { media.pause(); } catch (e) {} }";

void onViewUnmap(GtkWidget* view, gpointer) {
  guarded([view] {
    // Muting does not wait for the page. The script runs asynchronously, with no callback for its
    // result, so the mute covers the time until the media is paused.
    webkit_web_view_set_is_muted(WEBKIT_WEB_VIEW(view), TRUE);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kPauseMedia, -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void onViewMap(GtkWidget* view, gpointer) {
  guarded([view] { webkit_web_view_set_is_muted(WEBKIT_WEB_VIEW(view), FALSE); });
}

void onBackButton(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer app) {
  guarded([gesture, app] {
    // Claiming the press keeps it from the widgets below, so the web view does not act on it as
    // well.
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    g_action_group_activate_action(G_ACTION_GROUP(app), "back", nullptr);
  });
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, MacHub& hub, StatusLineSource status)
    : app_(app), hub_(hub), status_(std::move(status)) {
  // The callback holds a bare this, so the destructor has to clear it.
  hub_.setOpenMainWindow([this] { present(); });

  // Parameter and state are both strings: activating the action asks for the row with that tag,
  // and onRowSelected writes the chosen tag to the state, or an empty string for none.
  selectAction_ =
      g_simple_action_new_stateful("select-sidebar", G_VARIANT_TYPE_STRING, g_variant_new_string("home"));
  g_signal_connect(selectAction_, "activate", G_CALLBACK(onSelectAction), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(selectAction_));
  // Each entry is section, title, detail and tag, in the order publishRows writes them. The array
  // is empty until a window has been built.
  rowsAction_ = g_simple_action_new_stateful("sidebar-rows", nullptr,
                                             g_variant_new_array(G_VARIANT_TYPE("(ssss)"), nullptr, 0));
  g_simple_action_set_enabled(rowsAction_, FALSE);  // read-only: its state is the channel
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(rowsAction_));

  const std::pair<const char*, GCallback> own[] = {
      {menu_action::kShortcuts, G_CALLBACK(onShortcutsAction)},
      {menu_action::kAbout, G_CALLBACK(onAboutAction)},
  };
  for (const auto& [name, handler] : own) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", handler, this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    // This keeps the reference from g_simple_action_new, while the action map holds one of its
    // own; the destructor gives ours back.
    ownActions_.push_back(action);
  }
  menu_ = GRef<GMenu>::adopt(g_menu_new());
  refreshMenu();

  // The callbacks below hold a bare this, so each tests the token first and does nothing once it
  // has expired.
  const auto alive = life_.token();
  garage_.groups.observe([this, alive](const auto&) {
    if (!alive.expired()) fillSidebar();
  });
  // Both functions of the status source may be unset. Without observe the line is read again only
  // when the sidebar is refilled; without read it counts as empty.
  if (status_.observe)
    status_.observe([this, alive] {
      if (alive.expired()) return;
      updateStatusRow();
      refreshMenu();
    });
}

MainWindow::~MainWindow() {
  // Whatever could call back into this object is cut off first; then the actions go, and the
  // widgets last.
  hub_.setOpenMainWindow(nullptr);
  if (webHosts(hub_).hasMain()) {
    webHosts(hub_).main().onLoad = nullptr;
    // The cast gives null for an adapter that is not WebKit's, and then there is no widget to
    // detach from.
    if (auto* web = dynamic_cast<WebKitViewAdapter*>(&webHosts(hub_).main().web()))
      g_signal_handlers_disconnect_by_data(web->widget(), this);
  }
  g_signal_handlers_disconnect_by_data(selectAction_, this);
  g_action_map_remove_action(G_ACTION_MAP(app_), "select-sidebar");
  g_action_map_remove_action(G_ACTION_MAP(app_), "sidebar-rows");
  g_object_unref(selectAction_);
  g_object_unref(rowsAction_);
  for (GSimpleAction* action : ownActions_) {
    g_signal_handlers_disconnect_by_data(action, this);
    g_action_map_remove_action(G_ACTION_MAP(app_), g_action_get_name(G_ACTION(action)));
    g_object_unref(action);
  }
  // Destroying the dialog also runs its gtk_widget_destroyed handler, which writes null to the
  // member, so this must happen while the member still exists.
  if (shortcuts_) gtk_widget_destroy(shortcuts_);
  if (about_) gtk_widget_destroy(about_);
  if (window_) {
    // With the handlers gone, the destroy below does not reach onDestroy, so forgetWindow is
    // called here directly.
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (list_) g_signal_handlers_disconnect_by_data(list_, this);
    // The reference moves to a local, so the widget outlives forgetWindow, which clears window_,
    // and is destroyed only after the web view has been taken out.
    GRef<GtkWindow> window = std::move(window_);
    forgetWindow();
    gtk_widget_destroy(GTK_WIDGET(window.get()));
  }
}

GtkWidget* MainWindow::buildHeaderBar() {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Lapwarden");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  GtkWidget* group = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(group), "linked");
  gtk_container_add(GTK_CONTAINER(group), toolButton("go-previous-symbolic", "app.back", "Back"));
  gtk_container_add(GTK_CONTAINER(group), toolButton("view-refresh-symbolic", "app.reload", "Reload"));
  gtk_container_add(GTK_CONTAINER(group),
                    toolButton("media-flash-symbolic", "app.import", "Import from a card or folder"));
  gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), group);

  // A bare pointer to a widget the header bar owns. build hands it to the primary-menu action, so
  // the bar has to be made before that action is connected.
  menuButton_ = gtk_menu_button_new();
  gtk_button_set_image(GTK_BUTTON(menuButton_),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  // A menu rather than a popover: the popover's check items do not tell screen readers they are checked.
  gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menuButton_), FALSE);
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton_), G_MENU_MODEL(menu_.get()));
  iconButton(menuButton_, "win.primary-menu", "Main Menu");
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), menuButton_);
  gtk_widget_show_all(bar);
  return bar;
}

void MainWindow::build() {
  // GTK owns its toplevel windows itself, so this takes a further reference. The pointer then
  // stays valid until forgetWindow, even if GTK destroys the window first.
  window_ = GRef<GtkWindow>::retain(GTK_WINDOW(gtk_application_window_new(app_)));
  gtk_window_set_title(window_.get(), "Lapwarden");
  gtk_window_set_default_size(window_.get(), 1440, 900);
  gtk_window_set_titlebar(window_.get(), buildHeaderBar());
  // Closing hides: the window and the hub's web view inside it stay for the next showMain.
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(onDelete), this);
  // Runs before the window's children are destroyed: the hub's web view is taken out first.
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(onDestroy), this);

  // An action of the window, not of the app: it goes with the window whose button it toggles, and
  // a window built anew gets its own.
  GSimpleAction* openMenu = g_simple_action_new("primary-menu", nullptr);
  g_signal_connect(openMenu, "activate", G_CALLBACK(onOpenMenu), menuButton_);
  g_action_map_add_action(G_ACTION_MAP(window_.get()), G_ACTION(openMenu));
  g_object_unref(openMenu);

  // In GTK 3 a widget does not own its gestures, so the reference in backButton_ is what keeps
  // this one working.
  backButton_ = GRef<GtkGesture>::adopt(gtk_gesture_multi_press_new(GTK_WIDGET(window_.get())));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(backButton_.get()), 8);
  // The capture phase runs from the window down to its children, so the press is seen here before
  // the web view gets it.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(backButton_.get()), GTK_PHASE_CAPTURE);
  g_signal_connect(backButton_.get(), "pressed", G_CALLBACK(onBackButton), app_);

  GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_widget_set_size_request(paned, 960, 620);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // With sideways scrolling off, the sidebar is at least as wide as the list's minimum width;
  // ellipsized labels keep that small.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(scroller, 220, -1);
  list_ = GTK_LIST_BOX(gtk_list_box_new());
  gtk_list_box_set_selection_mode(list_, GTK_SELECTION_SINGLE);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(list_)), "sidebar");
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(list_)), "navigation-sidebar");
  g_signal_connect(list_, "row-selected", G_CALLBACK(onRowSelected), this);
  gtk_container_add(GTK_CONTAINER(scroller), GTK_WIDGET(list_));
  // The sidebar keeps its width when the window is resized, and the web view takes up the
  // difference.
  gtk_paned_pack1(GTK_PANED(paned), scroller, FALSE, FALSE);
  gtk_paned_set_position(GTK_PANED(paned), 260);

  if (auto* web = dynamic_cast<WebKitViewAdapter*>(&webHosts(hub_).main().web())) {
    gtk_widget_set_hexpand(web->widget(), TRUE);
    gtk_widget_set_vexpand(web->widget(), TRUE);
    // The view must have no parent at this point, which is why forgetWindow takes it out of the
    // old window.
    gtk_paned_pack2(GTK_PANED(paned), web->widget(), TRUE, FALSE);
    // Once: the view outlives the windows built around it.
    g_signal_handlers_disconnect_by_data(web->widget(), this);
    g_signal_connect(web->widget(), "unmap", G_CALLBACK(onViewUnmap), this);
    g_signal_connect(web->widget(), "map", G_CALLBACK(onViewMap), this);
  }
  gtk_container_add(GTK_CONTAINER(window_.get()), paned);
  // fillSidebar returns early while there is no list, so groups and status lines that arrived
  // before the window was built are shown from here.
  fillSidebar();
  gtk_widget_show_all(paned);

  // Every finished load of the main page refreshes the sessions, from the first one after this point.
  const auto alive = life_.token();
  webHosts(hub_).main().onLoad = [this, alive] {
    if (!alive.expired()) spawn(garage_.refresh(webHosts(hub_).main().web()));
  };
}

// Rows that still have the right widgets only get their texts rewritten: building a row anew (widgets,
// style, layout) is what a refresh spends its milliseconds on. From the first row that does not fit, the
// rest is built anew.
void MainWindow::fillSidebar() {
  if (!list_) return;
  // Selecting, unselecting and destroying rows below can emit row-selected. onRowSelected returns
  // while this is set, so a refresh is not taken for a choice.
  filling_ = true;
  const auto rows = sidebarRows(garage_.groups.get(), status_.read ? status_.read() : std::string());
  // The old status row may be destroyed below. Both pointers are set again when the uploads row is
  // placed, and stay null if there is none.
  statusLabel_ = nullptr;
  statusRow_ = nullptr;

  GtkListBoxRow* selected = nullptr;
  int index = 0;
  bool reusing = true;
  // The list's rows in order: a header row before each titled section, then the section's rows.
  const auto place = [&](const auto& fits, const auto& rewrite, const auto& make) {
    // Say the list holds a header, a1 and a2, and a1 now needs another icon. Index 0 fits and is
    // rewritten; index 1 does not, so a1 and a2 are destroyed, and both are made anew and
    // appended.
    GtkListBoxRow* item = reusing ? gtk_list_box_get_row_at_index(list_, index) : nullptr;
    if (item && fits(item)) {
      rewrite(item);
    } else {
      // Runs once, at the first misfit or when the old rows run out, where it finds nothing to
      // remove. From then on the list ends at index, so inserting at -1, the end, keeps the order.
      if (reusing) removeRowsFrom(index);
      reusing = false;
      item = make();
      gtk_list_box_insert(list_, GTK_WIDGET(item), -1);
    }
    ++index;
    return item;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (opensSection(rows, i))
      place([](GtkListBoxRow* item) { return isHeaderRow(item); },
            [&](GtkListBoxRow* item) { rewriteHeader(item, row.section); },
            [&] { return newHeaderRow(row.section); });
    GtkListBoxRow* item =
        place([&](GtkListBoxRow* item) { return rowFits(item, row); },
              [&](GtkListBoxRow* item) { rewriteRow(item, row); }, [&] { return newRow(row); });
    // This row's title is the status line, which updateStatusRow rewrites without a refill.
    if (row.tag == "uploads") {
      statusLabel_ = rowLabel(item, kTitleKey);
      statusRow_ = item;
    }
    if (selection_.pick() == row.tag) selected = item;
  }
  // Each new row found an old one to reuse, so what is left past index is surplus. Otherwise the
  // old tail is already gone.
  if (reusing) removeRowsFrom(index);
  // The selection survives a refresh; a session no longer listed simply has no highlighted row.
  if (selected)
    gtk_list_box_select_row(list_, selected);
  else
    gtk_list_box_unselect_all(list_);
  filling_ = false;
  publishRows();
}

void MainWindow::removeRowsFrom(int index) {
  // Destroying a row moves the next one to the same index, so the index stays fixed until no row
  // is found there.
  while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(list_, index))
    gtk_widget_destroy(GTK_WIDGET(row));
}

void MainWindow::updateStatusRow() {
  if (!list_) return;
  const std::string line = status_.read ? status_.read() : std::string();
  setText(statusLabel_, line);
  if (statusRow_) speak(GTK_WIDGET(statusRow_), line);
  // The status line is part of the published state, so that has to be renewed too.
  publishRows();
}

void MainWindow::refreshMenu() {
  auto items = windowMenuContent(hub_, status_.read ? status_.read() : std::string());
  // Refilling would empty and rebuild a menu the user may have open, so it is done only when the
  // items have changed.
  if (items == menuShown_) return;
  fillMenu(menu_.get(), items);
  menuShown_ = std::move(items);
}

// What the sidebar shows, read back from its rows' widgets.
void MainWindow::publishRows() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssss)"));
  // A string in a GVariant cannot be null, so both helpers turn a missing label or value into an
  // empty one.
  const auto text = [](GtkLabel* label) { return label ? gtk_label_get_label(label) : ""; };
  const auto data = [](GtkListBoxRow* row, const char* key) {
    const char* value = rowString(row, key);
    return value ? value : "";
  };
  for (int i = 0; GtkListBoxRow* row = gtk_list_box_get_row_at_index(list_, i); ++i)
    if (!isHeaderRow(row))
      g_variant_builder_add(&builder, "(ssss)", data(row, kSectionKey), text(rowLabel(row, kTitleKey)),
                            text(rowLabel(row, kDetailKey)), valid(data(row, kTagKey)).c_str());
  // A disabled action refuses activation, but its state can still be set from here. The call takes
  // over the floating variant.
  g_simple_action_set_state(rowsAction_, g_variant_builder_end(&builder));
}

void MainWindow::selectRow(const std::string& tag) {
  if (!list_) return;
  for (int i = 0;; ++i) {
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(list_, i);
    // Past the last row the list gives null, so a tag that is not listed ends here and changes
    // nothing.
    if (!row) return;
    const char* rowTag = rowString(row, kTagKey);
    if (rowTag && tag == rowTag) {
      gtk_list_box_select_row(list_, row);  // emits row-selected when it changes, as a click does
      return;
    }
  }
}

void MainWindow::onRowSelected(GtkListBox*, GtkListBoxRow* row, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (window->filling_) return;
  // An exception must not pass through GTK's C code, so it ends here.
  try {
    std::optional<std::string> tag;
    // With no row the tag stays unset; the hub is still told, and the action's state becomes an
    // empty string.
    if (const char* text = rowString(row, kTagKey)) tag = text;
    // The hub comes first: if this throws, the action's state still names the earlier choice.
    window->selection_.select(window->hub_, tag);
    g_simple_action_set_state(window->selectAction_, g_variant_new_string(tag.value_or("").c_str()));
  } catch (...) {
    // A selection with no route to take changes nothing more.
    log::caught(log::Level::warning, "selecting a sidebar row");
  }
}

void MainWindow::onSelectAction(GSimpleAction*, GVariant* parameter, gpointer self) {
  try {
    if (!parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
    // This goes through the list and not straight to the hub, so highlight, hub and state change
    // together, as on a click. Before a window is built there is no list, and nothing happens.
    static_cast<MainWindow*>(self)->selectRow(g_variant_get_string(parameter, nullptr));
  } catch (...) {
    log::caught(log::Level::warning, "selecting a sidebar row by its action");
  }
}

void MainWindow::present() {
  // A window that was only closed is still here, hidden, and is shown again with its page and
  // selection.
  if (!window_) build();
  presentWindow(window_.get());
}

void MainWindow::onShortcutsAction(GSimpleAction*, GVariant*, gpointer self) {
  guarded([self] { static_cast<MainWindow*>(self)->showShortcuts(); });
}

void MainWindow::onAboutAction(GSimpleAction*, GVariant*, gpointer self) {
  guarded([self] { static_cast<MainWindow*>(self)->showAbout(); });
}

gboolean MainWindow::onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
  // Hidden first, so onClosedByUser runs with the window already off the screen.
  gtk_widget_hide(widget);
  guarded([self] {
    if (auto& closed = static_cast<MainWindow*>(self)->onClosedByUser) closed();
  });
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

// Destroyed behind our back (its X window went away): the web view belongs to the hub and must outlive
// the window, and nothing may point into the dead window's widgets.
void MainWindow::onDestroy(GtkWidget* widget, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // If window_ is already empty or another window, the members are not this widget's to clear.
  if (window->window_.get() != GTK_WINDOW(widget)) return;
  g_signal_handlers_disconnect_by_data(widget, self);
  // A list box that loses its selected row can emit row-selected, which must not reach this object
  // while the window is torn down.
  if (window->list_) g_signal_handlers_disconnect_by_data(window->list_, self);
  window->forgetWindow();
}

void MainWindow::forgetWindow() {
  if (webHosts(hub_).hasMain())
    if (auto* web = dynamic_cast<WebKitViewAdapter*>(&webHosts(hub_).main().web())) {
      GtkWidget* view = web->widget();
      // Left in place, the view would be destroyed with the window's other children.
      if (GtkWidget* parent = gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(parent), view);
    }
  // The gesture goes first, while the widget it watches still exists.
  backButton_ = {};
  // These point at widgets the window owns. While list_ is null, fillSidebar, updateStatusRow and
  // selectRow return at once.
  list_ = nullptr;
  statusLabel_ = nullptr;
  statusRow_ = nullptr;
  menuButton_ = nullptr;
  window_ = {};
  selection_ = SidebarSelection();  // a window built anew starts on "Garage", as a new window does
}

void MainWindow::showShortcuts() {
  if (!shortcuts_) {
    shortcuts_ = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_WINDOW, "title", "Keyboard Shortcuts", "modal",
                                         TRUE, "destroy-with-parent", TRUE, nullptr));
    // The dialog can be destroyed along with its parent window. This then sets shortcuts_ to null,
    // and the next call builds it anew.
    g_signal_connect(shortcuts_, "destroy", G_CALLBACK(gtk_widget_destroyed), &shortcuts_);
    gtk_window_set_application(GTK_WINDOW(shortcuts_), app_);  // the app's keys work there too
    // Closed, it hides for the next time: destroying it has GTK (and its accessibility bridge) log
    // criticals of their own.
    g_signal_connect(shortcuts_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    GtkWidget* section = GTK_WIDGET(
        g_object_new(GTK_TYPE_SHORTCUTS_SECTION, "section-name", "shortcuts", "visible", TRUE, nullptr));
    // Groups appear in the order their sections first occur, and shortcuts of one section share a
    // group even if others stand between them.
    std::vector<std::pair<std::string, GtkWidget*>> groups;
    for (const auto& shortcut : windowShortcuts()) {
      GtkWidget* group = nullptr;
      for (const auto& [title, known] : groups)
        if (title == shortcut.section) group = known;
      if (!group) {
        group = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_GROUP, "title", shortcut.section.c_str(),
                                        "visible", TRUE, nullptr));
        gtk_container_add(GTK_CONTAINER(section), group);
        groups.emplace_back(shortcut.section, group);
      }
      std::string keys;
      // GTK takes several accelerators in one string, parted by spaces: F5 and F10 become "F5
      // F10".
      for (const auto& key : shortcut.keys) keys += (keys.empty() ? "" : " ") + key;
      GtkWidget* entry = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_SHORTCUT, "title", shortcut.title.c_str(),
                                                 "accelerator", keys.c_str(), "visible", TRUE, nullptr));
      if (!shortcut.note.empty()) g_object_set(entry, "subtitle", shortcut.note.c_str(), nullptr);
      gtk_container_add(GTK_CONTAINER(group), entry);
    }
    gtk_container_add(GTK_CONTAINER(shortcuts_), section);
  }
  // Set on each call, because the action belongs to the app and the dialog may have been made
  // while there was no window.
  if (window_) gtk_window_set_transient_for(GTK_WINDOW(shortcuts_), window_.get());
  presentWindow(GTK_WINDOW(shortcuts_));
}

void MainWindow::showAbout() {
  if (!about_) {
    // Read only when the dialog is built; while it is kept, later openings show the same address.
    const std::string service = serviceAddress().baseURL();
    about_ = GTK_WIDGET(g_object_new(
        GTK_TYPE_ABOUT_DIALOG, "program-name", "Lapwarden", "title", "About Lapwarden", "version", LW_VERSION,
        "logo-icon-name", LW_APP_ID, "comments",
        "Imports logger cards and keeps and uploads videos from this computer to the Lapwarden service.",
        "website", service.c_str(), "website-label", service.c_str(), "destroy-with-parent", TRUE, "modal",
        TRUE, nullptr));
    g_signal_connect(about_, "destroy", G_CALLBACK(gtk_widget_destroyed), &about_);
    gtk_window_set_application(GTK_WINDOW(about_), app_);
    // Closed, it hides for the next time, as the shortcuts window does.
    g_signal_connect(about_, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    // gtk_widget_hide_on_delete returns TRUE, so GTK does not go on to destroy the dialog and
    // about_ stays valid.
    g_signal_connect(about_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }
  if (window_) gtk_window_set_transient_for(GTK_WINDOW(about_), window_.get());
  presentWindow(GTK_WINDOW(about_));
}

}  // namespace lw::gtk
