#!/usr/bin/python3
"""The web client module on a page the browser counts as public, as the Vorn
web app's own page is: the browsers put its connections to this computer's
loopback address behind a permission.

The page is served from 127.0.0.1 (an origin the helper accepts), and the
browser is told to count that server as a public address: Chromium with
--ip-address-space-overrides, Firefox with network.lna.address_space.public.override.
Chromium's permission is set over the DevTools protocol (headless, unanswered,
it is denied); Firefox's through its preferences. A two-monitor Xvfb
and the helper as in client_module_test.py, which drives the page the same way.

    public_page_test.py --helper build/src/vorn-helper --browser chromium|firefox [--artifacts DIR]
"""

import sys
import time
import unittest
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / 'support')]
import client_module_test  # noqa: E402
from client_module_test import PRIMARY_X  # noqa: E402
from module_page import ModulePage  # noqa: E402
from local import free_ports, wait_for  # noqa: E402
from processes import Processes  # noqa: E402
from xserver import Xvfb  # noqa: E402

BLOCKED_WITHIN_S = 10
NOT_RUNNING = 'not running'


class HelperOnXvfb(unittest.TestCase):
    """The helper on three free ports of a two-monitor Xvfb with a tray host,
    for the tests of one browser."""

    helper_path = None
    browser = None
    artifacts = None

    @classmethod
    def setUpClass(cls):
        client_module_test.need_tools(cls.browser)
        cls.processes = Processes(cls.artifacts)
        cls.xvfb = Xvfb().__enter__()
        try:
            cls.xvfb.two_monitors()
            config = Path(cls.xvfb.env['XDG_CONFIG_HOME']) / 'vorn-helper'
            config.mkdir(parents=True, exist_ok=True)
            (config / 'vorn-helper.conf').write_text('[General]\nlaunchedBefore=true\n')
            cls.ports = free_ports(3)
            env = dict(cls.xvfb.env, VORN_HELPER_PORTS=','.join(map(str, cls.ports)))
            cls.helper = cls.processes.spawn('helper', [cls.helper_path], env)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.processes.stop_all()
        cls.xvfb.__exit__(None, None, None)

    def tearDown(self):
        if self.helper.poll() is not None:
            self.fail(f'the helper exited with status {self.helper.returncode}:\n'
                      f'{self.processes.output(self.helper)[-4000:]}')


