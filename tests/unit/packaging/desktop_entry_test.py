"""The desktop entry of scripts/desktop-entry, read back by GLib: the bundle's
executable, wherever the user's data folder is, gets the link as its one
argument when the entry is launched."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

ROOT = os.environ.get("QV_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
SCRIPT = os.path.join(ROOT, "scripts", "desktop-entry")
CONFIG = os.path.join(ROOT, "config", "quorvale.json")
LINK = "quorvale://auth/callback?code=a%20b&x=$HOME"


def generate(executable):
    return subprocess.run(["python3", SCRIPT, "entry", "--config", CONFIG, "--exec", executable],
                          capture_output=True, text=True)


class DesktopEntry(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-entry-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_entry_declares_the_application_and_its_scheme(self):
        r = generate("/opt/q/Quorvale.app/Contents/MacOS/quorvale")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        for want in ["Type=Application", "Name=Quorvale", "Exec=/opt/q/Quorvale.app/Contents/MacOS/quorvale %u",
                     "Icon=quorvale", "MimeType=x-scheme-handler/quorvale;"]:
            self.assertIn(want, lines)
        if shutil.which("desktop-file-validate"):
            path = os.path.join(self.tmp, "quorvale.desktop")
            with open(path, "w") as f:
                f.write(r.stdout)
            v = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
            self.assertEqual(v.returncode, 0, v.stdout + v.stderr)

    def test_awkward_install_folders_still_launch_the_bundle_with_the_link(self):
        gio = shutil.which("gio")
        if not gio:
            self.skipTest("gio is not installed")
        folders = ["plain", "with space", 'quo"te', "dol$lar", "back\\slash", "tick`s", "semi;colon'apos",
                   "=equals", "caf\u00e9"]
        for name in folders:
            with self.subTest(folder=name):
                app = os.path.join(self.tmp, name, "Quorvale.app", "Contents", "MacOS")
                os.makedirs(app)
                exe = os.path.join(app, "quorvale")
                out = os.path.join(self.tmp, "argv-%d" % folders.index(name))
                with open(exe, "w") as f:
                    f.write('#!/bin/sh\nprintf "%%s\\0" "$@" > "%s.part" && mv "%s.part" "%s"\n' % (out, out, out))
                os.chmod(exe, 0o755)
                r = generate(exe)
                self.assertEqual(r.returncode, 0, r.stderr)
                entry = os.path.join(self.tmp, "entry-%d.desktop" % folders.index(name))
                with open(entry, "w", encoding="utf-8") as f:
                    f.write(r.stdout)
                env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="disabled:", HOME=self.tmp)
                subprocess.run([gio, "launch", entry, LINK], env=env, timeout=30, capture_output=True)
                deadline = time.time() + 15
                while not os.path.exists(out) and time.time() < deadline:
                    time.sleep(0.05)
                with open(out, "rb") as f:
                    self.assertEqual(f.read().split(b"\0")[:-1], [LINK.encode()])

    def test_refuses_what_the_entry_cannot_carry(self):
        for exe in ["relative/quorvale", "/tmp/new\nline/quorvale", "/tmp/tab\there/quorvale", "/tmp/per%cent/quorvale"]:
            with self.subTest(exe=exe):
                r = generate(exe)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
