"""A desktop user's session in the guest, without the desktop: a user of
its own (never root, whom file modes do not stop), a session bus, and GNOME's
settings in dconf on that bus, set the way GNOME's settings panel sets them."""

import grp
import os
import pwd
import subprocess
from pathlib import Path

UID = 1000


def known_account(uid, home):
    """The user in the password and group databases. dbus-daemon will not
    start for a user it cannot look up, and a minimal root has no user of
    that number; the shared root is read-only, so the entries go into copies
    bound over /etc/passwd and /etc/group."""
    for name, known, entry in (("passwd", pwd.getpwuid, f"vorn-seat:x:{uid}:{uid}::{home}:/bin/sh"),
                               ("group", grp.getgrgid, f"vorn-seat:x:{uid}:")):
        try:
            known(uid)
            continue
        except KeyError:
            pass
        copy = Path(f"/run/vorn-seat-{name}")
        copy.write_text(Path(f"/etc/{name}").read_text() + entry + "\n")
        subprocess.run(["mount", "--bind", str(copy), f"/etc/{name}"], check=True)


class UserSession:
    def __init__(self, uid=UID, desktop="GNOME"):
        self.uid = uid
        home = Path(f"/tmp/home-{uid}")
        runtime = Path(f"/run/user/{uid}")
        known_account(uid, home)
        for folder, mode in ((home, 0o755), (runtime, 0o700)):
            folder.mkdir(parents=True, exist_ok=True)
            os.chown(folder, uid, uid)
            folder.chmod(mode)
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
                    "XDG_RUNTIME_DIR": str(runtime), "XDG_CURRENT_DESKTOP": desktop,
                    "XDG_SESSION_TYPE": "wayland"}
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True, env=self.env, **self.as_user())
        address = self.bus.stdout.readline().strip()
        if not address:
            # Without it every program would go on quietly without a bus:
            # settings read from dconf's file, their changes never heard.
            raise RuntimeError(f"the session bus did not start (status {self.bus.wait()})")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def as_user(self):
        """Popen arguments that run a program as this session's user."""
        return dict(user=self.uid, group=self.uid, extra_groups=[])

    def spawn(self, args, **kwargs):
        return subprocess.Popen(args, env=self.env, **self.as_user(), **kwargs)

    def gsettings(self, schema, key, value):
        """`gsettings set` as the user: dconf's service writes it, and every
        program of the session holding those settings hears of it."""
        subprocess.run(["gsettings", "set", schema, key, value], env=self.env, check=True,
                       **self.as_user())

    def close(self):
        self.bus.terminate()
        self.bus.wait()
