#!/usr/bin/python3
"""Writes the seed corpora: a few well-formed and a few refused inputs per
target. Run again after changing it; the files are committed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(opcode, payload, fin=True, mask=b"\x11\x22\x33\x44", long=False):
    head = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if mask else 0
    n = len(payload)
    if long:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    elif n <= 125:
        head += bytes([m | n])
    else:
        head += bytes([m | 126]) + struct.pack(">H", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def request(origin=b"http://localhost:3000", upgrade=b"websocket", key=True, method=b"GET"):
    lines = [method + b" / HTTP/1.1", b"Host: 127.0.0.1:47821", b"Upgrade: " + upgrade,
             b"Connection: Upgrade", b"Sec-WebSocket-Version: 13"]
    if key:
        lines.append(b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
    if origin is not None:
        lines.append(b"Origin: " + origin)
    return b"\r\n".join(lines) + b"\r\n\r\n"


CORPORA = {
    "handshake": {
        "accept_localhost": request(),
        "accept_web_app": request(origin=b"https://vorn.example"),
        "accept_then_frame": request() + frame(1, b'{"type":"track","on":true}'),
        "refuse_origin": request(origin=b"https://evil.example"),
        "refuse_no_origin": request(origin=None),
        "refuse_no_key": request(key=False),
        "refuse_upgrade_list": request(upgrade=b"websocket, h2c"),
        "refuse_post": request(method=b"POST"),
        "request_line_only": b"GET / HTTP/1.1\r\n\r\n",
        "spaced_headers": b"GET / HTTP/1.1\r\n \tUPGRADE\t: WebSocket \r\nsec-websocket-key:k\r\n"
                          b"origin: http://127.0.0.1:1\r\norigin: null\r\n\r\n",
        "bad_utf8": b"GET /\xff\xfe HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: \xc3\x28\r\n"
                    b"Origin: http://localhost\r\n\r\n",
        "incomplete": request()[:-2],
    },
    "frames": {
        "track_on": b"\x04" + frame(1, b'{"type":"track","on":true}'),
        "track_off_unmasked": b"\x02" + frame(1, b'{"type":"track","on":false}', mask=None),
        "three_fragments_ping_between": b"\x00" + frame(1, b'{"type":', fin=False)
            + frame(9, b"abc") + frame(0, b'"track",', fin=False) + frame(0, b'"on":true}'),
        "binary_pong_reserved": b"\x03" + frame(2, b"\x00\x01") + frame(10, b"x") + frame(3, b"")
            + frame(11, b"yz") + frame(1, b"[1,2]"),
        "close_then_text": b"\x01" + frame(8, b"\x03\xe8bye") + frame(1, b'{"type":"track"}'),
        "medium_16bit": b"\x04" + frame(1, b'{"type":"track","on":true,"pad":"' + b"x" * 300 + b'"}'),
        "long_form_small": b"\x04" + frame(1, b'{"type":"track","on":null}', long=True),
        "too_long_64bit": b"\x00" + b"\x81\xff" + struct.pack(">Q", 65537) + b"\x00" * 8,
        "top_bit_64bit": b"\x00" + b"\x81\xff" + struct.pack(">Q", 1 << 63),
        "partial_tail": b"\x02" + frame(9, b"") + frame(1, b"hello")[:5],
        "not_json": b"\x04" + frame(1, b"{\"type\":\"Track\"}") + frame(1, b"42")
            + frame(1, b"\xff\xfe"),
    },
    "origin": {
        "web_app": b"https://vorn.example",
        "web_app_upper": b"HTTPS://VORN.EXAMPLE",
        "localhost_port": b"http://localhost:5173",
        "loopback_https": b"https://127.0.0.1:8443",
        "lookalike": b"http://localhost.evil.com",
        "userinfo": b"http://localhost@evil.com",
        "null": b"null",
        "file": b"file://",
        "ipv6": b"http://[::1]:80",
        "idn": b"http://xn--localhst-e1a:80",
        "percent": b"http://local%68ost",
    },
}

for target, seeds in CORPORA.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
