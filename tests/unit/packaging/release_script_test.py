"""scripts/release as a newcomer runs it: the public key as a file's path or
as the setting's text, keys that are wrong and versions the application would
not read refused before anything is built or written."""
import base64
import os
import subprocess
import tempfile
import unittest

SOURCE = os.environ["QV_SOURCE_DIR"]


def run(*args, cwd=None):
    return subprocess.run(["bash", os.path.join(SOURCE, "scripts/release"), *args], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


class Release(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-release-test-")
        d = self.tmp.name
        for name in ("a", "b"):
            subprocess.run(["minisign", "-G", "-W", "-p", f"{d}/{name}.pub", "-s", f"{d}/{name}.sec"],
                           stdin=subprocess.DEVNULL, capture_output=True, check=True)
        # A stand-in build: an executable, its resources and the extension.
        os.makedirs(f"{d}/build/resources/web")
        os.makedirs(f"{d}/build/web-extensions")
        with open(f"{d}/build/quorvale", "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(f"{d}/build/quorvale", 0o755)
        with open(f"{d}/build/resources/web/server.js", "w") as f:
            f.write("// server\n")
        with open(f"{d}/build/web-extensions/qvbridge.so", "wb") as f:
            f.write(b"\0")

    def tearDown(self):
        self.tmp.cleanup()

    def release(self, key, pubkey, out, version="0.1.300"):
        d = self.tmp.name
        return run("--key", f"{d}/{key}.sec", "--out", out, "--exe", f"{d}/build/quorvale",
                   "--version", version, "--pubkey", pubkey)

    def test_the_public_key_as_a_path_or_as_the_setting(self):
        d = self.tmp.name
        with open(f"{d}/a.pub", "rb") as f:
            setting = base64.b64encode(f.read()).decode()
        for name, pubkey in (("path", f"{d}/a.pub"), ("setting", setting)):
            with self.subTest(name):
                out = f"{d}/site-{name}"
                r = self.release("a", pubkey, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(os.listdir(f"{out}/desktop-latest")),
                                 ["Quorvale_0.1.300_x86_64.app.tar.gz", "Quorvale_0.1.300_x86_64.app.tar.gz.minisig",
                                  "latest.json"])

    def test_wrong_keys_are_refused_and_nothing_is_left(self):
        d = self.tmp.name
        cases = (
            ("not a key", "a", "no-such-file.pub", "release: the public key is neither a key file nor Base64 of one\n"),
            ("a file that is no key", "a", f"{d}/build/resources/web/server.js",
             "release: the public key file must have two lines, a comment and the key, found 1\n"),
            ("another key's", "a", f"{d}/b.pub",
             "release: the secret key does not belong to the public key (wrong --key or --pubkey?)\n"),
        )
        for name, key, pubkey, text in cases:
            with self.subTest(name):
                out = f"{d}/site-{name.replace(' ', '-')}"
                r = self.release(key, pubkey, out)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, text)
                self.assertFalse(os.path.exists(out), os.listdir(out) if os.path.exists(out) else None)


    def test_only_versions_the_application_reads(self):
        # The signature names the version ("Quorvale <version>") and the
        # application installs a release only when that is exactly the version
        # the feed offers: a second form of a version must never be signed.
        d = self.tmp.name
        refused = ("0.1.100-", "0.01.298", "00.1.298", "0.1.0298", "0.1.298+", "0.1.298-01", "0.1.298-a..b",
                   "0.1.298+a+b", "0.1.298-+x", "v0.1.298", "0.1", "0.1.298 ", "0.1.298-a_b",
                   "18446744073709551616.0.0")
        for i, version in enumerate(refused):
            with self.subTest(version):
                out = f"{d}/site-refused-{i}"
                r = self.release("a", f"{d}/a.pub", out, version)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"release: bad version {version}\n")
                self.assertFalse(os.path.exists(out))
        accepted = ("0.1.298-0a", "1.0.0-rc.1.x-y+build.007", "0.1.298--", "18446744073709551615.0.0")
        for i, version in enumerate(accepted):
            with self.subTest(version):
                out = f"{d}/site-accepted-{i}"
                r = self.release("a", f"{d}/a.pub", out, version)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(f"{out}/desktop-latest/Quorvale_{version}_x86_64.app.tar.gz.minisig") as f:
                    self.assertEqual(f.read().split("\n")[2], f"trusted comment: Quorvale {version}")


if __name__ == "__main__":
    unittest.main()
