// Reads and drives one process's windows through AT-SPI, as assistive technology does; run by the tests
// (atspi.h) with the test's session bus, so it works the same under X11 and Wayland.
//
//   lw_atspi windows PID                  one JSON line: [{"name", "role", "active", "showing"}…]
//   lw_atspi page-size PID WINDOW         one JSON line: [w, h], the size of the view of the window's page
//   lw_atspi press PID WINDOW BUTTON      the default action of the showing button named BUTTON
//   lw_atspi set-text PID WINDOW TEXT     replaces the text of the first showing editable text field
//   lw_atspi press-page PID WINDOW        the default action of the first link or button of the page
//                                         the window shows (as a click on it: a user's gesture)
//   lw_atspi page-buttons PID WINDOW      one JSON line: the names of the page's buttons, as screen
//                                         readers read them, in document order
//   lw_atspi tree PID                     the accessible tree, for reading by a person
//   lw_atspi nodes PID                    one JSON line: the app's node and its native widgets below it,
//                                         {"role", "name", "description", "states", "actions", "children"}
//   lw_atspi act PID ROLE NAME ACTION [IN_ROLE IN_NAME]
//                                         the action named ACTION of the first showing node with ROLE and
//                                         NAME (inside the first showing node IN_ROLE named IN_NAME)
// WINDOW is a window's accessible name, or "" for any window. Exit status: 0 done, 3 nothing matched,
// 4 no such action, 2 bad use, 1 AT-SPI failed.
#include <atspi/atspi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

constexpr int kMaximumDepth = 40;

struct Ref {
  AtspiAccessible* p = nullptr;
  explicit Ref(AtspiAccessible* a) : p(a) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

std::string nameOf(AtspiAccessible* a) {
  gchar* name = atspi_accessible_get_name(a, nullptr);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

std::string roleOf(AtspiAccessible* a) {
  gchar* role = atspi_accessible_get_role_name(a, nullptr);
  std::string text = role ? role : "";
  g_free(role);
  return text;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  const bool has = states && atspi_state_set_contains(states, state);
  if (states) g_object_unref(states);
  return has;
}

// The process's application node (owned by the caller), or null while it has not registered.
AtspiAccessible* appOf(int pid) {
  AtspiAccessible* found = nullptr;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid)
      found = app;
    else
      g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// The process's top-level windows, in the order AT-SPI lists them.
std::vector<AtspiAccessible*> windowsOf(int pid) {
  std::vector<AtspiAccessible*> found;
  Ref app(appOf(pid));
  if (!app.p) return found;
  const int count = atspi_accessible_get_child_count(app.p, nullptr);
  for (int j = 0; j < count; ++j)
    if (AtspiAccessible* w = atspi_accessible_get_child_at_index(app.p, j, nullptr)) found.push_back(w);
  return found;
}

// Where the native widgets end: the page's own tree is served by the web process.
bool leavesNativeTree(AtspiAccessible* a) {
  const AtspiRole role = atspi_accessible_get_role(a, nullptr);
  return role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME;
}

// Depth first through the native widgets; the page's own tree is left out.
bool visit(AtspiAccessible* a, int depth, const std::function<bool(AtspiAccessible*, int)>& found) {
  if (found(a, depth)) return true;
  if (depth >= kMaximumDepth || leavesNativeTree(a)) return false;
  const int count = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child.p && visit(child.p, depth + 1, found)) return true;
  }
  return false;
}

bool inWindows(int pid, const std::string& window, const std::function<bool(AtspiAccessible*)>& act) {
  bool done = false;
  for (AtspiAccessible* w : windowsOf(pid)) {
    if (!done && (window.empty() || nameOf(w) == window) && hasState(w, ATSPI_STATE_SHOWING))
      done = visit(w, 0, [&](AtspiAccessible* a, int) { return act(a); });
    g_object_unref(w);
  }
  return done;
}

int listWindows(int pid) {
  auto list = nlohmann::json::array();
  for (AtspiAccessible* w : windowsOf(pid)) {
    nlohmann::json entry = {{"name", nameOf(w)},
                            {"role", roleOf(w)},
                            {"active", hasState(w, ATSPI_STATE_ACTIVE)},
                            {"showing", hasState(w, ATSPI_STATE_SHOWING)}};
    list.push_back(entry);
    g_object_unref(w);
  }
  std::printf("%s\n", list.dump().c_str());
  return 0;
}

