#!/usr/bin/python3
"""Prints what a screen reader sees of the application's windows, as JSON:
[{"title": ..., "uri": ..., "text": [...lines of page text...], "headings": [...]}].
--buttons: the window buttons with their window's title and screen extents;
--controls: buttons, cells, rows, labels and entries of every window (dialogs
and pages alike) with their window's title and screen extents.
Reads the accessibility tree over AT-SPI, so tests look at the page as a person would."""
import json
import sys

import pyatspi


BUTTONS = []
CONTROLS = []
# Roles that --controls lists: what a person clicks or reads in a dialog or a page.
CONTROL_ROLES = ("push button", "toggle button", "table cell", "list item", "label", "text", "entry")


def extents(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return {"x": e.x, "y": e.y, "width": e.width, "height": e.height}


def walk_controls(acc, window, depth=0):
    """Every control of one toplevel with its role, name and screen extents."""
    if depth > 80:
        return
    try:
        role = acc.getRoleName()
        if role in CONTROL_ROLES:
            item = {"window": window, "role": role, "name": acc.name or ""}
            try:
                item.update(extents(acc))
            except Exception:
                pass
            if role in ("text", "entry", "label", "table cell"):
                try:
                    t = acc.queryText()
                    item["text"] = t.getText(0, t.characterCount).replace("\ufffc", "")
                except Exception:
                    pass
            try:
                states = acc.getState()
                item["showing"] = states.contains(pyatspi.STATE_SHOWING)
                item["sensitive"] = states.contains(pyatspi.STATE_SENSITIVE)
            except Exception:
                pass
            CONTROLS.append(item)
        for i in range(acc.childCount):
            walk_controls(acc.getChildAtIndex(i), window, depth + 1)
    except Exception:
        pass


def walk(acc, out, depth=0, window=""):
    if depth > 60:
        return
    try:
        role = acc.getRoleName()
    except Exception:
        return
    if depth == 1:
        window = acc.name or ""
    if role == "push button" and acc.name in ("Close", "Minimize", "Maximize"):
        try:
            BUTTONS.append(dict({"name": acc.name, "window": window}, **extents(acc)))
        except Exception:
            pass
    if role == "document web":
        doc = {"title": "", "uri": "", "text": [], "headings": [], "links": []}
        try:
            for a in acc.queryDocument().getAttributes():
                k, _, v = a.partition(":")
                if k == "URI":
                    doc["uri"] = v
                elif k == "Title":
                    doc["title"] = v
        except Exception:
            pass
        collect(acc, doc, 0)
        out.append(doc)
        return
    for i in range(acc.childCount):
        try:
            walk(acc.getChildAtIndex(i), out, depth + 1, window)
        except Exception:
            pass


def collect(acc, doc, depth):
    if depth > 80:
        return
    try:
        role = acc.getRoleName()
        if acc.childCount == 0 or role in ("heading", "paragraph", "section", "list item", "label", "push button"):
            try:
                t = acc.queryText()
                txt = t.getText(0, t.characterCount).replace("\ufffc", "")
                if txt.strip():
                    if role == "heading":
                        doc["headings"].append(txt)
                    doc["text"].append(txt)
            except Exception:
                pass
        for i in range(acc.childCount):
            collect(acc.getChildAtIndex(i), doc, depth + 1)
    except Exception:
        pass


def main():
    names = [a for a in sys.argv[1:] if not a.startswith("--")]
    app_name = names[0] if names else "quorvale"
    desk = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desk.childCount):
        try:
            app = desk.getChildAtIndex(i)
            if app is None or app.name != app_name:
                continue
            if "--controls" in sys.argv:
                for j in range(app.childCount):
                    top = app.getChildAtIndex(j)
                    walk_controls(top, top.name or "")
            else:
                walk(app, out)
        except Exception:
            pass
    if "--controls" in sys.argv:
        print(json.dumps(CONTROLS))
    elif "--buttons" in sys.argv:
        print(json.dumps(BUTTONS))
    else:
        print(json.dumps(out))


if __name__ == "__main__":
    main()
