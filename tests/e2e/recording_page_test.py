#!/usr/bin/python3
"""A recording on the check page: a real screen capture and the helper's events.

The check page's desktop (a two-monitor Xvfb, the main monitor on the right,
trayer, the helper, web/ served on 127.0.0.1), with Chromium headful on that
X display, so that getDisplayMedia captures a real monitor: its picker is
answered by --auto-select-desktop-capture-source. The page records, XTEST
clicks on both monitors, and the page draws the recording over the capture's
last frame. The monitors are 1920 x 1080 and 2560 x 1440, one aspect ratio, so
the capture's size fits either (a capture may be scaled to any size): the page
must say so and ask, and places the clicks once told which. Then two
overlapping recordings on the page each keep every click made while they ran.

    recording_page_test.py --helper build/src/vorn-helper [--artifacts DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

import check_page_test as check
from check_page_test import Desktop, PRIMARY_X
from xserver import Xvfb  # noqa: E402
sys.path[:0] = [str(check.TESTS / 'support')]
import browsers  # noqa: E402
from devtools import DevTools, devtools_port  # noqa: E402
from local import wait_for  # noqa: E402


# LEFT (1920 x 1080, with Xvfb's one output) and the main RIGHT (2560 x 1440).
SIZES = {'LEFT': (1920, 1080), 'RIGHT': (2560, 1440)}


class HeadfulDesktop(Desktop):
    """The check page's desktop, with Chromium drawing on the X display."""

    def start_x(self):
        self.xvfb = Xvfb(screen='4480x1440x24').__enter__()
        self.xvfb.run('xrandr', '--setmonitor', 'LEFT', '1920/508x1080/286+0+0', 'screen')
        self.xvfb.run('xrandr', '--setmonitor', '*RIGHT', f'2560/677x1440/381+{PRIMARY_X}+0', 'none')
        self.xenv = self.xvfb.env
        self.home = Path(self.xvfb.root)

    def start_browser(self, home=None, name='chromium', user=None):
        profile = self.home / 'chromium-headful'
        command = [arg for arg in browsers.chromium(profile, self.page_url, '--remote-debugging-port=0',
                                                    '--auto-select-desktop-capture-source=Screen 2',
                                                    '--window-position=0,0')
                   if arg != '--headless']
        env = browsers.browser_env(self.home)
        env['DISPLAY'] = self.xenv['DISPLAY']
        self.processes.spawn(name, command, env)
        port, path = devtools_port(profile, name)
        self.devtools_http = f'http://127.0.0.1:{port}'
        self.browser = DevTools(f'ws://127.0.0.1:{port}{path}')
        self.devtools.append(self.browser)
        target = wait_for(lambda: [t for t in self.targets() if t['url'] == self.page_url],
                          'the check page to load', 30)[0]
        return self.page(target), None