// Only on request: the page's part of the tree is served by the web process, which does not answer while
// the page waits for a dialog of its own.
int pageSize(int pid, const std::string& window) {
  nlohmann::json size;
  inWindows(pid, window, [&](AtspiAccessible* a) {
    if (atspi_accessible_get_role(a, nullptr) != ATSPI_ROLE_DOCUMENT_WEB) return false;
    // The document may be larger than the view: the view (its parent) has the page's viewport size.
    Ref view(atspi_accessible_get_parent(a, nullptr));
    AtspiComponent* component = view.p ? atspi_accessible_get_component_iface(view.p) : nullptr;
    if (!component) return false;
    if (AtspiPoint* point = atspi_component_get_size(component, nullptr)) {
      size = {point->x, point->y};
      g_free(point);
    }
    g_object_unref(component);
    return true;
  });
  if (size.is_null()) return 3;
  std::printf("%s\n", size.dump().c_str());
  return 0;
}

int press(int pid, const std::string& window, const std::string& button) {
  const bool done = inWindows(pid, window, [&](AtspiAccessible* a) {
    const AtspiRole role = atspi_accessible_get_role(a, nullptr);
    if (role != ATSPI_ROLE_PUSH_BUTTON && role != ATSPI_ROLE_TOGGLE_BUTTON) return false;
    if (nameOf(a) != button || !hasState(a, ATSPI_STATE_SHOWING)) return false;
    AtspiAction* action = atspi_accessible_get_action_iface(a);
    if (!action) return false;
    const gboolean ok = atspi_action_do_action(action, 0, nullptr);
    g_object_unref(action);
    return ok == TRUE;
  });
  return done ? 0 : 3;
}

int setText(int pid, const std::string& window, const std::string& text) {
  const bool done = inWindows(pid, window, [&](AtspiAccessible* a) {
    if (!hasState(a, ATSPI_STATE_EDITABLE) || !hasState(a, ATSPI_STATE_SHOWING)) return false;
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(a);
    if (!editable) return false;
    const gboolean ok = atspi_editable_text_set_text_contents(editable, text.c_str(), nullptr);
    g_object_unref(editable);
    return ok == TRUE;
  });
  return done ? 0 : 3;
}

int pressInPage(int pid, const std::string& window) {
  const bool done = inWindows(pid, window, [&](AtspiAccessible* document) {
    if (atspi_accessible_get_role(document, nullptr) != ATSPI_ROLE_DOCUMENT_WEB) return false;
    std::function<bool(AtspiAccessible*, int)> visitPage = [&](AtspiAccessible* a, int depth) {
      const AtspiRole role = atspi_accessible_get_role(a, nullptr);
      if ((role == ATSPI_ROLE_LINK || role == ATSPI_ROLE_PUSH_BUTTON) && hasState(a, ATSPI_STATE_SHOWING)) {
        if (AtspiAction* action = atspi_accessible_get_action_iface(a)) {
          const gboolean ok =
              atspi_action_get_n_actions(action, nullptr) > 0 && atspi_action_do_action(action, 0, nullptr);
          g_object_unref(action);
          if (ok) return true;
        }
      }
      if (depth >= kMaximumDepth) return false;
      const int count = atspi_accessible_get_child_count(a, nullptr);
      for (int i = 0; i < count; ++i) {
        Ref child(atspi_accessible_get_child_at_index(a, i, nullptr));
        if (child.p && visitPage(child.p, depth + 1)) return true;
      }
      return false;
    };
    return visitPage(document, 0);
  });
  return done ? 0 : 3;
}

int pageButtons(int pid, const std::string& window) {
  auto names = nlohmann::json::array();
  const bool found = inWindows(pid, window, [&](AtspiAccessible* document) {
    if (atspi_accessible_get_role(document, nullptr) != ATSPI_ROLE_DOCUMENT_WEB) return false;
    std::function<void(AtspiAccessible*, int)> visitPage = [&](AtspiAccessible* a, int depth) {
      const AtspiRole role = atspi_accessible_get_role(a, nullptr);
      if (role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON) names.push_back(nameOf(a));
      if (depth >= kMaximumDepth) return;
      const int count = atspi_accessible_get_child_count(a, nullptr);
      for (int i = 0; i < count; ++i) {
        Ref child(atspi_accessible_get_child_at_index(a, i, nullptr));
        if (child.p) visitPage(child.p, depth + 1);
      }
    };
    visitPage(document, 0);
    return true;
  });
  if (!found) return 3;
  std::printf("%s\n", names.dump().c_str());
  return 0;
}

int tree(int pid) {
  for (AtspiAccessible* w : windowsOf(pid)) {
    visit(w, 0, [](AtspiAccessible* a, int depth) {
      std::printf("%*s%s \"%s\"%s%s\n", depth * 2, "", roleOf(a).c_str(), nameOf(a).c_str(),
                  hasState(a, ATSPI_STATE_SHOWING) ? " showing" : "",
                  hasState(a, ATSPI_STATE_ACTIVE) ? " active" : "");
      return false;
    });
    g_object_unref(w);
  }
  return 0;
}

