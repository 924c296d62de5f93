#!/usr/bin/python3
"""The tray icon in a real XEmbed tray (trayer) and its menu driven through
XTEST: docking, opening the menu, "Open Vorn", "Open at Login" and
"Quit Vorn Helper"."""

import os

import harness
from harness import OPEN_AT_LOGIN, OPEN_VORN, QUIT, Desktop, Helper, wait_for


def differing_columns(a, b, width):
    """The x positions at which two same-sized RGB images differ."""
    assert len(a) == len(b), "the menu changed size"
    return {(i // 3) % width for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3]}


class TrayMenuTest(harness.unittest.TestCase):
    def test_menu_rows_act_on_the_desktop(self):
        with Desktop() as desktop:
            path, opened_log = harness.url_opener_stub(desktop.root)
            autostart = harness.autostart_path(desktop.env)
            with Helper(desktop, env={"PATH": path}) as helper:
                icon = helper.wait_docked()
                panel_x, panel_y, _, _ = desktop.geometry(desktop.panel)
                x, y, w, h = icon[1]
                self.assertTrue(panel_x <= x and panel_y <= y and w > 0 and h > 0, icon)
                self.assertEqual(helper.desktop.open_menus(helper.pid), {}, "no menu yet")

                # A right click on the icon opens the menu below it.
                menu, (mx, my, mw, mh) = helper.open_menu(icon)
                self.assertTrue(mx <= x < mx + mw and my >= y, (icon, (mx, my, mw, mh)))
                desktop.screenshot("tray_menu.png", crop=(640, 240, 3840 - 640, 0))
                unchecked = desktop.pixels(menu)

                with self.subTest("Open Vorn hands the web app's address to xdg-open"):
                    helper.choose(OPEN_VORN)
                    self.assertEqual(wait_for(lambda: harness.read_lines(opened_log),
                                              "xdg-open to be run"), [harness.VORN_URL])

                with self.subTest("Open at Login writes the autostart entry and ticks the row"):
                    helper.open_menu(icon)
                    helper.choose(OPEN_AT_LOGIN)
                    wait_for(lambda: os.path.exists(autostart), "the autostart entry")
                    with open(autostart) as f:
                        entry = f.read()
                    self.assertIn(f'Exec="{harness.HELPER}"', entry.splitlines())
                    self.assertNotIn("Hidden=true", entry)

                    menu, _ = helper.open_menu(icon)
                    desktop.screenshot("tray_menu_login_on.png", crop=(640, 240, 3840 - 640, 0))
                    checked = desktop.pixels(menu)
                    # Only the check box left of the titles changes.
                    columns = differing_columns(unchecked, checked, mw)
                    self.assertTrue(columns, "the check mark did not change the menu")
                    self.assertLess(max(columns), mw // 4, sorted(columns))

                with self.subTest("Open at Login again removes the entry and the tick"):
                    helper.choose(OPEN_AT_LOGIN)
                    wait_for(lambda: not os.path.exists(autostart), "the entry to go")
                    menu, _ = helper.open_menu(icon)
                    self.assertEqual(desktop.pixels(menu), unchecked)

                # Only the address was ever opened: toggling wrote the entry
                # without falling back to opening the autostart folder.
                self.assertEqual(harness.read_lines(opened_log), [harness.VORN_URL])

                helper.choose(QUIT)
                status, _, err = helper.wait_exit()
                self.assertEqual(status, 0, err)


if __name__ == "__main__":
    harness.main()