class RecordingPageTest(unittest.TestCase):
    helper = None
    artifacts = None

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in check.TOOLS if not shutil.which(tool)]
        if missing:
            raise RuntimeError('missing tools: ' + ', '.join(missing))
        cls.desktop = desktop = HeadfulDesktop(cls.helper, cls.artifacts)
        try:
            desktop.start_x()
            desktop.start_web()
            desktop.start_helper()
            cls.page, _ = desktop.start_browser()
            cls.page.wait_state('connected')
            desktop.dismiss_first_menu()
        except BaseException:
            desktop.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close_and_check()

    def evaluate(self, expression):
        return self.page.devtools.evaluate(expression)

    def captured_display_id(self):
        """The helper's id of the monitor the capture shows. Chromium names a
        monitor by its RandR name atom; the helper names LEFT by its output and
        RIGHT by its atom (check_page_test's randr_ids)."""
        device = self.evaluate('vornCheck.recording.device')
        atom = int(device.split(':')[1])
        names = {int(self.desktop.x('xlsatoms', '-name', name).split()[0]): name for name in ('LEFT', 'RIGHT')}
        right_id, left_id = self.desktop.randr_ids()
        return {'LEFT': left_id, 'RIGHT': right_id}[names[atom]], names[atom]

    def test_a_recording_is_drawn_over_the_capture_where_the_clicks_were(self):
        # The person presses "Record the screen": the browser's picker gives a monitor.
        started = self.page.devtools.call('Runtime.evaluate', expression='vornCheck.startRecording()',
                                          awaitPromise=True, userGesture=True)
        self.assertNotIn('exceptionDetails', started)
        wait_for(lambda: self.evaluate('vornCheck.recording.state') == 'recording', 'the recording to start')
        self.assertEqual(self.evaluate('vornCheck.recording.error'), '')
        self.assertEqual(self.evaluate('vornCheck.tracking'), True, 'recording tracks')

        # Two monitors of one aspect ratio: the page cannot tell which was shared, says so, and asks.
        shown_id, name = self.captured_display_id()
        width, height = SIZES[name]
        match = self.evaluate('vornCheck.recording.match')
        self.assertEqual(match['kind'], 'ambiguous', match)
        self.assertEqual(match['size'], {'width': width, 'height': height})
        self.assertEqual(sorted(d['x'] for d in match['displays']), [-1920, 0])
        self.assertIn('ask which screen was shared', self.evaluate("document.getElementById('record-status').textContent"))
        options = self.evaluate("[...document.getElementById('record-choose').options].map(o => o.value)")
        self.assertEqual(len(options), 3, options)
        self.page.devtools.screenshot(self.artifacts / 'recording-ask.png')

        self.evaluate(f"(() => {{ const c = document.getElementById('record-choose'); c.value = '{shown_id}';"
                      " c.dispatchEvent(new Event('change')); })()")
        match = self.evaluate('vornCheck.recording.match')
        self.assertEqual((match['kind'], [d['id'] for d in match['displays']]), ('display', [shown_id]))
        origin = 0 if name == 'LEFT' else PRIMARY_X  # the shown monitor's left edge in X root pixels
        other = PRIMARY_X - origin
        wait_for(lambda: self.evaluate('vornCheck.recording.started'), 'the capture’s first frame')

        # Clicks: two on the shown monitor (outside the browser's window), one
        # on the other, and a button still held when the recording stops.
        mark = self.page.last_seq()
        clicks = [(origin + 1500, 200, 1), (other + 700, 500, 3), (origin + 1700, 900, 2)]
        for rx, ry, button in clicks:
            self.desktop.x('xdotool', 'mousemove', str(rx), str(ry), 'sleep', '0.15', 'click', str(button),
                           'sleep', '0.15')
        self.desktop.x('xdotool', 'mousemove', str(origin + 1600), '1000', 'sleep', '0.15', 'mousedown', '1')
        self.addCleanup(lambda: self.desktop.x('xdotool', 'mouseup', '1'))
        self.page.wait_messages(mark, {'down', 'up'}, 7)
        time.sleep(0.3)
        self.evaluate('vornCheck.stopRecording()')
        self.assertEqual(self.evaluate('vornCheck.tracking'), False, 'tracking given back')
        result = self.evaluate('vornCheck.recording.result')
        received = [m for m in self.page.messages(mark, {'down', 'up'})]

        # Each press paired with its release, on the page's clock from the first frame.
        pairs = [(c['button'], c['down']['x'], c['down']['y'], c['up']['x'], c['up']['y']) for c in result['clicks']]
        to_global = lambda rx: rx - PRIMARY_X  # noqa: E731
        expected = [(0 if b == 1 else 1 if b == 3 else 2, to_global(rx), ry, to_global(rx), ry) for rx, ry, b in clicks]
        expected.append((0, to_global(origin + 1600), 1000, to_global(origin + 1600), 1000))
        self.assertEqual(pairs, expected)
        held = result['clicks'][-1]['up']
        self.assertTrue(held.get('stopped'), 'the release that never came is marked')
        self.assertEqual(result['gaps'], [], 'X11 sees everything')
        downs = [c['down']['time'] for c in result['clicks']]
        self.assertTrue(0 < downs[0] and downs == sorted(downs) and downs[-1] <= result['duration'], downs)
        helper_downs = [m['t'] for m in received if m['type'] == 'down']
        for (a, b), (ta, tb) in zip(zip(downs, downs[1:]), zip(helper_downs, helper_downs[1:])):
            self.assertAlmostEqual(b - a, tb - ta, delta=0.01, msg='the helper’s intervals, kept')

        # Drawn over the capture's last frame, in its pixels: those on the shown
        # monitor inside it, the one on the other outside.
        drawn = self.evaluate(
            "[...document.querySelectorAll('#record-overlay .click')].map(g => {"
            " const d = g.querySelector('.down'); return {button: Number(g.dataset.button),"
            " off: d.classList.contains('off'), at: ['cx', 'cy'].map(k => Number(d.getAttribute(k)))}; })")
        self.assertEqual([d['at'] for d in drawn],
                         [[rx - origin, ry] for rx, ry, _ in clicks] + [[1600, 1000]])
        self.assertEqual([d['off'] for d in drawn], [False, True, False, False])
        frame = self.evaluate("(() => { const c = document.getElementById('record-frame');"
                              " const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                              " let lit = 0; for (let i = 0; i < data.length; i += 4 * 97) lit += data[i] > 16;"
                              " return {width: c.width, height: c.height, lit}; })()")
        self.assertEqual((frame['width'], frame['height']), (width, height))
        if name == 'LEFT':
            self.assertGreater(frame['lit'], 100, 'the browser window on the shown monitor is in the frame')
        self.evaluate("document.getElementById('record-shot').scrollIntoView()")
        self.page.devtools.screenshot(self.artifacts / 'recording.png')

    def test_two_overlapping_recordings_keep_every_click_each(self):
        self.evaluate('vornCheck.stopRecording()')  # the page's own, where one is left going
        wait_for(lambda: self.evaluate('vornCheck.tracking') is False, 'the page not to track')
        started = self.page.devtools.call('Runtime.evaluate', awaitPromise=True, expression=(
            "import('../client/vorn-helper.js').then(({ record }) => {"
            " window.overlapping = [record(vornCheck.helper), record(vornCheck.helper)]; })"))
        self.assertNotIn('exceptionDetails', started)
        self.page.wait_state('connected')
        wait_for(lambda: self.evaluate('vornCheck.tracking'), 'the recordings to track')

        def click(rx, ry):
            mark = self.page.last_seq()
            self.desktop.x('xdotool', 'mousemove', str(rx), str(ry), 'sleep', '0.1', 'click', '1')
            self.page.wait_messages(mark, {'down', 'up'}, 2)
            time.sleep(0.1)

        click(PRIMARY_X + 2000, 300)  # seen by both
        first = self.evaluate('overlapping[0].stop()')
        self.assertEqual(self.evaluate('vornCheck.tracking'), True, 'the second recording still tracks')
        click(PRIMARY_X + 2100, 400)  # seen by the second only
        second = self.evaluate('overlapping[1].stop()')
        wait_for(lambda: self.evaluate('vornCheck.tracking') is False, 'tracking to stop with the last recording')
        downs = lambda result: [(c['down']['x'], c['down']['y']) for c in result['clicks']]  # noqa: E731
        self.assertEqual(downs(first), [(2000, 300)])
        self.assertEqual(downs(second), [(2000, 300), (2100, 400)])
        for result in (first, second):
            self.assertEqual(result['gaps'], [])
            self.assertTrue(all(set(c['up']) == {'time', 'x', 'y', 'display', 'layout'} for c in result['clicks']),
                            'each release as it came')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--helper', default=os.environ.get('VORN_HELPER'))
    parser.add_argument('--artifacts', default=os.environ.get('VORN_E2E_ARTIFACTS', '.'))
    args, rest = parser.parse_known_args()
    if not args.helper:
        parser.error('say where the helper is: --helper PATH')
    check.isolate()
    if os.environ.get(check.ISOLATED):
        check.loopback_up()
    RecordingPageTest.helper = str(Path(args.helper).resolve())
    RecordingPageTest.artifacts = Path(args.artifacts).resolve()
    RecordingPageTest.artifacts.mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == '__main__':
    main()