class PublicPageTest(HelperOnXvfb):
    def open(self, **kwargs):
        page = ModulePage(self.browser, self.ports, self.processes, self.xvfb.root, public=True, **kwargs)
        self.addCleanup(page.close)
        return page

    def assert_never_not_running(self, page):
        said = [s['reason'] for s in page.states() if NOT_RUNNING in s['reason']]
        self.assertEqual(said, [], 'the module must not call a blocked helper “not running”')

    def track_and_click(self, page):
        """Tracks, clicks on the main monitor through XTEST; returns the page's down."""
        self.assertTrue(page.js('return helper.track(true)'))
        page.wait_kind('tracking', 10)
        self.xvfb.run('xdotool', 'mousemove', '2500', '400')
        time.sleep(0.2)
        mark = page.js('return seen.pointer.length')
        self.xvfb.run('xdotool', 'mousedown', '1', 'sleep', '0.05', 'mouseup', '1')
        events = wait_for(lambda: [p for p in page.js(f'return seen.pointer.slice({mark})')
                                   if p['type'] in ('down', 'up')][:2] or None, 'a click on the page', 10, 0.1)
        down = events[0]
        self.assertEqual((down['type'], down['x'], down['y'], down['button']), ('down', 2500 - PRIMARY_X, 400, 0))
        self.assertTrue(down['display']['main'], 'the event carries the main display')
        self.assertLessEqual(down['pageTime'], down['receivedAt'])
        return down

    # -- Chromium

    def test_chromium_denied_then_granted_reconnects_without_a_reload(self):
        if self.browser != 'chromium':
            self.skipTest('Chromium only: its permission is set over the DevTools protocol')
        page = self.open()
        state = page.wait_kind('blocked', BLOCKED_WITHIN_S)
        print(f'chromium: blocked {page.states()[-1]["heard"] / 1000:.2f} s after the page loaded', file=sys.stderr)
        self.assertEqual(state['state'], 'unavailable')
        self.assertIn('This browser blocks this site from reaching apps on this computer', state['reason'])
        self.assertIn('site’s settings', state['reason'])
        self.assertEqual(page.js('return helper.permission'), 'denied')
        time.sleep(3)
        kinds = [s['kind'] for s in page.states()]
        self.assertEqual(kinds, ['searching', 'blocked'], 'no search while the site is blocked')
        self.assert_never_not_running(page)
        load = page.js('return performance.timeOrigin')

        page.set_permission('granted')
        granted = time.monotonic()
        page.wait_kind('connected', 5)
        print(f'chromium: connected {time.monotonic() - granted:.2f} s after the permission was granted',
              file=sys.stderr)
        self.assertEqual(page.js('return performance.timeOrigin'), load, 'the same page, not reloaded')
        self.assertEqual([s['kind'] for s in page.states()][-2:], ['searching', 'connected'])
        self.track_and_click(page)

    def test_chromium_granted_connects_tracks_and_a_click_arrives(self):
        if self.browser != 'chromium':
            self.skipTest('Chromium only: its permission is set over the DevTools protocol')
        page = self.open(permission='granted')
        page.wait_kind('connected', 10)
        self.assertEqual([s['kind'] for s in page.states()], ['searching', 'connected'])
        self.assertEqual(page.js('return helper.permission'), 'granted')
        self.track_and_click(page)
        capture = page.js('return helper.capture')
        if capture is None:
            print('chromium: this helper sends no capture status', file=sys.stderr)
        else:
            # X11 sees every move and click: tracking is confirmed.
            self.assertEqual((capture['positions'], capture['clicks'], capture['problem']), (True, True, ''))
            wait_for(lambda: page.js('return helper.confirmed'), 'tracking to be confirmed', 5, 0.1)

    # -- Firefox

    def test_firefox_by_default_connects(self):
        if self.browser != 'firefox':
            self.skipTest('Firefox only')
        page = self.open()
        page.wait_kind('connected', 15)
        # Its Permissions API knows the permission, and says nothing was asked.
        self.assertEqual(page.js('return helper.permission'), 'prompt')

    def test_firefox_asking_holds_the_request_and_the_module_says_so(self):
        if self.browser != 'firefox':
            self.skipTest('Firefox only')
        page = self.open(prefs={'network.lna.blocking': True, 'network.lna.websocket.enabled': True})
        state = page.wait_kind('asking', 10)
        print(f'firefox: asking {page.states()[-1]["heard"] / 1000:.2f} s after the page loaded', file=sys.stderr)
        self.assertIn('may be asking you to let this site reach apps on this computer', state['reason'])
        self.assertEqual(page.js('return helper.permission'), 'prompt')
        # The socket hangs, asking nothing, so the plain request goes beside
        # it, as Firefox asks about that; headless, nobody answers: both held.
        time.sleep(3)
        attempts = page.js('return attempts')
        self.assertGreaterEqual(attempts['requests'], 1, attempts)
        self.assertIn(page.js('return helper.kind'), ('asking', 'unconfirmed'))
        self.assert_never_not_running(page)

    def test_firefox_allowed_connects_tracks_and_a_click_arrives(self):
        if self.browser != 'firefox':
            self.skipTest('Firefox only')
        page = self.open(prefs={'network.lna.blocking': True, 'network.lna.websocket.enabled': True,
                                'permissions.default.loopback-network': 1})
        page.wait_kind('connected', 15)
        # Allowed by the preference, yet the Permissions API still says "prompt".
        self.assertEqual(page.js('return helper.permission'), 'prompt')
        self.track_and_click(page)

    # -- What the page itself forbids

    def test_a_policy_that_leaves_the_helper_out_names_the_sources_that_let_it_in(self):
        # Chromium's permission granted, Firefox's by default: only the policy stands in the way.
        permission = 'granted' if self.browser == 'chromium' else None
        page = self.open(permission=permission, headers={'Content-Security-Policy': "connect-src 'self'"})
        state = page.wait_kind('csp', 10)
        self.assertEqual(state['state'], 'unavailable')
        sources = state['reason'].split('Add these sources to its connect-src: ')[1]
        self.assertEqual(sources.split(), [f'{scheme}://127.0.0.1:{port}' for scheme in ('ws', 'http')
                                           for port in self.ports])
        self.assert_never_not_running(page)
        time.sleep(2)
        self.assertEqual([s['kind'] for s in page.states()], ['searching', 'csp'],
                         'no search goes on against the policy')

        fixed = self.open(permission=permission, headers={'Content-Security-Policy': f"connect-src 'self' {sources}"})
        fixed.wait_kind('connected', 15)
        self.track_and_click(fixed)

    def test_chromium_a_frame_not_given_the_permission_says_how_to_give_it(self):
        if self.browser != 'chromium':
            self.skipTest('Chromium only: Firefox does not tell a frame what its permissions policy allows')
        # Unanswered, the question would be denied; a frame without the
        # permission is never asked at all, and the module says what helps.
        page = self.open(framed_with='')
        state = page.wait_kind('frame', 10)
        self.assertIn('<iframe allow="loopback-network" …>', state['reason'])
        self.assert_never_not_running(page)

        # Passed on by the embedding page, whose answer is granted.
        allowed = self.open(permission='granted', framed_with='loopback-network')
        allowed.wait_kind('connected', 15)
        self.track_and_click(allowed)


if __name__ == '__main__':
    client_module_test.main(PublicPageTest, 'public')
