#!/usr/bin/python3
"""What the .deb holds and what Debian's checkers say of it: lintian, the
AppStream and desktop entry validators, man's own warnings, and versions
that agree everywhere.

    package_lint_test.py --deb FILE --version V --source DIR [unittest args]
"""

import argparse
import gzip
import json
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from local import debian_release  # noqa: E402

ARGS = None
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
# Qt's core library as the release names it: from Debian 13 on, libraries
# with a 64-bit time_t carry t64.
QT_CORE = {"bookworm": "libqt6core6"}.get(debian_release(), "libqt6core6t64")


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=300)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.TemporaryDirectory(prefix="vorn-deb-")
        cls.root = Path(cls.tree.name)
        subprocess.run(["dpkg-deb", "-x", ARGS.deb, cls.tree.name], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tree.cleanup()

    def field(self, name):
        return run("dpkg-deb", "-f", ARGS.deb, name).stdout.strip()

    def test_holds_what_a_desktop_needs(self):
        extension = json.loads(Path(ARGS.source, "data/gnome-shell/metadata.json").read_text())
        expected = ["usr/bin/vorn-helper",
                    "usr/share/applications/vorn-helper.desktop",
                    "usr/share/icons/hicolor/scalable/apps/vorn-helper.svg",
                    *(f"usr/share/icons/hicolor/{n}x{n}/apps/vorn-helper.png" for n in ICON_SIZES),
                    "usr/share/man/man1/vorn-helper.1.gz",
                    "usr/share/metainfo/example.vorn.Helper.metainfo.xml",
                    "usr/share/doc/vorn-helper/copyright",
                    "usr/share/doc/vorn-helper/changelog.gz",
                    # the script KWin runs for the helper on KDE Plasma
                    "usr/share/vorn-helper/vorn-helper-pointer.js",
                    # GNOME Shell's extension of the helper's (GNOME 45 and
                    # later), in the folder the shell looks for by its uuid
                    *(f"usr/share/gnome-shell/extensions/{extension['uuid']}/{name}"
                      for name in ("metadata.json", "extension.js")),
                    # the pointer device rules, once the source has them
                    *(f"usr/lib/udev/rules.d/{p.name}" for p in Path(ARGS.source, "data").glob("*.rules"))]
        self.assertEqual([p for p in expected if not (self.root / p).is_file()], [])
        # KWin 6's plugin for clicks, built for the release's KWin, in Qt's
        # plugin folder where KWin looks; Debian 12's KWin 5 takes none.
        plugins = list(self.root.glob("usr/lib/*/qt6/plugins/kwin/plugins/vorn-helper-clicks.so"))
        self.assertEqual(len(plugins), 0 if debian_release() == "bookworm" else 1, plugins)
        for size in ICON_SIZES:
            png = (self.root / f"usr/share/icons/hicolor/{size}x{size}/apps/vorn-helper.png").read_bytes()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual((int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")),
                             (size, size))
        copyright = (self.root / "usr/share/doc/vorn-helper/copyright").read_text()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "vorn-helper")
        self.assertEqual(self.field("Section"), "utils")
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        # Computed from the executable's libraries.
        self.assertIn(QT_CORE, depends)
        self.assertIn("libx11-6", depends)
        self.assertEqual([d for d in depends if d.endswith("-dev")], [])
        # The KWin plugin takes KWin from the process that loads it: a
        # GNOME desktop installs the helper without KWin.
        self.assertEqual([d for d in depends if "kwin" in d], [])

    def test_versions_agree(self):
        with gzip.open(self.root / "usr/share/doc/vorn-helper/changelog.gz", "rt") as f:
            changelog = re.match(r"vorn-helper \(([^)]+)\)", f.readline()).group(1)
        metainfo = ElementTree.parse(self.root / "usr/share/metainfo/example.vorn.Helper.metainfo.xml")
        release = metainfo.find("releases/release").get("version")
        with gzip.open(self.root / "usr/share/man/man1/vorn-helper.1.gz", "rt") as f:
            manual = f.readline()
        self.assertEqual((self.field("Version"), changelog, release), (ARGS.version,) * 3)
        self.assertIn(f'"vorn-helper {ARGS.version}"', manual)

    def test_lintian_reports_no_error(self):
        done = run("lintian", "--fail-on", "error", "--pedantic", "--info", ARGS.deb)
        print(done.stdout, file=sys.stderr)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_validators_accept_the_metadata(self):
        metainfo = self.root / "usr/share/metainfo/example.vorn.Helper.metainfo.xml"
        desktop = self.root / "usr/share/applications/vorn-helper.desktop"
        manual = self.root / "usr/share/man/man1/vorn-helper.1.gz"
        for name, done in (
                ("appstreamcli", run("appstreamcli", "validate", "--no-net", str(metainfo))),
                ("desktop-file-validate", run("desktop-file-validate", str(desktop)))):
            with self.subTest(name):
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # man reports troff's complaints on standard error.
        done = run("man", "--warnings", "-l", str(manual))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for option in ("--events", "--quit", "--help", "--version"):
            self.assertIn(option, done.stdout.replace("\u2010", "-"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
