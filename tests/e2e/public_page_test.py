#!/usr/bin/python3
"""The web client module on a page the browser counts as public, as the Vorn
web app's own page is: the browsers put its connections to this computer's
loopback address behind a permission.

The page is served from 127.0.0.1 (an origin the helper accepts), and the
browser is told to count that server as a public address: Chromium with
--ip-address-space-overrides, Firefox with network.lna.address_space.public.override.
Chromium's permission is set over the DevTools protocol (headless, unanswered,
it is denied); Firefox's through its preferences. A two-monitor Xvfb, trayer
and the helper as in client_module_test.py, which drives the page the same way.

    public_page_test.py --helper build/src/vorn-helper --browser chromium|firefox [--artifacts DIR]
"""

import argparse
import functools
import json
import os
import shutil
import sys
import threading
import time
import unittest
import urllib.request
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / 'support')]
import browsers  # noqa: E402
from client_module_test import BROWSERS, PAGE_ROOT, PRIMARY_X, Channel, PageHandler, Server  # noqa: E402
from devtools import DevTools, devtools_port  # noqa: E402
from local import TRAYER, free_ports, wait_for  # noqa: E402
from processes import Processes  # noqa: E402
from xserver import Xvfb  # noqa: E402

BLOCKED_WITHIN_S = 10
NOT_RUNNING = 'not running'


class Page:
    """One browser with one page of the client module, on its own public-counted server."""

    def __init__(self, test, prefs=None, permission=None):
        self.channel = Channel()
        handler = type('Handler', (PageHandler,), {'channel': self.channel})
        self.server = Server(('127.0.0.1', 0), functools.partial(handler, directory=str(PAGE_ROOT)))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        port = self.server.server_port
        self.origin = f'http://127.0.0.1:{port}'
        url = f'{self.origin}/?ports={",".join(map(str, test.ports))}'
        home = Path(test.xvfb.root) / f'browser-{port}'
        env = browsers.browser_env(home)
        self.browser_target = None
        if test.browser == 'firefox':
            env['MOZ_HEADLESS'] = '1'
            prefs = {'network.lna.address_space.public.override': f'127.0.0.1:{port}', **(prefs or {})}
            self.process = test.processes.spawn(f'firefox-{port}', browsers.firefox(home / 'profile', url, prefs), env)
        else:
            profile = home / 'profile'
            self.process = test.processes.spawn(f'chromium-{port}', browsers.chromium(
                profile, 'about:blank', '--remote-debugging-port=0',
                f'--ip-address-space-overrides=127.0.0.1:{port}=public'), env)
            debug_port, path = devtools_port(profile)
            self.browser_target = DevTools(f'ws://127.0.0.1:{debug_port}{path}')
            if permission:
                self.set_permission(permission)
            self.browser_target.call('Target.createTarget', url=url)
            self.devtools_http = f'http://127.0.0.1:{debug_port}'
        self.js('return true', timeout=60)

    def js(self, code, timeout=30.0):
        return self.channel.run(code, timeout)

    def set_permission(self, setting):
        """Chromium: the person's answer for this origin, as the site settings would hold it."""
        self.browser_target.call('Browser.setPermission', permission={'name': 'loopback-network'},
                                 setting=setting, origin=self.origin)

    def states(self):
        return self.js('return seen.states')

    def wait_kind(self, kinds, timeout):
        kinds = [kinds] if isinstance(kinds, str) else kinds
        try:
            return wait_for(lambda: self.js(f'return {json.dumps(kinds)}.includes(helper.kind) && '
                                            '{kind: helper.kind, reason: helper.reason, state: helper.state}'),
                            f'the module to be {"/".join(kinds)}', timeout, interval=0.1)
        except AssertionError as error:
            raise AssertionError(f'{error}; states: {self.states()}') from None

    def screenshot(self, path):
        """Chromium: the page as it looks."""
        with urllib.request.urlopen(self.devtools_http + '/json/list', timeout=10) as reply:
            target = [t for t in json.load(reply) if t['type'] == 'page' and t['url'].startswith(self.origin)][0]
        page = DevTools(target['webSocketDebuggerUrl'])
        try:
            page.screenshot(path)
        finally:
            page.close()

    def close(self, processes):
        if self.browser_target:
            self.browser_target.close()
        processes.stop(self.process)
        self.server.shutdown()
        self.server.server_close()


class PublicPageTest(unittest.TestCase):
    helper_path = None
    browser = None
    artifacts = None

    @classmethod
    def setUpClass(cls):
        tools = ('Xvfb', 'xrandr', 'xdotool', 'trayer', BROWSERS[cls.browser])
        missing = [tool for tool in tools if not shutil.which(tool)]
        if missing:
            raise RuntimeError('missing tools: ' + ', '.join(missing))
        cls.processes = Processes(cls.artifacts)
        cls.xvfb = Xvfb().__enter__()
        try:
            cls.xvfb.two_monitors()
            cls.processes.spawn('trayer', TRAYER, cls.xvfb.env)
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

    def open(self, **kwargs):
        page = Page(self, **kwargs)
        self.addCleanup(page.close, self.processes)
        return page

    def tearDown(self):
        if self.helper.poll() is not None:
            self.fail(f'the helper exited with status {self.helper.returncode}:\n'
                      f'{self.processes.output(self.helper)[-4000:]}')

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
        started = time.monotonic()
        state = page.wait_kind('blocked', BLOCKED_WITHIN_S)
        print(f'chromium: blocked after {time.monotonic() - started:.1f} s', file=sys.stderr)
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

    def test_firefox_asking_hangs_and_the_module_says_so(self):
        if self.browser != 'firefox':
            self.skipTest('Firefox only')
        page = self.open(prefs={'network.lna.blocking': True, 'network.lna.websocket.enabled': True})
        started = time.monotonic()
        state = page.wait_kind('unconfirmed', 15)
        print(f'firefox: unconfirmed after {time.monotonic() - started:.1f} s', file=sys.stderr)
        self.assertIn('may be asking you to let this site reach apps on this computer', state['reason'])
        self.assertEqual(page.js('return helper.permission'), 'prompt')
        findings = page.js('return seen.states.at(-1).findings')
        self.assertTrue(all(f['silent'] for f in findings), findings)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--helper', default=os.environ.get('VORN_HELPER'),
                        help='the vorn-helper executable (default: $VORN_HELPER)')
    parser.add_argument('--browser', choices=sorted(BROWSERS), default='chromium')
    parser.add_argument('--artifacts', default='.', help='where the logs go (default: here)')
    args, rest = parser.parse_known_args()
    if not args.helper:
        parser.error('say where the helper is: --helper PATH')
    PublicPageTest.helper_path = str(Path(args.helper).resolve())
    PublicPageTest.browser = args.browser
    PublicPageTest.artifacts = Path(args.artifacts).resolve() / f'public-{args.browser}'
    PublicPageTest.artifacts.mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == '__main__':
    main()
