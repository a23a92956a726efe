"""The shell's folders include each other in one direction only: the core
under the folders that build on it, the wiring (app/) above them all."""
import os
import re
import unittest

SHELL = os.path.join(os.environ["QV_SOURCE_DIR"], "src", "shell")
INCLUDE = re.compile(r'^\s*#\s*include\s+"shell/([a-z_]+)/', re.M)


def folder_graph():
    graph = {}
    for root, _, files in os.walk(SHELL):
        folder = os.path.relpath(root, SHELL).split(os.sep)[0]
        if folder == ".":
            continue
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(root, name), encoding="utf-8") as f:
                for used in INCLUDE.findall(f.read()):
                    if used != folder:
                        graph.setdefault(folder, {}).setdefault(used, []).append(name)
    return graph


def cycle(graph):
    """One cycle of folders, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in graph.get(node, {}):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt] if nxt in path else [node, nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


class Layering(unittest.TestCase):
    def test_no_folder_depends_on_itself_through_others(self):
        self.assertIsNone(cycle(folder_graph()))

    def test_the_core_includes_only_the_facilities_below_it(self):
        used = folder_graph().get("core", {})
        self.assertLessEqual(set(used), {"base", "url", "acl"}, used)

    def test_only_the_entry_includes_the_wiring(self):
        graph = folder_graph()
        users = {folder: files for folder, deps in graph.items() for used, files in deps.items() if used == "app"}
        self.assertEqual(users, {})


if __name__ == "__main__":
    unittest.main()
