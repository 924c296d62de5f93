#!/usr/bin/python3
"""The tray icon as a StatusNotifierItem on a private session bus, with a
watcher and host of the test's own (fake_tray.py): the item, its tooltip and
icon through the four states, the menu through DBusMenu and its actions; a
host that comes after the helper; no tray at all, where one notification says
how to stop the helper; and the command line's --help, --version and --quit."""

import os
import subprocess
import sys
import time

import harness
from harness import Desktop, Helper, Page, async_test, free_ports, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from session_bus import FakeTray, SessionBus, TrayItem as Item  # noqa: E402


WAITING = "Vorn Helper — Waiting for Vorn"
CONNECTED = "Vorn Helper — Connected to Vorn"
RECORDING = "Vorn Helper — Recording your clicks"
FAILED = "Vorn Helper — Can’t start"


def alphas(pixmap):
    return pixmap[2][0::4]


def left_band(pixmap):
    """How many pixels of the icon's left fifth are drawn at all."""
    w, h, data = pixmap
    return sum(1 for y in range(h) for x in range(w // 5) if data[4 * (y * w + x)] > 100)


def save_png(pixmap, path):
    """The item's icon as a PNG artifact, to look at."""
    w, h, data = pixmap
    argb = bytearray(data)
    rgba = bytearray()
    for i in range(0, len(argb), 4):
        rgba += argb[i + 1:i + 4] + argb[i:i + 1]
    subprocess.run(["convert", "-size", f"{w}x{h}", "-depth", "8", "rgba:-", path],
                   input=bytes(rgba), check=True, timeout=30)
    print(f"icon: {path}", file=sys.stderr)


def bus_env(bus, **more):
    return {"DBUS_SESSION_BUS_ADDRESS": bus.address, **more}


class StatusNotifierItemTest(harness.unittest.TestCase):
    @async_test
    async def test_item_states_menu_and_actions(self):
        with Desktop(tray=False) as desktop, SessionBus(desktop.root) as bus, \
                FakeTray(bus) as tray:
            tray.wait("ready")
            path, opened_log = harness.url_opener_stub(desktop.root)
            autostart = harness.autostart_path(desktop.env)
            client = bus.connect()
            with Helper(desktop, env=bus_env(bus, PATH=path)) as helper:
                registered = tray.wait("item")
                item = Item(client, registered["service"])
                helper.wait_listening()

                def state(tooltip):
                    wait_for(lambda: item.tooltip() == tooltip, repr(tooltip))
                    return item.pixmap()

                waiting = state(WAITING)
                save_png(waiting, os.path.join(harness.ARTIFACTS, "sni_waiting.png"))
                # Half transparent while no page is connected.
                self.assertTrue(140 <= max(alphas(waiting)) <= 165, max(alphas(waiting)))

                with self.subTest("the menu holds the eight rows"):
                    rows = item.rows()
                    self.assertEqual(len(rows), 8, rows)
                    labels = [str(p.get("label", "")) for _, p in rows]
                    kinds = [str(p.get("type", "standard")) for _, p in rows]
                    enabled = [bool(p.get("enabled", True)) for _, p in rows]
                    self.assertEqual(labels[0], "Waiting for Vorn")
                    self.assertEqual(labels[1], "Turn on the desktop helper in Vorn’s setup")
                    self.assertEqual(labels[3:5], ["Open Vorn", "Open at Login"])
                    self.assertTrue(labels[6].startswith("Vorn Helper "), labels[6])
                    self.assertEqual(labels[7], "Quit Vorn Helper")
                    self.assertEqual([kinds[2], kinds[5]], ["separator", "separator"])
                    self.assertEqual([enabled[i] for i in (0, 1, 3, 4, 6, 7)],
                                     [False, False, True, True, False, True])
                    self.assertEqual(str(rows[4][1].get("toggle-type")), "checkmark")
                    self.assertEqual(int(rows[4][1].get("toggle-state")), 0)

                async with Page(helper.port) as page:
                    await page.recv_type("hello")
                    connected = state(CONNECTED)
                    self.assertEqual(max(alphas(connected)), 255)
                    await page.track(True)
                    recording = state(RECORDING)
                    save_png(recording, os.path.join(harness.ARTIFACTS, "sni_recording.png"))
                    # The rays stand left of the arrow, where the plain arrow leaves
                    # the icon empty.
                    self.assertEqual(left_band(connected), 0)
                    self.assertGreater(left_band(recording), 30)
                    self.assertEqual(item.rows()[0][1]["label"], "Recording your clicks")
                    await page.track(False)
                    state(CONNECTED)
                self.assertEqual(state(WAITING), waiting)

                with self.subTest("Open Vorn hands the web app's address to xdg-open"):
                    item.click("Open Vorn")
                    self.assertEqual(wait_for(lambda: harness.read_lines(opened_log),
                                              "xdg-open to be run"), [harness.VORN_URL])

                with self.subTest("Open at Login writes the entry and ticks the row"):
                    item.click("Open at Login")
                    wait_for(lambda: os.path.exists(autostart), "the autostart entry")
                    wait_for(lambda: int(item.rows()[4][1].get("toggle-state")) == 1,
                             "the check mark")
                    item.click("Open at Login")
                    wait_for(lambda: not os.path.exists(autostart), "the entry to go")
                    wait_for(lambda: int(item.rows()[4][1].get("toggle-state")) == 0,
                             "the check mark to go")

                with self.subTest("Quit Vorn Helper ends it"):
                    item.click("Quit Vorn Helper")
                    status, _, _ = helper.wait_exit()
                    self.assertEqual(status, 0)

            with self.subTest("ports taken: the fourth state"):
                ports = free_ports()
                holders = []
                for port in ports:
                    s = harness.socket.socket()
                    s.bind(("127.0.0.1", port))
                    s.listen()
                    holders.append(s)
                with Helper(desktop, ports=ports, env=bus_env(bus)):
                    item = Item(client, tray.wait("item")["service"])
                    failed = state(FAILED)
                    self.assertEqual(failed, waiting)  # the same faint arrow, said otherwise
                for s in holders:
                    s.close()

    def test_host_that_comes_later(self):
        with Desktop(tray=False) as desktop, SessionBus(desktop.root) as bus, \
                Helper(desktop, env=bus_env(bus)) as helper:
            with FakeTray(bus, "--watcher-after", "3", "--host-after", "1",
                          "--notifications") as tray:
                ready = tray.wait("ready")
                self.assertGreaterEqual(ready["at"] - helper.started, 3.0)
                # The watcher alone is no tray: the item waits for the host.
                host = tray.wait("host")
                registered = tray.wait("item")
                self.assertGreater(registered["at"], host["at"])
                self.assertEqual(Item(bus.connect(), registered["service"]).tooltip(), WAITING)
                # Shown in time: nobody is told that there is no tray.
                time.sleep(3)
                self.assertEqual(tray.all("notify"), [])
            # A panel that restarts gets the item again: Qt follows it from here.
            with FakeTray(bus) as restarted:
                self.assertEqual(restarted.wait("item")["service"], registered["service"])


class LateXembedTrayTest(harness.unittest.TestCase):
    def test_icon_docks_in_a_tray_that_starts_later(self):
        with Desktop(tray=False) as desktop, Helper(desktop) as helper:
            helper.wait_listening()
            time.sleep(3)
            desktop.start_tray()
            icon = helper.wait_docked()
            helper.open_menu(icon)
            desktop.screenshot("late_tray_menu.png", crop=(640, 240, 3840 - 640, 0))


class NoTrayTest(harness.unittest.TestCase):
    def test_one_notification_then_quit(self):
        with Desktop(tray=False) as desktop, SessionBus(desktop.root) as bus, \
                FakeTray(bus, "--no-watcher", "--notifications") as tray:
            tray.wait("ready")
            env = dict(desktop.env, **bus_env(bus))
            with Helper(desktop, env=bus_env(bus)) as helper:
                notice = tray.wait("notify", timeout=15)
                self.assertEqual(notice["app"], "Vorn Helper")
                self.assertEqual(notice["summary"], "Vorn Helper is running")
                self.assertIn("Waiting for Vorn", notice["body"])
                self.assertIn("vorn-helper --quit", notice["body"])
                self.assertEqual(notice["actions"], [])
                time.sleep(3)
                self.assertEqual(len(tray.all("notify")), 1, tray.all("notify"))

                quit = subprocess.run([harness.HELPER, "--quit"], env=env, capture_output=True,
                                      text=True, timeout=30)
                self.assertEqual((quit.returncode, quit.stderr), (0, ""))
                status, _, err = helper.wait_exit()
                self.assertEqual(status, 0)
                line = f"vorn-helper: {notice['summary']}: {notice['body']}"
                self.assertEqual([l for l in err.splitlines() if "running" in l], [line])

            again = subprocess.run([harness.HELPER, "--quit"], env=env, capture_output=True,
                                   text=True, timeout=30)
            self.assertEqual(again.returncode, 1)
            self.assertIn("no running copy", again.stderr)


class CommandLineTest(harness.unittest.TestCase):
    def run_helper(self, *args, env=None):
        return subprocess.run([harness.HELPER, *args], env=env, capture_output=True, text=True,
                              timeout=30)

    def test_help_and_version_print_and_exit(self):
        # No display and no bus: they need neither.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
        done = self.run_helper("--help", env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for part in ("--events", "--quit", "47821, 47822, 47823", "autostart"):
            self.assertIn(part, done.stdout)
        done = self.run_helper("--version", env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertRegex(done.stdout, r"^vorn-helper \S+\n$")

    def test_quit_ends_the_events_mode_too(self):
        with Desktop(tray=False) as desktop:
            folder = os.path.join(desktop.env["XDG_RUNTIME_DIR"], "vorn-helper")
            copies = lambda: [n for n in os.listdir(folder) if n.startswith("copy-")]  # noqa: E731
            with Helper(desktop, "--events") as helper:
                wait_for(lambda: os.path.isdir(folder) and copies(), "the copy to register")
                done = self.run_helper("--quit", env=desktop.env)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                status, _, _ = helper.wait_exit()
                self.assertEqual(status, 0)
            self.assertEqual(copies(), [])
            done = self.run_helper("--quit", env=desktop.env)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stderr, "vorn-helper: no running copy to quit\n")


if __name__ == "__main__":
    harness.main()
