#!/usr/bin/python3
"""The web client module in a headless browser against the real helper.

A two-monitor Xvfb (the main monitor on the right, no tray), and three free
loopback ports: a server answering 403 holds the first, a silent one (it
accepts and never answers) the second, and the helper, told to use all three,
takes the third. A small page imports web/client/vorn-helper.js as the web app
would and runs the commands this script sends it over plain HTTP, so Chromium
and Firefox are driven the same way. Input goes in through XTEST (xdotool).

    client_module_test.py --helper build/src/vorn-helper --browser chromium|firefox [--artifacts DIR]
"""

import argparse
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import sys
import threading
import time
import unittest
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / 'support')]
import browsers  # noqa: E402
from module_page import PAGE_ROOT, Channel, PageHandler, Server  # noqa: E402
from local import free_ports, wait_for  # noqa: E402
from processes import Processes  # noqa: E402
from xserver import Xvfb  # noqa: E402

PRIMARY_X = 1920  # Xvfb.two_monitors(): the main monitor is the right one
BROWSERS = {'chromium': 'chromium', 'firefox': 'firefox-esr'}

# pageTime(t) of a click lies before the moment the page heard of it by the
# click's own delivery time less the fastest delivery seen: a millisecond or
# two on an idle machine (the figures are printed), but a single click can
# wait far longer on a machine busy with other builds. So every click must be
# on time or early, and the closest of them within this bound.
CLICK_HEARD_WITHIN_MS = 25
# The estimate is high by the fastest delivery in its window, which stays
# short even on a busy machine.
ESTIMATE_HIGH_BY_MS = 25
# How finely each browser's performance.now() counts for an ordinary page.
# Both coarsen with jitter: a reading is the step below the true time or the
# step above it, so every page time is off by up to this much either way.
RESOLUTION_MS = {'chromium': 0.1, 'firefox': 1.0}


class Forbidding(http.server.BaseHTTPRequestHandler):
    """Answers every request as the helper answers a page it refuses."""

    def do_GET(self):
        self.send_response(403)
        self.send_header('Content-Length', '0')
        self.send_header('Connection', 'close')
        self.end_headers()

    def log_message(self, *args):
        pass


class Silent:
    """Accepts connections and never answers, holding them open."""

    def __init__(self, port):
        self.listener = socket.create_server(('127.0.0.1', port))
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


def need_tools(browser):
    """The X server, its tools and the browser the tests start."""
    tools = ('Xvfb', 'xrandr', 'xdotool', BROWSERS[browser])
    missing = [tool for tool in tools if not shutil.which(tool)]
    if missing:
        raise RuntimeError('missing tools: ' + ', '.join(missing))