std::vector<std::string> actionsOf(AtspiAccessible* a) {
  std::vector<std::string> names;
  AtspiAction* action = atspi_accessible_get_action_iface(a);
  if (!action) return names;
  const int count = atspi_action_get_n_actions(action, nullptr);
  for (int i = 0; i < count; ++i) {
    gchar* name = atspi_action_get_action_name(action, i, nullptr);
    names.emplace_back(name ? name : "");
    g_free(name);
  }
  g_object_unref(action);
  return names;
}

std::vector<std::string> statesOf(AtspiAccessible* a) {
  std::vector<std::string> names;
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return names;
  GArray* states = atspi_state_set_get_states(set);
  auto* type = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
  for (guint i = 0; states && i < states->len; ++i)
    if (const GEnumValue* value = g_enum_get_value(type, g_array_index(states, AtspiStateType, i)))
      names.emplace_back(value->value_nick);
  g_type_class_unref(type);
  if (states) g_array_free(states, TRUE);
  g_object_unref(set);
  std::sort(names.begin(), names.end());
  return names;
}

nlohmann::json describe(AtspiAccessible* a, int depth) {
  gchar* description = atspi_accessible_get_description(a, nullptr);
  nlohmann::json node = {
      {"role", roleOf(a)},     {"name", nameOf(a)},       {"description", description ? description : ""},
      {"states", statesOf(a)}, {"actions", actionsOf(a)}, {"children", nlohmann::json::array()}};
  g_free(description);
  // Only the web view's plug is left, besides: what it embeds belongs to the web process too.
  if (depth >= kMaximumDepth || leavesNativeTree(a) ||
      atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_EMBEDDED)
    return node;
  const int count = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child.p) node["children"].push_back(describe(child.p, depth + 1));
  }
  return node;
}

int nodes(int pid) {
  Ref app(appOf(pid));
  if (!app.p) return 3;
  std::printf("%s\n", describe(app.p, 0).dump().c_str());
  return 0;
}

// The first showing node below `scope` (or `scope` itself) with this role and name; owned by the caller.
AtspiAccessible* findShowing(AtspiAccessible* scope, const std::string& role, const std::string& name) {
  AtspiAccessible* found = nullptr;
  visit(scope, 0, [&](AtspiAccessible* a, int) {
    if (roleOf(a) != role || nameOf(a) != name || !hasState(a, ATSPI_STATE_SHOWING)) return false;
    found = static_cast<AtspiAccessible*>(g_object_ref(a));
    return true;
  });
  return found;
}

int act(int pid, const std::string& role, const std::string& name, const std::string& actionName,
        const std::string& inRole, const std::string& inName) {
  Ref app(appOf(pid));
  if (!app.p) return 3;
  Ref scope(inRole.empty() ? static_cast<AtspiAccessible*>(g_object_ref(app.p))
                           : findShowing(app.p, inRole, inName));
  if (!scope.p) return 3;
  Ref node(findShowing(scope.p, role, name));
  if (!node.p) {
    std::fprintf(stderr, "no showing %s \"%s\"\n", role.c_str(), name.c_str());
    return 3;
  }
  const auto names = actionsOf(node.p);
  const auto index = std::find(names.begin(), names.end(), actionName) - names.begin();
  if (index == static_cast<long>(names.size())) {
    std::fprintf(stderr, "%s \"%s\" has no action %s\n", role.c_str(), name.c_str(), actionName.c_str());
    return 4;
  }
  AtspiAction* action = atspi_accessible_get_action_iface(node.p);
  const gboolean ok = atspi_action_do_action(action, static_cast<int>(index), nullptr);
  g_object_unref(action);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: lw_atspi windows|page-size|page-buttons|press|press-page|set-text|tree|nodes|act PID …\n");
    return 2;
  }
  if (atspi_init() > 1) {
    std::fprintf(stderr, "AT-SPI is not available\n");
    return 1;
  }
  const std::string command = argv[1];
  const int pid = std::atoi(argv[2]);
  if (command == "windows") return listWindows(pid);
  if (command == "tree") return tree(pid);
  if (command == "nodes") return nodes(pid);
  if (command == "act" && (argc == 6 || argc == 8))
    return act(pid, argv[3], argv[4], argv[5], argc == 8 ? argv[6] : "", argc == 8 ? argv[7] : "");
  if (command == "press-page" && argc >= 4) return pressInPage(pid, argv[3]);
  if (command == "page-size" && argc >= 4) return pageSize(pid, argv[3]);
  if (command == "page-buttons" && argc >= 4) return pageButtons(pid, argv[3]);
  if (argc < 5) return 2;
  if (command == "press") return press(pid, argv[3], argv[4]);
  if (command == "set-text") return setText(pid, argv[3], argv[4]);
  return 2;
}
