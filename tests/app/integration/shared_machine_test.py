#!/usr/bin/python3
"""Two users on one machine, each running a helper on a desktop of their own:
the first user's helper holds the first port, the second user's the next one.
Each user's client is refused by the other user's helper, exactly as a
foreign origin is, and a client that walks the ports in order, as a page
does, lands on its own user's helper.

The first user is uid 65534 (nobody); only root can start a program as
another user, so the test skips otherwise."""

import json
import os
import subprocess
import sys

import harness
from harness import Desktop, Helper, free_ports, listening_ports
from processes import as_user, copy_in, give_to

OTHER = 65534
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"

# A client with nothing but the standard library, so any user can run it:
# sends an allowed page's opening handshake to 127.0.0.1:PORT and writes
# what it gets to stdout, until the server closes or the first frame (the
# hello) is complete.
CLIENT = r"""
import socket, sys
request = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           b"Origin: http://localhost:3000\r\n\r\n")

def hello_complete(data):
    head = data.find(b"\r\n\r\n")
    frame = data[head + 4:] if head >= 0 else b""
    if len(frame) < 2:
        return False
    size, at = frame[1] & 0x7F, 2
    if size == 126:
        size, at = int.from_bytes(frame[2:4], "big"), 4
    return len(frame) >= at + size

with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
    s.sendall(request)
    data = b""
    while not hello_complete(data):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
sys.stdout.buffer.write(data)
"""


def knock(port, uid=None):
    """What a client of user `uid` (None: this user) receives on `port`:
    ("refused", the bytes) or ("hello", the message)."""
    done = subprocess.run([sys.executable, "-c", CLIENT, str(port)], capture_output=True,
                          timeout=30, check=True, cwd="/", **as_user(uid))
    data = done.stdout
    if not data.startswith(b"HTTP/1.1 101 "):
        return "refused", data
    payload = data[data.index(b"\r\n\r\n") + 4:]
    offset = 4 if payload[1] & 0x7F == 126 else 2
    return "hello", json.loads(payload[offset:])


def find_helper(ports, uid=None):
    """The port a page of user `uid` settles on, trying the ports in order,
    and what each earlier port answered."""
    answers = []
    for port in ports:
        kind, value = knock(port, uid)
        if kind == "hello" and value.get("app") == "vorn-helper":
            return port, answers
        answers.append(value)
    return None, answers


class SharedMachineTest(harness.unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest(f"only root can run the first user's helper as uid {OTHER}")

    def test_each_user_lands_on_their_own_helper(self):
        ports = free_ports()
        with Desktop(tray=False) as theirs, Desktop(tray=False) as ours:
            # The other user's session: home, config and runtime folders of
            # their own, and a copy of the helper there, as the build tree
            # may lie where they cannot reach it (root's home).
            theirs_helper = copy_in(harness.HELPER, theirs.root)
            give_to(theirs.root, OTHER)
            with Helper(theirs, ports=ports, uid=OTHER, executable=theirs_helper) as first:
                first.wait_listening()
                with Helper(ours, ports=ports) as second:
                    harness.wait_for(lambda: listening_ports(second.pid) == {ports[1]},
                                     f"our helper to listen on {ports[1]}")
                    self.assertEqual(listening_ports(first.pid), {ports[0]})

                    # Each helper refuses the other user's client with exactly
                    # the refusal of a foreign origin, and serves its own user's.
                    cases = [
                        ("their helper, our client", ports[0], None, ("refused", FORBIDDEN)),
                        ("our helper, their client", ports[1], OTHER, ("refused", FORBIDDEN)),
                        ("their helper, their client", ports[0], OTHER, "hello"),
                        ("our helper, our client", ports[1], None, "hello"),
                    ]
                    for name, port, uid, expected in cases:
                        with self.subTest(name):
                            kind, value = knock(port, uid)
                            if expected == "hello":
                                self.assertEqual(kind, "hello", value)
                                self.assertEqual(value["app"], "vorn-helper")
                            else:
                                self.assertEqual((kind, value), expected)

                    # A page walks the ports in order: ours moves past their
                    # helper's refusal to our own; theirs stops at the first.
                    self.assertEqual(find_helper(ports), (ports[1], [FORBIDDEN]))
                    self.assertEqual(find_helper(ports, OTHER), (ports[0], []))
                    for helper in (first, second):
                        self.assertIsNone(helper.proc.poll(), "both helpers still run")


if __name__ == "__main__":
    harness.main()
