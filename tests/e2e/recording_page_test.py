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
Last, a capture of the whole desktop (X11's root window: every monitor in one
frame) while a third monitor is added on the right: the clicks made before the
change and after it are drawn where they were made.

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
from screen import Screen  # noqa: E402


# LEFT (1920 x 1080, with Xvfb's one output) and the main RIGHT (2560 x 1440).
SIZES = {'LEFT': (1920, 1080), 'RIGHT': (2560, 1440)}
ROOT = (4480, 1440)
# The monitor added in the whole-desktop recording, right of RIGHT, and the
# root it grows to. Xvfb's RandR can shrink its root and grow it back up to
# the size it started with, never past it: it starts that large.
THIRD = (1920, 1080)
GROWN_ROOT = (ROOT[0] + THIRD[0], ROOT[1])
ROOT_MODE = 'smaller'
QUESTION_BOX = (0, 60, 1280, 400)  # where Chromium asks, in its window at the top left

# Chromium's getDisplayMedia on X11 offers one source per RandR monitor and no
# whole screen; its desktop getUserMedia (behind this switch, and a question
# to the person) captures X11's root window, all monitors in one frame, as
# other browsers' "Entire screen" does. The page is given that capture where
# it asks getDisplayMedia; the track says its surface is a monitor. At its own
# pixel size: by default it would be scaled into 1920 x 1080.
WHOLE_DESKTOP_SWITCH = '--enable-usermedia-screen-capturing'
WHOLE_DESKTOP_CAPTURE = (
    "navigator.mediaDevices.getDisplayMedia = () => navigator.mediaDevices.getUserMedia({ audio: false,"
    " video: { mandatory: { chromeMediaSource: 'screen', maxWidth: 8192, maxHeight: 8192, maxFrameRate: 10 } } })")


