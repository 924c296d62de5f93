#!/usr/bin/python3
"""Resident memory of the tray mode right after start and after 10,000
connect, handshake, track and close cycles, under a private Xvfb.

usage: memory.py path/to/vorn-helper [cycles]"""

import base64
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support"))
from local import free_ports, stop  # noqa: E402
from xserver import Xvfb  # noqa: E402




def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def masked_text(payload):
    key = os.urandom(4)
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return struct.pack("!BB", 0x81, 0x80 | len(payload)) + key + body


REQUEST = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nOrigin: http://localhost:8000\r\n\r\n")
TRACK = masked_text(b'{"type":"track","on":true}')
CLOSE = struct.pack("!BB", 0x88, 0x80) + b"\0\0\0\0"


def cycle(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(REQUEST.format(base64.b64encode(os.urandom(16)).decode()).encode())
        got = b""
        while b"\r\n\r\n" not in got or b'"hello"' not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("closed during the handshake")
            got += chunk
        s.sendall(TRACK + CLOSE)
        while s.recv(4096):  # the close reply, then the end of the stream
            pass


def wait_listening(port, deadline=10):
    end = time.time() + deadline
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("helper did not listen")


def main():
    helper = sys.argv[1]
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    with Xvfb() as x:
        x.two_monitors()
        ports = free_ports()
        env = dict(x.env, VORN_HELPER_PORTS=",".join(map(str, ports)))
        # Not a first launch, so no menu opens by itself.
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "vorn-helper"), exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "vorn-helper", "vorn-helper.conf"), "w") as f:
            f.write("[General]\nlaunchedBefore=true\n")
        proc = subprocess.Popen([helper], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(ports[0])
            time.sleep(1)
            start = rss_kib(proc.pid)
            began = time.time()
            for _ in range(cycles):
                cycle(ports[0])
            took = time.time() - began
            time.sleep(1)
            after = rss_kib(proc.pid)
        finally:
            stop(proc)
    print(f"resident memory at start        {start / 1024:8.1f} MiB")
    print(f"after {cycles} cycles           {after / 1024:8.1f} MiB")
    print(f"growth                          {(after - start) / 1024:8.2f} MiB")
    print(f"cycles per second               {cycles / took:8.0f}")


if __name__ == "__main__":
    main()
