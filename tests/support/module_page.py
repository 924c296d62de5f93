"""The client module's test page (tests/e2e/client_page/) in a headless
browser: served with the module under /client/, the uptime clock at /clock,
and driven through a command channel over plain HTTP, so Chromium and
Firefox are driven the same way."""

import functools
import html
import http.server
import itertools
import json
import queue
import sys
import threading
import time
import urllib.request
from pathlib import Path

import browsers
from devtools import DevTools, devtools_port
from local import wait_for

TESTS = Path(__file__).resolve().parents[1]
PAGE_ROOT = TESTS / 'e2e' / 'client_page'
CLIENT_ROOT = TESTS.parent / 'web' / 'client'


def uptime_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


class Channel:
    """The page's side of the conversation: commands out, results back."""

    def __init__(self):
        self.commands = queue.Queue()
        self.results = {}
        self.ready = threading.Condition()
        self.ids = itertools.count(1)

    def run(self, code, timeout=30.0):
        """Runs `code` as the body of an async function in the page; returns its value."""
        command_id = next(self.ids)
        self.commands.put({'id': command_id, 'code': code})
        with self.ready:
            if not self.ready.wait_for(lambda: command_id in self.results, timeout):
                raise AssertionError(f'the page did not run: {code}')
            result = self.results.pop(command_id)
        if 'error' in result:
            raise AssertionError(f'{code}: {result["error"]}')
        return result.get('value')

    def answer(self, result):
        with self.ready:
            self.results[result['id']] = result
            self.ready.notify_all()


class PageHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the test page, the client module under /client/, the uptime
    clock and the command channel."""

    channel = None
    sent_headers = {}  # with every response, such as a Content-Security-Policy
    embed = None  # the page that frames the module's page, at /embed
    # Kept-alive connections without Nagle's delay: short round trips for the clock.
    protocol_version = 'HTTP/1.1'
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def translate_path(self, path):
        if path.startswith('/client/'):
            return str(CLIENT_ROOT / path[len('/client/'):].split('?')[0])
        return super().translate_path(path)

    def end_headers(self):
        for name, value in self.sent_headers.items():
            self.send_header(name, value)
        super().end_headers()

    def reply(self, status, body=b'', kind='text/plain'):
        self.send_response(status)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith('/clock'):
            self.reply(200, repr(uptime_ms()).encode())
        elif self.path.startswith('/embed') and self.embed:
            self.reply(200, self.embed.encode(), 'text/html; charset=utf-8')
        elif self.path.startswith('/command'):
            try:
                command = self.channel.commands.get(timeout=10)
            except queue.Empty:
                self.reply(204)
                return
            self.reply(200, json.dumps(command).encode(), 'application/json')
        else:
            super().do_GET()

    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        self.channel.answer(json.loads(body))
        self.reply(204)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):  # a browser that went away
            super().handle_error(request, client_address)


class ModulePage:
    """One headless browser ('chromium' or 'firefox') with one page of the
    client module, trying `ports`, on a server of its own. `public`: the
    browser counts that server as a public address, as it counts the Vorn web
    app's. `prefs`: Firefox preferences; `permission`: Chromium's loopback
    permission for the page's origin, set before it loads. `display`: headful
    on that X display, where the browser asks the person its own questions.
    `query`: more of the page's address (such as `&tabs=2`). `headers`: sent
    with every response. `framed_with`: the browser opens a page of another
    origin (localhost) that frames the module's page, with this `allow`
    attribute (None: not framed); `permission` is then the top page's."""

    def __init__(self, browser, ports, processes, root, public=False, prefs=None, permission=None, display=None,
                 query='', headers=None, framed_with=None):
        self.channel = Channel()
        handler = type('Handler', (PageHandler,), {'channel': self.channel, 'sent_headers': headers or {}})
        self.server = Server(('127.0.0.1', 0), functools.partial(handler, directory=str(PAGE_ROOT)))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        port = self.server.server_port
        self.origin = f'http://127.0.0.1:{port}'
        url = f'{self.origin}/?ports={",".join(map(str, ports))}{"&public" if public else ""}{query}'
        if framed_with is not None:
            handler.embed = (f'<!DOCTYPE html><title>Embedding page</title>'
                             f'<iframe src="{html.escape(url)}" allow="{html.escape(framed_with)}"></iframe>')
            self.top_origin = f'http://localhost:{port}'
            url = f'{self.top_origin}/embed'
        else:
            self.top_origin = self.origin
        home = Path(root) / f'browser-{port}'
        env = browsers.browser_env(home, display)
        headful = display is not None
        self.processes = processes
        self.browser_target = None
        if browser == 'firefox':
            if not headful:
                env['MOZ_HEADLESS'] = '1'
            if public:
                prefs = {'network.lna.address_space.public.override': f'127.0.0.1:{port}', **(prefs or {})}
            self.process = processes.spawn(f'firefox-{port}', browsers.firefox(home / 'profile', url, prefs, headful),
                                           env)
        else:
            profile = home / 'profile'
            extra = [f'--ip-address-space-overrides=127.0.0.1:{port}=public'] if public else []
            self.process = processes.spawn(f'chromium-{port}', browsers.chromium(
                profile, 'about:blank', '--remote-debugging-port=0', *extra, headful=headful), env)
            debug_port, path = devtools_port(profile)
            self.devtools_http = f'http://127.0.0.1:{debug_port}'
            self.browser_target = DevTools(f'ws://127.0.0.1:{debug_port}{path}')
            if permission:
                self.set_permission(permission)
            self.browser_target.call('Target.createTarget', url=url)
        self.js('return true', timeout=60)  # the page is up and listening

    def js(self, code, timeout=30.0):
        """Runs `code` as the body of an async function in the page; returns its value."""
        return self.channel.run(code, timeout)

    def set_permission(self, setting):
        """Chromium: the person's answer for this origin, as the site settings would hold it."""
        self.browser_target.call('Browser.setPermission', permission={'name': 'loopback-network'},
                                 setting=setting, origin=self.top_origin)

    def states(self):
        return self.js('return seen.states')

    def wait_kind(self, kinds, timeout):
        """Waits until the module's state is of one of `kinds`; returns {kind, reason, state}."""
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
            target = [t for t in json.load(reply) if t['type'] == 'page' and t['url'].startswith(self.top_origin)][0]
        page = DevTools(target['webSocketDebuggerUrl'])
        try:
            page.screenshot(path)
        finally:
            page.close()

    def close(self):
        if self.browser_target:
            self.browser_target.close()
        self.processes.stop(self.process)
        self.server.shutdown()
        self.server.server_close()
