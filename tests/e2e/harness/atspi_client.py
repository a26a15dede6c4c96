#!/usr/bin/python3
"""An AT-SPI client, as a screen reader is one, run by accessibility.py in a process of its
own on the private accessibility bus (pyatspi keeps its bus and caches for the process).

Requests come on stdin and replies go to stdout, one JSON object a line; a reply carries its
request's "id". The events the client was asked to listen for go to stdout as they come, as
objects without an "id". It ends when stdin closes.

    {"id": 1, "do": "tree", "pid": 123}              the application of that process, or null
    {"id": 2, "do": "press", "pid": 123, "name": "تازه سازی", "action": "Press"}
    {"id": 3, "do": "listen", "events": ["object:property-change:accessible-name"]}
"""

import json
import os
import sys

import pyatspi
from gi.repository import GLib


def write(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def actions_of(accessible):
    try:
        action = accessible.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def describe(accessible):
    """An object and everything below it, as a screen reader reads them now: pyatspi's cache
    of each object is dropped first, so that what the program said before does not stand in
    for what it says now."""
    accessible.clearCache()
    try:
        box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        extents = [box.x, box.y, box.width, box.height]
    except NotImplementedError:
        extents = None
    return {
        "role": accessible.getRoleName(),
        "name": accessible.name,
        "description": accessible.description,
        "states": sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates()),
        "extents": extents,
        "actions": actions_of(accessible),
        "children": [describe(child) for child in accessible if child is not None],
    }


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def find(accessible, name):
    if accessible.name == name and accessible.getRoleName() != "application":
        return accessible
    for child in accessible:
        found = find(child, name) if child is not None else None
        if found is not None:
            return found
    return None


def press(request):
    app = application(request["pid"])
    target = find(app, request["name"]) if app is not None else None
    if target is None:
        return {"error": "no object named %r" % request["name"]}
    names = actions_of(target)
    if request["action"] not in names:
        return {"error": "%r has the actions %r" % (request["name"], names)}
    done = target.queryAction().doAction(names.index(request["action"]))
    return {"done": bool(done)}


def name_of(accessible):
    try:
        return accessible.name
    except Exception:  # gone meanwhile
        return None


def on_event(event):
    child = event.any_data if isinstance(event.any_data, pyatspi.Accessible) else None
    write({"type": str(event.type), "source": name_of(event.source),
           "role": event.source.getRoleName() if event.source is not None else None,
           "detail1": event.detail1,
           "child": name_of(child) if child is not None else None})


def handle(request):
    do = request.get("do")
    if do == "tree":
        app = application(request["pid"])
        return {"tree": describe(app) if app is not None else None}
    if do == "press":
        return press(request)
    if do == "listen":
        pyatspi.Registry.registerEventListener(on_event, *request["events"])
        return {"listening": request["events"]}
    return {"error": "unknown request %r" % do}


pending = b""


def on_input(fd, condition):
    global pending
    data = os.read(fd, 65536)
    if not data:
        pyatspi.Registry.stop()
        return False
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        request = json.loads(line)
        try:
            reply = handle(request)
        except Exception as error:  # the test reads it as a failure of its request
            reply = {"error": "%s: %s" % (type(error).__name__, error)}
        reply["id"] = request.get("id")
        write(reply)
    return True


GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
write({"ready": True})
pyatspi.Registry.start(gil=False)
