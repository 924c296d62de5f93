#!/usr/bin/python3
"""The check page in headless Chromium against the real helper.

A two-monitor Xvfb (the main monitor on the right) with no tray (the page
needs none), the helper, web/ served on 127.0.0.1, and Chromium loading the page at /check/.
Input goes in through XTEST (xdotool); every assertion is about what the page
received and drew, read from the page over the DevTools protocol.

Run as root, the whole test moves itself into a private network namespace, so
that a helper already running on this machine cannot answer the page and the
helper under test takes the first port.

    check_page_test.py --helper build/src/vorn-helper [--artifacts DIR] [unittest args]
"""

import argparse
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / 'support')]
import browsers  # noqa: E402
from devtools import DevTools, devtools_port  # noqa: E402
from local import loopback_up, wait_for  # noqa: E402
from processes import Processes, copy_in, give_to  # noqa: E402
from xserver import Xvfb  # noqa: E402

PORTS = (47821, 47822, 47823)
OTHER_UID = 65534  # nobody: the other user of a shared machine
WEB_ROOT = TESTS.parent / 'web'  # the check page imports ../client/
TOOLS = ('Xvfb', 'xrandr', 'xlsatoms', 'xdotool', 'chromium')
ISOLATED = 'VORN_E2E_ISOLATED'

# Xvfb.two_monitors(): two 1920x1080 monitors side by side, the right one
# primary, so the left one lies at negative x in the helper's space.
LEFT_GEOMETRY = '1920/508x1080/286+0+0'
PRIMARY_X = 1920
MAIN = dict(x=0, y=0, width=1920, height=1080, pixelWidth=1920, pixelHeight=1080, scale=1, main=True)
LEFT = dict(x=-1920, y=0, width=1920, height=1080, pixelWidth=1920, pixelHeight=1080, scale=1, main=False)
DISPLAY_KEYS = {'id', 'x', 'y', 'width', 'height', 'pixelWidth', 'pixelHeight', 'scale', 'main'}

MIN_MOVE_GAP_MS = 1000 / 30 - 0.01  # 30 moves a second at most; the slack absorbs rounding
CLOCK_SLACK_MS = 20  # X event times are whole milliseconds


def monotonic_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


def isolate():
    """Re-runs this script in a network namespace of its own, when it may."""
    if os.environ.get(ISOLATED) or os.geteuid() != 0 or not shutil.which('unshare'):
        return
    if subprocess.run(['unshare', '--net', 'true'], capture_output=True).returncode != 0:
        return
    os.environ[ISOLATED] = '1'
    os.execvp('unshare', ['unshare', '--net', sys.executable, *sys.argv])


class CheckPage:
    """What one loaded check page saw and shows."""

    def __init__(self, devtools):
        self.devtools = devtools

    def state(self):
        return self.devtools.evaluate('window.vornCheck && vornCheck.state')

    def wait_state(self, state, timeout=15.0):
        try:
            wait_for(lambda: self.state() == state, f'the page to be {state}', timeout)
        except AssertionError as timeout_error:
            raise AssertionError(f'{timeout_error}; it is {self.state()}: {self.status()}') from None

    def status(self):
        return self.devtools.evaluate(
            "({title: document.getElementById('status').textContent,"
            " detail: document.getElementById('status-detail').textContent})")

    def last_seq(self):
        return self.devtools.evaluate('vornCheck.received.at(-1)?.seq ?? 0')

    def messages(self, after=0, types=None):
        """Messages received after sequence number `after`, oldest first."""
        records = self.devtools.evaluate(
            f'vornCheck.received.filter(r => r.seq > {int(after)})')
        found = [r['message'] for r in records]
        return [m for m in found if types is None or m.get('type') in types]

    def wait_messages(self, after, types, count, timeout=5.0):
        def enough():
            found = self.messages(after, types)
            return found if len(found) >= count else None
        return wait_for(enough, f'{count} {"/".join(sorted(types))} message(s)', timeout)

    def click_track_button(self):
        return self.devtools.evaluate(
            "(() => { const b = document.getElementById('track'); b.click(); return b.textContent; })()")

    def set_tracking(self, on):
        if self.devtools.evaluate('vornCheck.tracking') != on:
            label = self.click_track_button()
            assert label == ('Stop tracking' if on else 'Start tracking'), label

    def drawn_displays(self):
        return self.devtools.evaluate(
            "[...document.querySelectorAll('#map .display')].map(g => ({"
            " id: Number(g.dataset.id), main: g.classList.contains('main'),"
            " label: [...g.querySelectorAll('text')].map(t => t.textContent),"
            " rect: ['x', 'y', 'width', 'height'].map(k => Number(g.querySelector('rect').getAttribute(k)))"
            "}))")

    def drawn_clicks(self):
        return self.devtools.evaluate(
            "[...document.querySelectorAll('#map .click')].map(g => ({"
            " cls: g.getAttribute('class'), text: g.querySelector('text')?.textContent,"
            " down: g.querySelector('.down') && ['cx', 'cy'].map(k => Number(g.querySelector('.down').getAttribute(k))),"
            " up: g.querySelector('.up') && ['cx', 'cy'].map(k => Number(g.querySelector('.up').getAttribute(k)))"
            "}))")


