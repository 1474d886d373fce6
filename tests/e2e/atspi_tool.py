#!/usr/bin/env python3
"""Reads and drives an app through AT-SPI, as a screen reader or a test tool does.

  atspi_tool.py tree PID                     prints the app's accessibility tree as JSON
  atspi_tool.py act PID ROLE NAME ACTION [IN_ROLE IN_NAME]
                                             does ACTION on the first showing node with ROLE and NAME
                                             (inside the first showing IN_ROLE named IN_NAME)

A node is {"role", "name", "description", "states", "actions", "children"}. The web page's own tree (in
the web process) is left out: the page has tests of its own. `act` exits 3 when no such node is there.
"""
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

LEFT_OUT = {'embedded', 'document web', 'document frame'}


def app_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def actions_of(node):
    action = node.get_action_iface()
    if action is None:
        return []
    return [action.get_action_name(i) for i in range(action.get_n_actions())]


def describe(node, depth=0):
    role = node.get_role_name()
    states = node.get_state_set().get_states()
    entry = {
        'role': role,
        'name': node.get_name() or '',
        'description': node.get_description() or '',
        'states': sorted(Atspi.StateType(s).value_nick for s in states),
        'actions': actions_of(node),
        'children': [],
    }
    if role in LEFT_OUT or depth > 40:
        return entry
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            entry['children'].append(describe(child, depth + 1))
    return entry


def find(node, role, name, depth=0):
    if node.get_role_name() == role and (node.get_name() or '') == name and \
            node.get_state_set().contains(Atspi.StateType.SHOWING):
        return node
    if node.get_role_name() in LEFT_OUT or depth > 40:
        return None
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        found = child is not None and find(child, role, name, depth + 1)
        if found:
            return found
    return None


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    app = app_of(int(argv[2]))
    if app is None:
        print('no accessible app with that process id', file=sys.stderr)
        return 3
    if argv[1] == 'tree':
        json.dump(describe(app), sys.stdout)
        return 0
    if argv[1] == 'act' and len(argv) in (6, 8):
        scope = find(app, argv[6], argv[7]) if len(argv) == 8 else app
        node = scope and find(scope, argv[3], argv[4])
        if not node:
            print('no showing node', argv[3], repr(argv[4]), file=sys.stderr)
            return 3
        names = actions_of(node)
        if argv[5] not in names:
            print('the node has no action', argv[5], 'but', names, file=sys.stderr)
            return 4
        return 0 if node.get_action_iface().do_action(names.index(argv[5])) else 5
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
