#!/usr/bin/python3
"""Prints what a screen reader sees of the application's windows, as JSON:
[{"title": ..., "uri": ..., "text": [...lines of page text...], "headings": [...]}].
Reads the accessibility tree over AT-SPI, so tests look at the page as a person would."""
import json
import sys

import pyatspi


BUTTONS = []


def walk(acc, out, depth=0):
    if depth > 60:
        return
    try:
        role = acc.getRoleName()
    except Exception:
        return
    if role == "push button" and acc.name in ("Close", "Minimize", "Maximize"):
        try:
            e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            BUTTONS.append({"name": acc.name, "x": e.x, "y": e.y, "width": e.width, "height": e.height})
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
            walk(acc.getChildAtIndex(i), out, depth + 1)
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
            walk(app, out)
        except Exception:
            pass
    if "--buttons" in sys.argv:
        print(json.dumps(BUTTONS))
    else:
        print(json.dumps(out))


if __name__ == "__main__":
    main()
