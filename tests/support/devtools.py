"""Chromium driven over its DevTools protocol: one target (a page, or the
browser itself) per connection."""

import asyncio
import base64
import json
import sys
from pathlib import Path

import websockets

from local import wait_for


def devtools_port(profile, name='chromium'):
    """The DevTools port a Chromium started with --remote-debugging-port=0 and
    --user-data-dir=`profile` chose, and its browser target's path."""
    active = Path(profile) / 'DevToolsActivePort'

    def written():  # the file appears before its lines are in it
        lines = active.exists() and active.read_text().split('\n')
        return lines and len(lines) >= 2 and lines[0].isdigit() and lines[1] and lines

    lines = wait_for(written, f'{name} to open its DevTools port', 30)
    return int(lines[0]), lines[1]


class DevTools:
    """One Chromium page, driven over the DevTools protocol."""

    def __init__(self, url):
        self.loop = asyncio.new_event_loop()
        self.ws = self.loop.run_until_complete(self._connect(url))
        self.last_id = 0

    @staticmethod
    async def _connect(url):
        return await websockets.connect(url, max_size=None, ping_interval=None)

    def call(self, method, **params):
        return self.loop.run_until_complete(self._call(method, params))

    async def _call(self, method, params):
        self.last_id += 1
        await self.ws.send(json.dumps({'id': self.last_id, 'method': method, 'params': params}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if reply.get('id') == self.last_id:
                if 'error' in reply:
                    raise RuntimeError(f'{method}: {reply["error"]}')
                return reply['result']

    def evaluate(self, expression):
        result = self.call('Runtime.evaluate', expression=expression, returnByValue=True,
                           awaitPromise=True)
        if 'exceptionDetails' in result:
            raise AssertionError(f'{expression}: {result["exceptionDetails"]}')
        return result['result'].get('value')

    def screenshot(self, path):
        size = self.call('Page.getLayoutMetrics')['cssContentSize']
        clip = dict(x=0, y=0, width=size['width'], height=size['height'], scale=1)
        shot = self.call('Page.captureScreenshot', format='png', clip=clip,
                         captureBeyondViewport=True)
        Path(path).write_bytes(base64.b64decode(shot['data']))
        print(f'screenshot: {path}', file=sys.stderr)

    def close(self):
        self.loop.run_until_complete(self.ws.close())
        self.loop.close()
