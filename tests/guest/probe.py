"""The pointer probe (pointer_probe.cpp) run as the session's user, its lines
read as they come, stamped on the same clock as the probe's own."""

import os
import queue
import subprocess
import threading
import time
from dataclasses import dataclass


@dataclass
class Press:
    kind: str  # "down" or "up"
    button: int
    t: float  # the event's time, ms CLOCK_MONOTONIC
    now: float  # when the probe delivered it

    def __str__(self):
        return f"{self.kind} {self.button}"


def summary_of(line):
    return {k: int(v) for k, v in (w.split("=") for w in line.split()[1:])}


class Probe:
    def __init__(self, session, program, log):
        self.log = open(log, "w")
        self.process = session.spawn([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.summary = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.log.write(line)
            self.log.flush()
            self.lines.put(line.split())

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def _next(self, timeout):
        try:
            words = self.lines.get(timeout=max(timeout, 0))
        except queue.Empty:
            return None
        if words[0] == "summary":
            self.summary = summary_of(" ".join(words))
            return "summary"
        if words[0] == "blocked":
            return ("blocked", float(words[1]))
        return Press(words[0], int(words[1]), float(words[2]), float(words[3]))

    def presses(self, quiet=0.7, limit=5.0):
        """The presses and releases until none has come for `quiet` seconds."""
        got = []
        end = time.monotonic() + limit
        while True:
            item = self._next(min(quiet, end - time.monotonic()))
            if item is None:
                return got
            if isinstance(item, Press):
                got.append(item)

    def wait_press(self, timeout=3.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            item = self._next(end - time.monotonic())
            if isinstance(item, Press):
                return item
        return None

    def blocked(self, timeout=10.0):
        """The main thread's longest block since send("watch"), in ms;
        presses read meanwhile are dropped."""
        self.send("blocked")
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            item = self._next(end - time.monotonic())
            if isinstance(item, tuple):
                return item[1]
        return None

    def wait_summary(self, test, timeout=30.0):
        """Waits for a summary that passes test(summary); the last one seen."""
        end = time.monotonic() + timeout
        while not (self.summary and test(self.summary)) and time.monotonic() < end:
            self._next(0.1)
        return self.summary

    def open_nodes(self):
        """The event nodes the probe has open now."""
        nodes = set()
        folder = f"/proc/{self.process.pid}/fd"
        for fd in os.listdir(folder):
            try:
                target = os.readlink(f"{folder}/{fd}")
            except OSError:
                continue
            if target.startswith("/dev/input/"):
                nodes.add(target)
        return nodes

    def close(self):
        if self.process.poll() is None:
            self.send("quit")
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
