"""A small WebSocket client over asyncio streams, written from the bytes up so
that it can also misbehave: stop reading, close mid-handshake or mid-frame,
send frames of any shape. Loopback only."""

import asyncio
import base64
import json
import os
import struct

HANDSHAKE_TIMEOUT = 10


def request(origin="http://localhost:3000", extra=b""):
    """A browser-like upgrade request; origin None leaves the header out."""
    key = base64.b64encode(os.urandom(16))
    lines = [b"GET / HTTP/1.1", b"Host: 127.0.0.1", b"Upgrade: websocket",
             b"Connection: Upgrade", b"Sec-WebSocket-Version: 13", b"Sec-WebSocket-Key: " + key]
    if origin is not None:
        lines.append(b"Origin: " + origin.encode())
    return b"\r\n".join(lines) + b"\r\n" + extra + b"\r\n"


def frame(opcode, payload=b"", fin=True, mask=True):
    """One client frame: masked as a browser sends it unless mask is False."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask else 0
    if n <= 125:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    stream = (key * (n // 4 + 1))[:n]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")
    return head + key + body


def text(obj):
    return frame(1, json.dumps(obj).encode())


TRACK_ON = text({"type": "track", "on": True})
TRACK_OFF = text({"type": "track", "on": False})
CLOSE = frame(8, struct.pack(">H", 1000))


async def read_frame(reader):
    """(fin, opcode, payload) of the next server frame; server frames are
    never masked. Raises IncompleteReadError when the stream ends."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    if b1 & 0x80:
        raise ValueError("masked frame from the server")
    return bool(b0 & 0x80), b0 & 0x0F, await reader.readexactly(n)


async def read_status(reader):
    """Status line of the HTTP response and its full head."""
    head = await reader.readuntil(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(), head


class Client:
    """One connection. open() completes the handshake and reads the hello."""

    def __init__(self, port, origin="http://localhost:3000"):
        self.port = port
        self.origin = origin
        self.reader = self.writer = None
        self.hello = None

    async def connect(self):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
        return self

    async def open(self, track=False):
        await self.connect()
        self.writer.write(request(self.origin) + (TRACK_ON if track else b""))
        status, _ = await asyncio.wait_for(read_status(self.reader), HANDSHAKE_TIMEOUT)
        if not status.startswith("HTTP/1.1 101"):
            raise RuntimeError("handshake refused: " + status)
        fin, opcode, payload = await asyncio.wait_for(read_frame(self.reader), HANDSHAKE_TIMEOUT)
        self.hello = json.loads(payload)
        if opcode != 1 or not fin or self.hello.get("type") != "hello":
            raise RuntimeError("first message is not a hello: %r" % payload[:80])
        return self

    def send(self, data):
        self.writer.write(data)

    async def close_cleanly(self):
        """Close frame, wait for the reply close frame, end the stream."""
        self.writer.write(CLOSE)
        while True:
            _, opcode, _ = await asyncio.wait_for(read_frame(self.reader), HANDSHAKE_TIMEOUT)
            if opcode == 8:
                break
        self.abort()

    def abort(self):
        if self.writer:
            self.writer.close()

    async def closed_by_peer(self, timeout):
        """True when the server ends the connection within timeout seconds,
        draining whatever it still sends."""
        try:
            async with asyncio.timeout(timeout):
                while await self.reader.read(65536):
                    pass
            return True
        except (asyncio.TimeoutError, TimeoutError):
            return False
        except ConnectionError:
            return True