class Desktop:
    """Xvfb with two monitors, the helper, the web server and Chromium."""

    def __init__(self, helper, artifacts):
        self.helper_path = helper
        self.artifacts = artifacts
        self.processes = Processes(artifacts)
        self.servers = []
        self.devtools = []
        self.xvfb = None
        self.other_xvfbs = []

    def x(self, *args):
        return subprocess.run(args, env=self.xenv, check=True, stdout=subprocess.PIPE, text=True,
                              timeout=30).stdout

    def randr_ids(self):
        """The display ids the helper should use: RIGHT has no output, so its name atom;
        LEFT has Xvfb's one output."""
        atom = int(self.x('xlsatoms', '-name', 'RIGHT').split()[0])
        output = int(self.x('xrandr', '--verbose').split('Identifier:')[1].split()[0], 16)
        return [atom, output]

    # -- start-up, in order

    def start_x(self):
        self.xvfb = Xvfb().__enter__()
        self.xvfb.two_monitors()
        # A private HOME, XDG_RUNTIME_DIR (0700) and XDG_CONFIG_HOME, no session bus.
        self.xenv = self.xvfb.env
        self.home = Path(self.xvfb.root)

    def start_web(self):
        handler = functools.partial(QuietHandler, directory=str(WEB_ROOT))
        # The page's own server, one the helper refuses, and one the browser
        # counts as a public address, as it counts the Vorn web app's.
        for host in ('127.0.0.1', '127.0.0.2', '127.0.0.1'):
            server = http.server.ThreadingHTTPServer((host, 0), handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers.append(server)
        self.page_url = 'http://127.0.0.1:%d/check/' % self.servers[0].server_port
        self.foreign_url = 'http://127.0.0.2:%d/check/' % self.servers[1].server_port
        self.public_origin = 'http://127.0.0.1:%d' % self.servers[2].server_port
        self.public_url = self.public_origin + '/check/'

    def start_browser(self, home=None, name='chromium', user=None):
        """Chromium with the check page; `home` and `user` (a uid) make it
        another user's browser. Returns the page and the browser's process."""
        home = home or self.home
        profile = home / 'chromium'
        public = f'--ip-address-space-overrides=127.0.0.1:{self.servers[2].server_port}=public'
        process = self.processes.spawn(
            name, browsers.chromium(profile, self.page_url, '--remote-debugging-port=0', public, user=user),
            browsers.browser_env(home), user=user)
        port, path = devtools_port(profile, name)
        devtools_http = f'http://127.0.0.1:{port}'
        if user is None:
            self.devtools_http = devtools_http
            self.browser = DevTools(f'ws://127.0.0.1:{port}{path}')
            self.devtools.append(self.browser)
        target = wait_for(lambda: [t for t in self.targets(devtools_http) if t['url'] == self.page_url],
                          'the check page to load', 30)[0]
        return self.page(target), process

    def targets(self, devtools_http=None):
        with urllib.request.urlopen((devtools_http or self.devtools_http) + '/json/list',
                                    timeout=10) as reply:
            return [t for t in json.load(reply) if t['type'] == 'page']

    def page(self, target):
        devtools = DevTools(target['webSocketDebuggerUrl'])
        self.devtools.append(devtools)
        return CheckPage(devtools)

    def open_page(self, url):
        request = urllib.request.Request(f'{self.devtools_http}/json/new?{url}', method='PUT')
        with urllib.request.urlopen(request, timeout=10) as reply:
            return self.page(json.load(reply))

    def start_helper(self):
        self.helper = self.processes.spawn('helper', [self.helper_path], self.xenv)

    def start_other_user(self, uid):
        """Another user's session on this machine: an X display, a helper and
        a browser with the check page, all running as `uid`. Returns the page
        and the processes."""
        xvfb = Xvfb().__enter__()
        self.other_xvfbs.append(xvfb)
        # Launched before, so no menu opens; every folder theirs.
        settings = Path(xvfb.env['XDG_CONFIG_HOME']) / 'vorn-helper' / 'vorn-helper.conf'
        settings.parent.mkdir(parents=True)
        settings.write_text('[General]\nlaunchedBefore=true\n')
        theirs = copy_in(self.helper_path, xvfb.root)
        give_to(xvfb.root, uid)
        helper = self.processes.spawn('other-helper', [theirs], xvfb.env, user=uid)
        page, browser = self.start_browser(Path(xvfb.env['HOME']), 'other-chromium', uid)
        return page, [helper, browser]

    def helper_failure(self):
        """A description of the helper's unexpected end, or None while it runs."""
        if self.helper.poll() is None:
            return None
        output = self.processes.output(self.helper)
        return f'the helper exited with status {self.helper.returncode}:\n{output[-4000:]}'

    def dismiss_first_menu(self):
        """A first launch opens the tray menu after a moment; its grab must not
        get in the way of the clicks a test makes."""
        time.sleep(1)
        self.x('xdotool', 'key', 'Escape')

    def close_and_check(self):
        """Closes everything, then fails if the helper ended on its own."""
        failure = self.helper_failure()
        self.close()
        if failure:
            raise AssertionError(failure)

    def close(self):
        for devtools in self.devtools:
            try:
                devtools.close()
            except Exception:
                pass
        self.processes.stop_all()
        for server in self.servers:
            server.shutdown()
            server.server_close()
        for xvfb in [self.xvfb, *self.other_xvfbs]:
            if xvfb:
                xvfb.__exit__(None, None, None)


# Served as /check/?…&report, the page posts what it shows every half second:
# a browser driven without a remote protocol (Firefox) is read this way.
REPORTER = b"""<script type="module">
setInterval(() => fetch('/report', { method: 'POST', body: JSON.stringify({ state: vornCheck.state,
  kind: vornCheck.kind, title: document.getElementById('status').textContent }) }), 500);
</script>"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    reports = []  # what pages served with ?report posted, oldest first

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition('?')
        if path == '/check/' and 'report' in query.split('&'):
            body = (WEB_ROOT / 'check' / 'index.html').read_bytes().replace(b'</body>', REPORTER + b'</body>')
            self.send_response(200)
            self.send_header('Content-Type', 'text/html; charset=utf-8')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def do_POST(self):
        if self.path != '/report':
            self.send_error(404)
            return
        self.reports.append(json.loads(self.rfile.read(int(self.headers['Content-Length']))))
        self.send_response(204)
        self.end_headers()


class CheckPageTest(unittest.TestCase):
    helper = None
    artifacts = None

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in TOOLS if not shutil.which(tool)]
        if missing:
            raise RuntimeError('missing tools: ' + ', '.join(missing) +
                               ' (Debian packages xvfb, x11-xserver-utils, x11-utils, xdotool, chromium)')
        if not os.environ.get(ISOLATED):
            busy = [port for port in PORTS if port_taken(port)]
            if busy:
                raise RuntimeError(f'ports {busy} are taken: stop the running helper, or run as root '
                                   'so that the test gets a network namespace of its own')
        cls.desktop = desktop = Desktop(cls.helper, cls.artifacts)
        try:
            desktop.start_x()
            desktop.start_web()
            # The page opens before the helper runs: it must say so, then find it.
            page, _ = desktop.start_browser()
            cls.page = page
            page.wait_state('absent')
            cls.absent_status = page.status()
            page.devtools.screenshot(cls.artifacts / 'check-page-no-helper.png')
            desktop.start_helper()
            page.wait_state('connected')
            desktop.dismiss_first_menu()
        except BaseException:
            desktop.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close_and_check()

    def setUp(self):
        self.page.set_tracking(False)

    def tearDown(self):
        failure = self.desktop.helper_failure()
        if failure:
            self.fail(failure)

    def x(self, *args):
        self.desktop.x(*args)

    def hello(self):
        hellos = self.page.messages(types={'hello'})
        self.assertEqual(len(hellos), 1, 'one hello for the one connection')
        return hellos[0]

    def assert_displays(self, displays, expected):
        self.assertEqual(len(displays), len(expected), displays)
        for display, want in zip(displays, expected):
            self.assertEqual(set(display), DISPLAY_KEYS)
            self.assertIsInstance(display['id'], int)
            self.assertTrue(0 <= display['id'] < 2**32, display)
            self.assertEqual({k: v for k, v in display.items() if k != 'id'}, want)
        self.assertEqual(len({d['id'] for d in displays}), len(displays), 'ids are distinct')

    def assert_drawn(self, displays):
        drawn = self.page.drawn_displays()
        self.assertEqual([(d['id'], d['main']) for d in drawn],
                         [(d['id'], d['main']) for d in displays])
        for shape, display in zip(drawn, displays):
            label = f'{display["width"]} × {display["height"]} at {display["x"]}, {display["y"]}'
            self.assertEqual(shape['label'][1], label)
            x, y, width, height = shape['rect']  # inset a little from the display's frame
            self.assertAlmostEqual(x + width / 2, display['x'] + display['width'] / 2, delta=1)
            self.assertAlmostEqual(y + height / 2, display['y'] + display['height'] / 2, delta=1)
            self.assertAlmostEqual(width / height, display['width'] / display['height'], delta=0.02)

    # -- the tests

    def test_page_says_when_no_helper_answers(self):
        self.assertEqual(self.absent_status['title'], 'No helper answers')
        self.assertIn('47821, 47822, 47823', self.absent_status['detail'])

    def test_hello_lists_both_monitors_and_the_page_draws_them(self):
        self.assertEqual(self.page.messages()[0]['type'], 'hello', 'the hello comes first')
        hello = self.hello()
        # A helper that tells pages its capture status adds "capture" and "now", one that answers pings "ping".
        self.assertLessEqual({'type', 'app', 'version', 'protocol', 'displays'}, set(hello))
        self.assertLessEqual(set(hello), {'type', 'app', 'version', 'protocol', 'displays', 'capture', 'now', 'ping'})
        self.assertEqual(hello['app'], 'vorn-helper')
        self.assertEqual(hello['protocol'], 1)
        self.assertIsInstance(hello['version'], str)
        self.assertTrue(hello['version'])
        self.assert_displays(hello['displays'], [MAIN, LEFT])
        self.assertEqual([d['id'] for d in hello['displays']], self.desktop.randr_ids())
        self.assert_drawn(hello['displays'])
        facts = self.page.devtools.evaluate(
            "['hello-port', 'hello-version', 'hello-protocol'].map(id => document.getElementById(id).textContent)")
        self.assertEqual(facts, [str(PORTS[0]), hello['version'], '1'])

    def test_clicks_on_both_monitors_arrive_as_down_and_up(self):
        self.page.set_tracking(True)
        self.assertEqual(self.page.status()['title'], 'Connected — tracking the pointer')
        cases = [
            # name, X root position, X button, page button, position in the helper's space
            ('primary on the main monitor', (2500, 400), 1, 0, (580, 400)),
            ('secondary on the left monitor', (300, 700), 3, 1, (-1620, 700)),
            ('middle at the left monitor’s top-left corner', (0, 0), 2, 2, (-1920, 0)),
            ('button 8 at the main monitor’s bottom-right corner', (3839, 1079), 8, 3, (1919, 1079)),
        ]
        for name, (rx, ry), xbutton, button, (x, y) in cases:
            with self.subTest(name):
                self.x('xdotool', 'mousemove', str(rx), str(ry))
                time.sleep(0.1)
                mark = self.page.last_seq()
                before = monotonic_ms()
                self.x('xdotool', 'mousedown', str(xbutton), 'sleep', '0.05', 'mouseup', str(xbutton))
                after = monotonic_ms()
                self.page.wait_messages(mark, {'down', 'up'}, 2)
                time.sleep(0.2)  # a duplicate would arrive by now
                down, up = self.page.messages(mark, {'down', 'up'})
                self.assertEqual((down['type'], up['type']), ('down', 'up'))
                for event in (down, up):
                    self.assertEqual(set(event), {'type', 't', 'x', 'y', 'button'})
                    self.assertEqual((event['x'], event['y'], event['button']), (x, y, button))
                self.assertLessEqual(before - CLOCK_SLACK_MS, down['t'])
                self.assertLessEqual(down['t'], up['t'])
                self.assertLessEqual(up['t'], after + CLOCK_SLACK_MS)
                drawn = self.page.drawn_clicks()[-1]
                self.assertIn(f'b{button}' if button < 3 else 'bn', drawn['cls'])
                self.assertEqual((drawn['text'], drawn['down'], drawn['up']),
                                 (str(button), [x, y], [x, y]))

    def test_moves_come_at_most_30_a_second_and_the_page_draws_the_trail(self):
        self.page.set_tracking(True)
        self.x('xdotool', 'mousemove', '1000', '300')
        time.sleep(0.2)
        mark = self.page.last_seq()
        before = monotonic_ms()
        # One pointer step every 10 ms for 1.5 s, from the left monitor onto the main one.
        path = [(1000 + 12 * i, 300 + 3 * i) for i in range(1, 151)]
        steps = []
        for rx, ry in path:
            steps += ['mousemove', str(rx), str(ry), 'sleep', '0.01']
        self.x('xdotool', *steps)
        time.sleep(0.3)
        after = monotonic_ms()
        moves = self.page.messages(mark, {'move'})
        end = (path[-1][0] - PRIMARY_X, path[-1][1])
        self.assertGreaterEqual(len(moves), 10, 'the pointer moved for 1.5 s')
        self.assertEqual((moves[-1]['x'], moves[-1]['y']), end, 'the last move is where the pointer stopped')
        for move in moves:
            self.assertEqual(set(move), {'type', 't', 'x', 'y'})
            self.assertTrue(-1920 <= move['x'] < 1920 and 0 <= move['y'] < 1080, move)
        times = [m['t'] for m in moves]
        self.assertTrue(before - CLOCK_SLACK_MS <= times[0] and times[-1] <= after + CLOCK_SLACK_MS,
                        (before, times[0], times[-1], after))
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(min(gaps), MIN_MOVE_GAP_MS, gaps)
        print(f'{len(moves)} moves in {(times[-1] - times[0]) / 1000:.2f} s, '
              f'shortest gap {min(gaps):.1f} ms', file=sys.stderr)
        pointer = self.page.devtools.evaluate(
            "(() => { const c = document.querySelector('#map .trail circle');"
            " return c && [Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))]; })()")
        self.assertEqual(pointer, list(end))
        self.assertTrue(self.page.devtools.evaluate(
            "document.querySelector('#map .trail path')?.getAttribute('d').split('L').length > 10"))
        # A few clicks, so the picture shows them with the trail.
        for rx, ry, xbutton in ((2300, 700, 1), (600, 250, 3), (3300, 500, 2)):
            self.x('xdotool', 'mousemove', str(rx), str(ry), 'sleep', '0.1', 'click', str(xbutton))
        time.sleep(0.3)
        self.page.devtools.screenshot(self.artifacts / 'check-page.png')

    def test_tracking_off_stops_the_stream_and_the_page_stays_connected(self):
        connections = self.page.devtools.evaluate('vornCheck.connections')
        self.page.set_tracking(True)
        mark = self.page.last_seq()
        self.x('xdotool', 'mousemove', '2200', '300', 'sleep', '0.1', 'mousemove', '2250', '320')
        self.page.wait_messages(mark, {'move'}, 1)

        self.page.set_tracking(False)
        self.assertEqual(self.page.status()['title'], 'Connected to Vorn Helper')
        time.sleep(0.3)  # what the helper sent before it read the command
        mark = self.page.last_seq()
        self.x('xdotool', 'mousemove', '2600', '600', 'sleep', '0.1', 'click', '1',
               'sleep', '0.1', 'mousemove', '500', '500', 'sleep', '0.1', 'click', '3')
        time.sleep(1)
        self.assertEqual(self.page.messages(mark), [])
        self.assertEqual(self.page.state(), 'connected')

        # The same connection carries the stream again once tracking is back on.
        self.page.set_tracking(True)
        mark = self.page.last_seq()
        self.x('xdotool', 'click', '1')
        down, up = self.page.wait_messages(mark, {'down', 'up'}, 2)
        self.assertEqual((down['x'], down['y'], up['button']), (500 - PRIMARY_X, 500, 0))
        self.assertEqual(self.page.devtools.evaluate('vornCheck.connections'), connections)

    def test_a_helper_that_stops_answering_is_said_so_within_seconds(self):
        # A helper stuck with its socket open (stopped here) looks like a still
        # pointer: the page, tracking, asks it and says so when no answer comes.
        self.page.set_tracking(True)
        ask = "vornCheck.answering"
        wait_for(lambda: self.page.devtools.evaluate(ask) is True, 'the helper to answer')
        pid = self.desktop.helper.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            # pingAfter and answerTimeout, 2 s each, after the helper's last message.
            wait_for(lambda: self.page.devtools.evaluate(ask) is False, 'the page to say it does not answer', 8)
            took = time.monotonic() - stopped
            self.assertEqual(self.page.status()['title'], 'Connected — Vorn Helper does not answer')
            self.assertEqual(self.page.state(), 'connected', 'still connected')
            self.page.devtools.screenshot(self.artifacts / 'check-page-not-answering.png')
        finally:
            os.kill(pid, signal.SIGCONT)
        wait_for(lambda: self.page.devtools.evaluate(ask) is True, 'the page to hear it again', 8)
        self.assertEqual(self.page.status()['title'], 'Connected — tracking the pointer')
        print(f'a stopped helper was told {took:.1f} s after it stopped', file=sys.stderr)

    def test_a_monitor_change_sends_displays_that_the_page_draws(self):
        hello = self.hello()
        main_id = hello['displays'][0]['id']

        def change_left(geometry):
            mark = self.page.last_seq()
            self.x('xrandr', '--delmonitor', 'LEFT')
            self.x('xrandr', '--setmonitor', 'LEFT', geometry, 'screen')
            return mark

        def settled(mark, left):
            """The display list the page received once it holds `left`."""
            def probe():
                lists = [m['displays'] for m in self.page.messages(mark, {'displays'})]
                frame = ('x', 'y', 'width', 'height')
                if lists and any(all(d[k] == left[k] for k in frame) for d in lists[-1]):
                    return lists[-1]
                return None
            return wait_for(probe, f'a displays message with the left monitor at {left}')

        mark = change_left('1280/339x1024/271+640+56')
        self.addCleanup(lambda: settled(change_left(LEFT_GEOMETRY), LEFT))
        smaller = dict(x=640 - PRIMARY_X, y=56, width=1280, height=1024, pixelWidth=1280,
                       pixelHeight=1024, scale=1, main=False)
        displays = settled(mark, smaller)
        self.assert_displays(displays, [MAIN, smaller])
        self.assertEqual(displays[0]['id'], main_id, 'the unchanged monitor keeps its id')
        wait_for(lambda: self.page.devtools.evaluate('vornCheck.displays.length === 2 && '
                                                     f'vornCheck.displays[1].x === {smaller["x"]}'),
                 'the page to take the new list')
        self.assert_drawn(displays)
        self.assertEqual(self.page.state(), 'connected')

    def test_a_page_from_another_origin_is_refused_and_says_so(self):
        other = self.desktop.open_page(self.desktop.foreign_url)
        try:
            other.wait_state('refused')
            status = other.status()
            self.assertEqual(status['title'], 'Vorn Helper refused this page')
            self.assertIn(f'port {PORTS[0]}', status['detail'])
            self.assertIn(self.desktop.foreign_url.removesuffix('/check/'), status['detail'])
            self.assertIn(self.desktop.foreign_url.replace('127.0.0.2', '127.0.0.1'), status['detail'])
            self.assertEqual(other.messages(), [], 'a refused page hears nothing')
            other.devtools.screenshot(self.artifacts / 'check-page-refused.png')
        finally:
            other.devtools.call('Page.close')
        self.assertEqual(self.page.state(), 'connected', 'the allowed page is unaffected')

    def test_a_public_page_says_the_browser_blocks_it_and_connects_once_allowed(self):
        # Headless, nobody answers the browser's question: the permission is denied.
        page = self.desktop.open_page(self.desktop.public_url)
        try:
            page.wait_state('blocked', timeout=10)
            status = page.status()
            self.assertEqual(status['title'], 'This browser blocks this site from reaching Vorn Helper')
            self.assertIn('site’s settings', status['detail'])
            self.assertNotIn('not running', status['detail'])
            self.assertTrue(page.devtools.evaluate("!document.getElementById('retry').hidden"))
            page.devtools.screenshot(self.artifacts / 'check-page-public-blocked.png')

            # The person allows it in the site's settings: no reload needed.
            self.desktop.browser.call('Browser.setPermission', permission={'name': 'loopback-network'},
                                      setting='granted', origin=self.desktop.public_origin)
            page.wait_state('connected', timeout=5)
            self.assertEqual(page.devtools.evaluate('vornCheck.connections'), 1)
            page.set_tracking(True)
            mark = page.last_seq()
            self.x('xdotool', 'mousemove', '2400', '500', 'sleep', '0.1', 'click', '1')
            down, _ = page.wait_messages(mark, {'down', 'up'}, 2)
            self.assertEqual((down['x'], down['y']), (2400 - PRIMARY_X, 500))
            page.devtools.screenshot(self.artifacts / 'check-page-public-allowed.png')
        finally:
            page.devtools.call('Page.close')
        self.assertEqual(self.page.state(), 'connected', 'the local page is unaffected')

    def test_firefox_asking_on_a_page_told_it_is_public_is_said_as_a_question(self):
        # Served from 127.0.0.1, the page takes itself for local, where no
        # browser asks; Firefox told to count its server as public, with its
        # blocking on, asks about a request to the helper's port and holds it
        # (headless, nobody answers). Told by ?public, the page says so
        # instead of "No helper answers" once the socket beside it hangs.
        if not shutil.which('firefox-esr'):
            self.skipTest('needs firefox-esr')
        home = self.desktop.home / 'firefox'
        env = browsers.browser_env(home)
        env['MOZ_HEADLESS'] = '1'
        prefs = {'network.lna.address_space.public.override': f'127.0.0.1:{self.desktop.servers[2].server_port}',
                 'network.lna.blocking': True, 'network.lna.websocket.enabled': True}
        QuietHandler.reports.clear()
        firefox = self.desktop.processes.spawn('firefox', browsers.firefox(
            home / 'profile', self.desktop.public_url + '?public&report', prefs), env)
        try:
            try:
                # Firefox starts slowly on a loaded machine; a page that read the
                # hanging socket as silence says "absent" within seconds.
                wait_for(lambda: {'asking', 'absent'} & {r['kind'] for r in QuietHandler.reports},
                         'the page to say “asking”', 60)
            except AssertionError as error:
                raise AssertionError(f'{error}; it said {[r["kind"] for r in QuietHandler.reports]}') from None
            kinds = [r['kind'] for r in QuietHandler.reports]
            self.assertNotIn('absent', kinds)
            self.assertEqual(QuietHandler.reports[-1]['title'], 'Answer your browser’s question')
        finally:
            self.desktop.processes.stop(firefox)

    def test_another_users_page_moves_past_this_helper_to_its_own(self):
        # A shared machine: this user's helper holds the first port, another
        # user's helper the next; that user's page is refused by ours and
        # finds theirs. Starting programs as another user needs root.
        if os.geteuid() != 0:
            self.skipTest(f'only root can run a helper and a browser as uid {OTHER_UID}')
        page, processes = self.desktop.start_other_user(OTHER_UID)
        try:
            page.wait_state('connected')
            self.assertEqual(page.devtools.evaluate('vornCheck.port'), PORTS[1])
            self.assertEqual(page.devtools.evaluate(
                "document.getElementById('hello-port').textContent"), str(PORTS[1]))
            self.assertEqual([m['type'] for m in page.messages()], ['hello'])
            page.devtools.screenshot(self.artifacts / 'check-page-other-user.png')
        finally:
            page.devtools.call('Page.close')
            for process in processes:
                self.desktop.processes.stop(process)
        self.assertEqual(self.page.state(), 'connected', "this user's page is unaffected")


def port_taken(port):
    with socket.socket() as probe:
        return probe.connect_ex(('127.0.0.1', port)) == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--helper', default=os.environ.get('VORN_HELPER'),
                        help='the vorn-helper executable (default: $VORN_HELPER)')
    parser.add_argument('--artifacts', default=os.environ.get('VORN_E2E_ARTIFACTS', '.'),
                        help='where screenshots and logs go (default: the current directory)')
    args, rest = parser.parse_known_args()
    if not args.helper:
        parser.error('say where the helper is: --helper PATH')
    isolate()
    if os.environ.get(ISOLATED):
        loopback_up()
    CheckPageTest.helper = str(Path(args.helper).resolve())
    CheckPageTest.artifacts = Path(args.artifacts).resolve()
    CheckPageTest.artifacts.mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == '__main__':
    main()