class HeadfulDesktop(Desktop):
    """The check page's desktop, with Chromium drawing on the X display."""

    def start_x(self):
        self.xvfb = Xvfb(screen='%dx%dx24' % GROWN_ROOT).__enter__()
        # Xvfb's one output shows the whole root, and the pointer is kept on
        # what outputs show: a mode of the smaller root's size lets it shrink.
        width, height = ROOT
        self.xvfb.run('xrandr', '--newmode', ROOT_MODE, '0', *[str(width)] * 4, *[str(height)] * 4)
        self.xvfb.run('xrandr', '--addmode', 'screen', ROOT_MODE)
        self.root_size(ROOT)
        self.xvfb.run('xrandr', '--setmonitor', 'LEFT', '1920/508x1080/286+0+0', 'screen')
        self.xvfb.run('xrandr', '--setmonitor', '*RIGHT', f'2560/677x1440/381+{PRIMARY_X}+0', 'none')
        self.xenv = self.xvfb.env
        self.home = Path(self.xvfb.root)

    def root_size(self, size):
        """The root (and the output showing it) at ROOT or GROWN_ROOT."""
        self.xvfb.run('xrandr', '--output', 'screen', '--mode', ROOT_MODE if size == ROOT else '%dx%d' % size,
                      '--fb', '%dx%d' % size)

    def start_browser(self, home=None, name='chromium', user=None):
        profile = self.home / 'chromium-headful'
        command = [arg for arg in browsers.chromium(profile, self.page_url, '--remote-debugging-port=0',
                                                    '--auto-select-desktop-capture-source=Screen 2',
                                                    WHOLE_DESKTOP_SWITCH,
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

    def drawn_clicks(self):
        """Each click drawn over the last frame: its button, where, and whether off the frame."""
        return self.evaluate(
            "[...document.querySelectorAll('#record-overlay .click')].map(g => {"
            " const d = g.querySelector('.down'); return {button: Number(g.dataset.button),"
            " off: d.classList.contains('off'), at: ['cx', 'cy'].map(k => Number(d.getAttribute(k)))}; })")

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
        drawn = self.drawn_clicks()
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

    def test_whole_desktop_recording_draws_clicks_before_and_after_a_display_is_added(self):
        self.evaluate('vornCheck.stopRecording()')  # one left going by an earlier test
        wait_for(lambda: self.evaluate('vornCheck.tracking') is False, 'the page not to track')
        self.evaluate(WHOLE_DESKTOP_CAPTURE)
        self.addCleanup(self.evaluate, 'vornCheck.stopRecording()')
        started = self.page.devtools.call('Runtime.evaluate', expression='vornCheck.startRecording(), 0',
                                          userGesture=True)
        self.assertNotIn('exceptionDetails', started)

        # Chromium asks whether to share the screen, Yes its default button:
        # the person presses Return in its window (the pointer there, as X
        # gives the keys to the window under it when no window manager runs).
        self.desktop.x('xdotool', 'mousemove', '100', '950')
        self.assertEqual(self.evaluate('document.activeElement.tagName'), 'BODY', 'Return presses nothing on the page')
        shot = self.artifacts / 'whole-desktop-question.png'

        def question_shown():  # a white box over the dimmed page, kept to be looked at
            screen = Screen(self.desktop.xenv, save=shot)
            return max(screen.pixel(40, 600)) < 160 and screen.patches((255, 255, 255), 0, QUESTION_BOX, 5000)
        try:
            wait_for(question_shown, 'the question on the screen', 10, 0)
        except AssertionError as not_seen:  # only the picture misses it: Return answers it all the same
            print(f'{not_seen}; {shot} shows the screen before the first press', file=sys.stderr)

        def answered():
            self.desktop.x('xdotool', 'key', 'Return')
            try:  # a press before the question showed answers nothing: press again
                return wait_for(lambda: self.evaluate('vornCheck.recording.state') == 'recording'
                                or self.evaluate('vornCheck.recording.error'), 'the answer', 2, 0.1)
            except AssertionError:
                return False
        wait_for(answered, 'the person’s Yes to start the capture', 20, 0)
        self.assertEqual(self.evaluate('vornCheck.recording.error'), '')

        def shows(displays, root):
            match = self.evaluate('vornCheck.recording.match')
            return (match['kind'], len(match['displays']), match['size']) == (
                'desktop', displays, {'width': root[0], 'height': root[1]}) and match
        match = wait_for(lambda: self.evaluate('vornCheck.recording.started') and shows(2, ROOT),
                         'the whole desktop in the capture’s frames', 10)
        self.assertEqual({k: match['frame'][k] for k in ('x', 'y', 'pixelWidth', 'pixelHeight')},
                         {'x': -PRIMARY_X, 'y': 0, 'pixelWidth': ROOT[0], 'pixelHeight': ROOT[1]})

        def click(rx, ry, button):
            mark = self.page.last_seq()
            self.desktop.x('xdotool', 'mousemove', str(rx), str(ry), 'sleep', '0.1', 'click', str(button))
            self.page.wait_messages(mark, {'down', 'up'}, 2)

        # X root pixels: LEFT from 0, RIGHT from 1920, the third from 4480.
        before = [(1500, 300, 1), (PRIMARY_X + 1000, 1200, 3)]
        after = [(ROOT[0] + 700, 400, 1), (1600, 800, 2)]
        for rx, ry, button in before:
            click(rx, ry, button)

        # A third monitor is plugged in on the right: the root grows, the
        # helper sends the new list, and the capture's frames grow with it.
        self.addCleanup(self.desktop.root_size, ROOT)
        self.desktop.root_size(GROWN_ROOT)
        self.desktop.x('xrandr', '--setmonitor', 'THIRD', '%d/508x%d/286+%d+0' % (*THIRD, ROOT[0]), 'none')
        self.addCleanup(self.desktop.x, 'xrandr', '--delmonitor', 'THIRD')
        wait_for(lambda: shows(3, GROWN_ROOT), 'the capture to show the grown desktop', 10)
        for rx, ry, button in after:
            click(rx, ry, button)
        self.evaluate('vornCheck.stopRecording()')
        result = self.evaluate('vornCheck.recording.result')

        # Two display lists, each click kept with the one it was made in.
        self.assertEqual([len(layout['displays']) for layout in result['layouts']], [2, 3])
        self.assertEqual([c['down']['layout'] for c in result['clicks']], [0, 0, 1, 1])
        to_global = lambda rx: rx - PRIMARY_X  # noqa: E731
        self.assertEqual([(c['down']['x'], c['down']['y']) for c in result['clicks']],
                         [(to_global(rx), ry) for rx, ry, _ in before + after])

        # Drawn over the last frame (the grown desktop, its left edge X's
        # left edge) where each was made: in root pixels, those made before
        # the change as well, none off the frame.
        frame = self.evaluate("(() => { const c = document.getElementById('record-frame');"
                              " const data = c.getContext('2d').getImageData(0, 0, 1280, 1000).data;"
                              " let lit = 0; for (let i = 0; i < data.length; i += 4 * 97) lit += data[i] > 16;"
                              " return {width: c.width, height: c.height, lit}; })()")
        self.assertEqual((frame['width'], frame['height']), GROWN_ROOT)
        self.assertGreater(frame['lit'], 100, 'the browser window, at the frame’s top left as on the root')
        button = {1: 0, 3: 1, 2: 2}
        self.assertEqual(self.drawn_clicks(), [{'button': button[b], 'off': False, 'at': [rx, ry]}
                                               for rx, ry, b in before + after])
        self.assertIn('whole desktop', self.evaluate("document.getElementById('record-facts').textContent"))
        self.evaluate("document.getElementById('record-shot').scrollIntoView()")
        self.page.devtools.screenshot(self.artifacts / 'recording-whole-desktop.png')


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