class ClientModuleTest(unittest.TestCase):
    helper_path = None
    browser = None
    artifacts = None

    @classmethod
    def setUpClass(cls):
        need_tools(cls.browser)
        cls.processes = Processes(cls.artifacts)
        cls.servers = []
        cls.xvfb = Xvfb().__enter__()
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.xvfb.two_monitors()
        cls.ports = free_ports(3)
        forbidding = Server(('127.0.0.1', cls.ports[0]), Forbidding)
        threading.Thread(target=forbidding.serve_forever, daemon=True).start()
        cls.servers.append(forbidding)
        cls.silent = Silent(cls.ports[1])
        # Not a first launch: no tray menu pops up to grab the pointer.
        config = Path(cls.xvfb.env['XDG_CONFIG_HOME']) / 'vorn-helper'
        config.mkdir(parents=True, exist_ok=True)
        (config / 'vorn-helper.conf').write_text('[General]\nlaunchedBefore=true\n')
        cls.start_helper()

        cls.channel = Channel()
        handler = type('Handler', (PageHandler,), {'channel': cls.channel})
        web = Server(('127.0.0.1', 0), functools.partial(handler, directory=str(PAGE_ROOT)))
        threading.Thread(target=web.serve_forever, daemon=True).start()
        cls.servers.append(web)
        url = f'http://127.0.0.1:{web.server_port}/?ports={",".join(map(str, cls.ports))}'
        home = Path(cls.xvfb.root) / 'browser'
        env = browsers.browser_env(home)
        if cls.browser == 'firefox':
            env['MOZ_HEADLESS'] = '1'
            command = browsers.firefox(home / 'profile', url)
        else:
            command = browsers.chromium(home / 'profile', url)
        cls.loaded_at = time.monotonic()
        cls.processes.spawn(cls.browser, command, env)
        cls.js('return true', timeout=60)  # the page is up and listening

    @classmethod
    def start_helper(cls):
        env = dict(cls.xvfb.env, VORN_HELPER_PORTS=','.join(map(str, cls.ports)))
        cls.helper = cls.processes.spawn('helper', [cls.helper_path], env)

    @classmethod
    def tearDownClass(cls):
        cls.processes.stop_all()
        for server in cls.servers:
            server.shutdown()
            server.server_close()
        if getattr(cls, 'silent', None):
            cls.silent.close()
        cls.xvfb.__exit__(None, None, None)

    @classmethod
    def js(cls, code, timeout=30.0):
        return cls.channel.run(code, timeout)

    def tearDown(self):
        if self.helper.poll() is not None:
            self.fail(f'the helper exited with status {self.helper.returncode}:\n'
                      f'{self.processes.output(self.helper)[-4000:]}')

    # -- helpers

    def x(self, *args):
        self.xvfb.run(*args)

    def wait_state(self, state, timeout=30.0):
        try:
            return wait_for(lambda: self.js(f'return helper.state === {json.dumps(state)} && '
                                             '{state: helper.state, port: helper.port}'),
                            f'the helper to be {state}', timeout, interval=0.1)
        except AssertionError as error:
            seen = self.js('return seen.states.map(s => `${s.state} ${s.reason}`)')
            raise AssertionError(f'{error}; states: {seen}') from None

    def start_tracking(self):
        wait_for(lambda: self.js("return helper.state !== 'searching'"), 'the search to end', 30, 0.1)
        self.assertTrue(self.js('return helper.track(true)'), 'the track command went out')
        self.wait_state('tracking')

    def pointer_count(self):
        return self.js('return seen.pointer.length')

    def wait_pointer(self, after, types, count, timeout=10.0):
        def enough():
            found = [p for p in self.js(f'return seen.pointer.slice({after})') if p['type'] in types]
            return found if len(found) >= count else None
        return wait_for(enough, f'{count} {"/".join(sorted(types))} event(s)', timeout, interval=0.1)

    def click(self, rx, ry, xbutton):
        """Presses and releases at an X root position; returns the page's down and up."""
        self.x('xdotool', 'mousemove', str(rx), str(ry))
        time.sleep(0.1)
        mark = self.pointer_count()
        self.x('xdotool', 'mousedown', str(xbutton), 'sleep', '0.05', 'mouseup', str(xbutton))
        return self.wait_pointer(mark, {'down', 'up'}, 2)

    # -- the tests, in order: the last one restarts the helper

    def test_1_the_search_passes_a_refusing_and_a_silent_port(self):
        state = self.wait_state('connected')
        self.assertEqual(state['port'], self.ports[2])
        states = self.js('return seen.states')
        self.assertEqual([s['kind'] for s in states], ['searching', 'connected'], 'no unavailable on the way')
        hello = self.js('return seen.hellos[0]')
        self.assertEqual(hello['port'], self.ports[2])
        self.assertEqual(hello['protocol'], 1)
        self.assertEqual(self.js('return helper.version'), hello['version'])
        frames = [(d['x'], d['y'], d['width'], d['height'], d['main']) for d in hello['displays']]
        self.assertEqual(frames, [(0, 0, 1920, 1080, True), (-1920, 0, 1920, 1080, False)])
        self.assertEqual(self.js('return helper.displays'), hello['displays'])
        print(f'{self.browser}: connected after {states[-1]["heard"] / 1000:.1f} s of page time', file=sys.stderr)

    def test_2_pointer_events_arrive_at_the_right_positions_on_the_page_clock(self):
        self.start_tracking()
        cases = [
            # name, X root position, X button, page button, position in the helper's space
            ('primary on the main monitor', (2500, 400), 1, 0, (580, 400)),
            ('secondary on the left monitor', (300, 700), 3, 1, (-1620, 700)),
            ('middle at the left monitor’s top-left corner', (0, 0), 2, 2, (-1920, 0)),
            ('back at the main monitor’s bottom-right corner', (3839, 1079), 8, 3, (1919, 1079)),
        ]
        early = []
        for name, (rx, ry), xbutton, button, (x, y) in cases:
            with self.subTest(name):
                down, up = self.click(rx, ry, xbutton)
                for event in (down, up):
                    self.assertEqual((event['x'], event['y'], event['button']), (x, y, button))
                    self.assertLessEqual(event['pageTime'], event['receivedAt'])
                    self.assertLessEqual(event['receivedAt'], event['heard'])
                    early.append(event['heard'] - event['pageTime'])
                self.assertEqual((down['type'], up['type']), ('down', 'up'))
                self.assertLessEqual(down['t'], up['t'])
        self.assertLess(min(early, default=float('inf')), CLICK_HEARD_WITHIN_MS, early)
        print(f'{self.browser}: pageTime of a click before the page heard of it by '
              f'{min(early):.2f}–{max(early):.2f} ms (median {sorted(early)[len(early) // 2]:.2f})',
              file=sys.stderr)

        mark = self.pointer_count()
        self.x('xdotool', 'mousemove', '1000', '300', 'sleep', '0.1', 'mousemove', '2000', '640')
        moves = self.wait_pointer(mark, {'move'}, 2)
        self.assertEqual((moves[-1]['x'], moves[-1]['y']), (2000 - PRIMARY_X, 640))
        self.assertIn((1000 - PRIMARY_X, 300), [(m['x'], m['y']) for m in moves])

    def test_3_the_offset_estimate_is_never_low_and_close(self):
        self.start_tracking()
        # Moves for two seconds give the estimate its samples.
        mark = self.pointer_count()
        steps = []
        for i in range(1, 101):
            steps += ['mousemove', str(1500 + 7 * i), str(200 + 3 * i), 'sleep', '0.02']
        self.x('xdotool', *steps)
        self.wait_pointer(mark, {'move'}, 20)
        true = self.js('return clockOffset(500)')
        estimate = self.js('return helper.offset')
        offsets = [p['offset'] for p in self.js('return seen.pointer')[-20:]]
        # The page's readings are coarse (see RESOLUTION_MS), which widens both bounds.
        step = RESOLUTION_MS[self.browser]
        low, high = true['low'] - step, true['high'] + step
        print(f'{self.browser}: offset estimate − true offset between {estimate - high:+.3f} and '
              f'{estimate - low:+.3f} ms; over the last {len(offsets)} events it moved by '
              f'{max(offsets) - min(offsets):.3f} ms', file=sys.stderr)
        # The estimate is high by the fastest delivery seen, never low beyond the clock's step.
        self.assertGreaterEqual(estimate, low)
        self.assertLess(estimate - high, ESTIMATE_HIGH_BY_MS)

    def test_4_after_the_helper_restarts_the_page_is_tracking_again(self):
        self.start_tracking()
        mark_states = self.js('return seen.states.length')
        self.processes.stop(self.helper, signal.SIGKILL)
        lost = wait_for(lambda: [s for s in self.js(f'return seen.states.slice({mark_states})') if s.get('lost')],
                        'the page to notice the helper is gone')
        self.assertEqual(lost[0]['state'], 'searching')
        time.sleep(2)  # a few searches find nothing
        self.assertIn(self.js('return helper.state'), ('searching', 'unavailable'))
        self.start_helper()
        started = time.monotonic()
        state = self.wait_state('tracking', timeout=30)
        print(f'{self.browser}: tracking again {time.monotonic() - started:.1f} s after the helper restarted',
              file=sys.stderr)
        self.assertEqual(state['port'], self.ports[2])
        self.assertEqual(self.js('return seen.hellos.length'), 2)
        # The page asked nothing: the module asked for tracking again.
        down, up = self.click(2300, 500, 1)
        self.assertEqual((down['x'], down['y'], down['button'], up['type']), (2300 - PRIMARY_X, 500, 0, 'up'))


def main(test_class=None, name='client'):
    """Runs test_class (this file's tests by default) against one browser,
    its logs in ARTIFACTS/NAME-BROWSER."""
    test_class = test_class or ClientModuleTest
    parser = argparse.ArgumentParser(description=sys.modules['__main__'].__doc__.split('\n')[0])
    parser.add_argument('--helper', default=os.environ.get('VORN_HELPER'),
                        help='the vorn-helper executable (default: $VORN_HELPER)')
    parser.add_argument('--browser', choices=sorted(BROWSERS), default='chromium')
    parser.add_argument('--artifacts', default='.', help='where the logs go (default: here)')
    args, rest = parser.parse_known_args()
    if not args.helper:
        parser.error('say where the helper is: --helper PATH')
    test_class.helper_path = str(Path(args.helper).resolve())
    test_class.browser = args.browser
    test_class.artifacts = Path(args.artifacts).resolve() / f'{name}-{args.browser}'
    test_class.artifacts.mkdir(parents=True, exist_ok=True)
    unittest.main(module='__main__', argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == '__main__':
    main()
