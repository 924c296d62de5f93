#!/usr/bin/python3
"""The package as a user gets it: installed with apt into a fresh root of the
Debian release that made it (mmdebstrap --variant=minbase), started there
under Xvfb, removed again, its maintainer scripts applying the udev rule.

    debian_root_test.py --deb FILE --version V --cache DIR --work DIR [unittest args]

The minimal root is built once and kept as a tarball in the cache folder,
with the packages apt downloads; each run unpacks a fresh copy into the
work folder and deletes it afterwards (the logs stay). Needs root (chroot,
mounts, namespaces) and Debian's mirror; exits with 77 (skipped) when not
root or where no namespace may be made. Everything runs in a private mount
namespace, so the mounts inside the root go away with the test, and the
helper runs in a private network namespace, so it owns port 47821 whatever
runs on this machine.
"""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from local import debian_release, loopback_up, mmdebstrap_aptopts, stop, wait_for  # noqa: E402

SUITE = debian_release()
BASE_MAX_AGE_DAYS = 30  # older minimal roots are built again
FIRST_PORT = 47821
USER_ID = 1000
HOME = "/home/vorn"
RUNTIME = f"/run/user/{USER_ID}"
DISPLAY = ":5"
ISOLATED = "VORN_PACKAGE_ISOLATED"
# Packages that would mean a developer's toolchain came in.
TOOLCHAIN = re.compile(r"^(gcc|g\+\+|cpp|clang|llvm|binutils|make|cmake|libc6-dev)(-[0-9.]+)?$")

ARGS = None


def run(*args, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(args, **kwargs)


class Root:
    """The unpacked Debian root and commands run inside it."""

    def __init__(self, path):
        self.path = Path(path)

    def __truediv__(self, inner):
        return self.path / inner.lstrip("/")

    def run(self, *args, check=True, env=None, user=False):
        spec = [f"--userspec={USER_ID}:{USER_ID}"] if user else []
        base = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
                "DEBIAN_FRONTEND": "noninteractive"}
        done = subprocess.run(["chroot", *spec, str(self.path), "env", "-i",
                               *(f"{k}={v}" for k, v in {**base, **(env or {})}.items()), *args],
                              capture_output=True, text=True, timeout=1800)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed in the root:\n{done.stdout}{done.stderr}")
        return done.stdout

    def installed(self):
        out = self.run("dpkg-query", "-W", "-f", "${Package}\t${db:Status-Abbrev}\n")
        return {line.split("\t")[0] for line in out.splitlines() if line.split("\t")[1].startswith("ii")}


def minimal_root_tarball():
    """The cached minbase root, built when missing or old."""
    cache = Path(ARGS.cache)
    cache.mkdir(parents=True, exist_ok=True)
    tarball = cache / f"{SUITE}-minbase.tar"
    if tarball.exists() and time.time() - tarball.stat().st_mtime < BASE_MAX_AGE_DAYS * 86400:
        return tarball
    partial = cache / f"{SUITE}-minbase.partial.tar"
    # With no mirror given, mmdebstrap takes Debian's, with its updates and
    # security suites.
    done = run("mmdebstrap", "--variant=minbase", "--quiet", *mmdebstrap_aptopts(SUITE),
               SUITE, str(partial),
               check=False, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise AssertionError(f"mmdebstrap could not build a {SUITE} root (is Debian's mirror "
                             f"reachable?):\n{done.stderr[-3000:]}")
    partial.rename(tarball)
    return tarball


def unpack_root():
    work = Path(ARGS.work)
    path = work / "root"
    if path.exists():
        run("rm", "-rf", "--one-file-system", str(path))
    path.mkdir(parents=True)
    run("tar", "--numeric-owner", "-xpf", str(minimal_root_tarball()), "-C", str(path))
    root = Root(path)
    run("mount", "-t", "proc", "proc", str(root / "proc"))
    run("mount", "-t", "tmpfs", "tmpfs", str(root / "dev/shm"))
    # Downloaded packages are kept beside the root tarball for the next run.
    archives = Path(ARGS.cache) / "archives"
    (archives / "partial").mkdir(parents=True, exist_ok=True)
    run("mount", "--bind", str(archives), str(root / "var/cache/apt/archives"))
    shutil.copy("/etc/resolv.conf", root / "etc/resolv.conf")
    return root


def handshake(port):
    """Opens a WebSocket on 127.0.0.1:port as a page from 127.0.0.1 would and
    returns the first message the helper sends."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8000\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise AssertionError(f"connection closed during the handshake: {data!r}")
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"handshake refused: {head!r}")

        def take(n):
            nonlocal data
            while len(data) < n:
                chunk = s.recv(65536)
                if not chunk:
                    raise AssertionError("connection closed before the first message")
                data += chunk
            piece, data = data[:n], data[n:]
            return piece

        first, length = take(2)
        if first != 0x81:
            raise AssertionError(f"first frame is not one final text frame: {first:#x}")
        if length == 126:
            length = int.from_bytes(take(2), "big")
        elif length == 127:
            length = int.from_bytes(take(8), "big")
        return json.loads(take(length))


def as_helper_user(function, *args):
    """function(*args) in a child running as the helper's user; its result
    (JSON) comes back through a pipe, an exception as an AssertionError."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            os.setgroups([])
            os.setgid(USER_ID)
            os.setuid(USER_ID)
            result = {"value": function(*args)}
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            result = {"error": repr(e)}
        os.write(write_end, json.dumps(result).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        result = json.loads(f.read() or b'{"error": "the child wrote nothing"}')
    os.waitpid(pid, 0)
    if "error" in result:
        raise AssertionError(result["error"])
    return result["value"]


def probe(root_path):
    """Runs inside a new network namespace: Xvfb and the installed helper in
    the root as an ordinary user, the handshake from outside the root.
    Prints what it saw as JSON."""
    loopback_up()
    root = Root(root_path)
    env = {"HOME": HOME, "XDG_RUNTIME_DIR": RUNTIME, "DISPLAY": DISPLAY,
           "DBUS_SESSION_BUS_ADDRESS": "disabled:", "LANG": "C.UTF-8"}
    logs = Path(ARGS.work)

    def start(args, log):
        return subprocess.Popen(["chroot", f"--userspec={USER_ID}:{USER_ID}", str(root.path), "env", "-i",
                                 *(f"{k}={v}" for k, v in env.items()), *args],
                                stdout=subprocess.DEVNULL, stderr=open(logs / log, "w"))

    xvfb = start(["Xvfb", DISPLAY, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                 "xvfb.log")
    helper = None
    try:
        wait_for(lambda: (root / f"tmp/.X11-unix/X{DISPLAY[1:]}").exists() or xvfb.poll() is not None,
                 "Xvfb", timeout=30)
        if xvfb.poll() is not None:
            raise AssertionError(f"Xvfb ended: {(logs / 'xvfb.log').read_text()}")
        started = time.monotonic()
        helper = start(["/usr/bin/vorn-helper"], "helper.log")

        def listening():
            if helper.poll() is not None:
                raise AssertionError(f"the helper ended with {helper.returncode}: "
                                     f"{(logs / 'helper.log').read_text()}")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", FIRST_PORT)) == 0

        wait_for(listening, f"the helper to listen on {FIRST_PORT}", timeout=30, interval=0.002)
        to_listening = time.monotonic() - started
        # The helper serves only its own user's programs.
        hello = as_helper_user(handshake, FIRST_PORT)
        autostart = root / f"{HOME}/.config/autostart/vorn-helper.desktop"
        wait_for(autostart.exists, "the autostart entry", timeout=10)
        time.sleep(1)  # settled: the first-launch menu is up
        rss = next(int(line.split()[1]) for line in open(f"/proc/{helper.pid}/status")
                   if line.startswith("VmRSS:"))
        print(json.dumps({
            "hello": hello,
            "to_listening_ms": round(to_listening * 1000),
            "rss_kib": rss,
            "autostart": autostart.read_text(),
            "settings": (root / f"{HOME}/.config/vorn-helper/vorn-helper.conf").read_text(),
            "running": helper.poll() is None,
        }))
    finally:
        if helper:
            stop(helper)
        stop(xvfb)


class DebianRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = unpack_root()
        root = cls.root
        deb = Path(ARGS.deb)
        shutil.copy(deb, root / "tmp" / deb.name)
        root.run("apt-get", "update", "-qq")
        before = root.installed()
        # Without recommended packages: Depends alone has to be enough.
        root.run("apt-get", "install", "-y", "-qq", "--no-install-recommends", f"./tmp/{deb.name}")
        cls.added = root.installed() - before
        cls.files = [p for p in root.run("dpkg-query", "-L", "vorn-helper").splitlines()
                     if p.startswith("/") and os.path.normpath(p) != "/"]
        # Every library the executable and Qt's X11 plugin load, before the
        # test's own packages could bring any in.
        cls.libraries = root.run("sh", "-c", "ldd /usr/bin/vorn-helper "
                                 "/usr/lib/*/qt6/plugins/platforms/libqxcb.so")
        # Only now the test's own tools and a user to run the helper.
        root.run("apt-get", "install", "-y", "-qq", "--no-install-recommends", "xvfb", "xauth")
        root.run("useradd", "--create-home", "--uid", str(USER_ID), "--home-dir", HOME, "vorn")
        (root / RUNTIME).mkdir(mode=0o700, parents=True)
        os.chown(root / RUNTIME, USER_ID, USER_ID)

    @classmethod
    def tearDownClass(cls):
        for mount in ("var/cache/apt/archives", "dev/shm", "proc"):
            run("umount", str(cls.root / mount), check=False)
        # Some 600 MB; the logs stay beside it.
        run("rm", "-rf", "--one-file-system", str(cls.root.path), check=False)

    def test_1_only_runtime_packages_come_in(self):
        self.assertIn("vorn-helper", self.added)
        self.assertNotIn("not found", self.libraries)
        print(f"packages the helper brought in: {len(self.added) - 1}", file=sys.stderr)
        self.assertEqual([p for p in self.added if p.endswith("-dev") or TOOLCHAIN.match(p)], [])
        for compiler in ("cc", "c++", "gcc", "g++", "clang", "ld"):
            self.assertFalse((self.root / "usr/bin" / compiler).exists(), compiler)

    def test_2_first_launch_registers_and_answers(self):
        done = run("unshare", "--net", sys.executable, __file__, "--probe", str(self.root.path),
                   *sys.argv[1:], check=False, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        seen = json.loads(done.stdout)
        hello = seen["hello"]
        self.assertEqual((hello["type"], hello["protocol"], hello["version"]),
                         ("hello", 1, ARGS.version))
        self.assertEqual([(d["width"], d["height"], d["main"]) for d in hello["displays"]],
                         [(1280, 800, True)])
        # The installed copy registers itself to open at login.
        self.assertIn('Exec="/usr/bin/vorn-helper"', seen["autostart"].splitlines())
        self.assertIn("launchedBefore=true", seen["settings"].splitlines())
        self.assertTrue(seen["running"])
        print(f"installed copy: listening {seen['to_listening_ms']} ms after start, "
              f"resident memory {seen['rss_kib'] / 1024:.1f} MiB", file=sys.stderr)

    def test_3_udev_rule_applied_on_install_and_remove(self):
        # Installed above with no udev daemon, as in a container: the scripts
        # left udev alone and succeeded. Now a stand-in udevadm logs its
        # calls, and a socket where the daemon listens says udev runs.
        calls = self.root / "tmp/udevadm.log"
        # Where apt's PATH for the scripts finds it; a minimal root has none.
        udevadm = self.root / "usr/sbin/udevadm"
        self.assertFalse(udevadm.exists() or (self.root / "usr/bin/udevadm").exists())
        udevadm.write_text('#!/bin/sh\necho "udevadm $*" | tee -a /tmp/udevadm.log\n')
        udevadm.chmod(0o755)
        control = self.root / "run/udev/control"
        control.parent.mkdir(parents=True, exist_ok=True)
        os.mknod(control, 0o600 | stat.S_IFSOCK)
        self.addCleanup(control.unlink)
        self.addCleanup(udevadm.unlink)
        applied = ["udevadm control --reload-rules",
                   "udevadm trigger --subsystem-match=input --action=change"]
        for action, command in (("install", ["apt-get", "install", "-y", "--reinstall",
                                             f"./tmp/{Path(ARGS.deb).name}"]),
                                ("remove", ["apt-get", "remove", "-y", "vorn-helper"])):
            with self.subTest(action):
                log = self.root.run(*command)
                print(f"apt-get {action}:\n{log}", file=sys.stderr)
                self.assertEqual(calls.read_text().splitlines(), applied, log)
                self.assertIn("\n".join(applied), log)
                calls.unlink()

    def test_4_remove_leaves_no_file(self):
        self.root.run("apt-get", "remove", "-y", "-qq", "vorn-helper")  # done unless 3 failed
        status = self.root.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "vorn-helper",
                               check=False)
        self.assertNotRegex(status, "^[ir]i")
        left = []
        for path in self.files:
            if not os.path.lexists(self.root / path):
                continue
            owner = self.root.run("dpkg-query", "-S", path, check=False)
            if not owner.strip():
                left.append(path)  # a file, or a folder no other package owns
        self.assertEqual(left, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb")
    parser.add_argument("--version")
    parser.add_argument("--cache")
    parser.add_argument("--work")
    parser.add_argument("--probe")
    ARGS, rest = parser.parse_known_args()
    if ARGS.probe:
        probe(ARGS.probe)
        return
    if os.geteuid() != 0:
        print("skipped: installing into a Debian root needs root", file=sys.stderr)
        sys.exit(77)
    if not os.environ.get(ISOLATED):
        if run("unshare", "--mount", "--net", "true", check=False).returncode != 0:
            print("skipped: this machine allows no mount or network namespace", file=sys.stderr)
            sys.exit(77)
        os.environ[ISOLATED] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private",
                              sys.executable, *sys.argv])
    Path(ARGS.work).mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
