#!/usr/bin/python3
"""The performance table: every figure measured in one run on this machine,
side by side, printed as one table.

  bench/perf-table.py [--build DIR] [--helper PATH] [--bench-dir DIR] [--quick]
                      [--only clicks,cpu,fanout,memory]

DIR (default build/) must hold src/vorn-helper, bench/fanout/bench_server and
bench/pointer/bench_pointer; bench/ws-peer gets `npm ci` when its node_modules is
missing. Everything runs on a private Xvfb and 127.0.0.1.

How each figure is taken:
  click latency   XTEST press (libXtst through ctypes, clock read just before
                  the request) to the "down" frame read by a tracking client;
                  200 clicks, 70-100 ms apart so the poll phase varies; and
                  again with the pointer moved 5 ms before each press.
                  monitors: the real helper. poll-only: bench_server --pointer
                  poll-only (the same PointerSource and Server, button events
                  off, so presses come from the 120 Hz poll).
  move latency    after 0.3-0.4 s at rest, an XTEST move (clock read just
                  before the request) to the "move" frame read by a tracking
                  client; the real helper, 100 moves.
  CPU             sum_exec_runtime of every thread (/proc/PID/task/*/schedstat)
                  as ms of CPU per second. At rest: one client tracks, the
                  pointer still; the median of 5 s runs taken in turns with
                  the bare loop of bench/pointer (XIQueryPointer at 120 Hz,
                  its own CPU time), whose full report follows the table.
                  Moving: XTEST moves at 120 Hz for 10 s.
  wake-ups        voluntary + involuntary context switches of every thread
                  over 10 s with no client, per second; and over 5 s with a
                  client tracking and the pointer at rest.
  memory          VmRSS of the real helper at start and after the full load
                  tool (tools/load/vorn_load.py) has run against it.
  fan-out         32 tracking clients; a UDP datagram asks the server to send
                  one "down" message to all of them. Latency: datagram sent to
                  the kernel's receive timestamp (SO_TIMESTAMPNS) of the frame
                  at the last of the 32 clients; 2,000 events 2 ms apart, in
                  rounds of 250 taken in turns with the peer.
                  CPU: server CPU per event. Memory: server VmRSS with the 32
                  clients. bench_server is the helper's Server class; the peer
                  is bench/ws-peer, a Node.js server on the ws package.
                  The real helper is timed end to end as well: an XTEST click
                  to the last of 32 clients.
"""

import argparse
import ctypes
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "load"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import wsclient as ws  # noqa: E402
from local import free_ports, stop  # noqa: E402
from processes import switches  # noqa: E402
from vorn_load import Helper  # noqa: E402
from xserver import Xvfb, private_env  # noqa: E402

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class XTest:
    """Fake input straight through libXtst, without a process per event."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in (self.x11.XFlush, self.x11.XCloseDisplay):
            f.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)

    def button(self, press):
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1 if press else 0, 0)
        self.x11.XFlush(self.dpy)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, 0, x, y, 0)
        self.x11.XFlush(self.dpy)

    def sync(self):
        self.x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class SyncClient:
    """A blocking WebSocket client that reads server frames with the
    kernel's receive time."""

    def __init__(self, port, track=True):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.buf = b""
        self.stamp = 0
        self.sock.sendall(ws.request())
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head[:40])
        hello = self.next()
        assert json.loads(hello)["type"] == "hello"
        if track:
            self.sock.sendall(ws.TRACK_ON)

    def _fill(self):
        data, ancillary, _, _ = self.sock.recvmsg(65536, 64)
        if not data:
            raise EOFError
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                self.stamp = sec * 1_000_000_000 + nsec
        self.buf += data

    def next(self):
        """Payload of the next frame; self.stamp is when its last bytes came."""
        while True:
            if len(self.buf) >= 2:
                n = self.buf[1] & 0x7F
                at = 2
                if n == 126:
                    n, at = struct.unpack(">H", self.buf[2:4])[0], 4
                elif n == 127:
                    n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
                if len(self.buf) >= at + n:
                    payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
                    return payload
            self._fill()

    def next_of(self, kind):
        while True:
            payload = self.next()
            if json.loads(payload).get("type") == kind:
                return payload

    def close(self):
        self.sock.close()


def arrival_ms(client, kind, since_ns):
    """Reads up to the next frame of this kind; ms from since_ns (wall
    clock) to the kernel's receive time of that frame."""
    client.next_of(kind)
    return (client.stamp - since_ns) / 1e6


def cpu_ns(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ms_per_s(pid, seconds, during=None):
    before = cpu_ns(pid)
    started = time.monotonic()
    if during:
        during(seconds)
    else:
        time.sleep(seconds)
    return (cpu_ns(pid) - before) / 1e6 / (time.monotonic() - started)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def wait_port(port, proc, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited with %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not listen on %d" % port)




class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []

    def row(self, measure, vorn, reference="", target="", met=""):
        self.rows.append((measure, vorn, reference, target, met))
        print("  %s: %s %s" % (measure, vorn, reference), flush=True)

    def start_bench_server(self, *extra):
        port, trigger = free_ports(2)
        env = private_env(tempfile.mkdtemp(prefix="vorn-bench-"), self.xvfb.display)
        proc = subprocess.Popen([os.path.join(self.args.bench_dir, "bench_server"), str(port), *extra,
                                 *(("--trigger", str(trigger)) if not extra else ())],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        proc.stdout.readline()
        wait_port(port, proc)
        return proc, port, trigger

    def click_latency(self, port, clicks, after_move=None):
        """ms from each XTEST press to its down frame. With after_move, the
        pointer moves that many seconds before the press, so a move frame is
        still on its way or unacknowledged when the down is written."""
        client = SyncClient(port)
        time.sleep(0.5)
        latencies = []
        for i in range(clicks):
            if after_move is None:
                self.xtest.move(300 + (i * 37) % 1000, 300 + (i * 53) % 600)
                self.xtest.sync()
                time.sleep(random.uniform(0.07, 0.1))
            else:
                time.sleep(random.uniform(0.07, 0.1))
                self.xtest.move(300 + (i * 37) % 1000, 300 + (i * 53) % 600)
                client.next_of("move")
                time.sleep(after_move)
            t0 = time.monotonic_ns()
            self.xtest.button(True)
            client.next_of("down")
            latencies.append((time.monotonic_ns() - t0) / 1e6)
            self.xtest.button(False)
            client.next_of("up")
        client.close()
        return latencies

    def move_latency(self, port, moves):
        """ms from an XTEST move, made after the pointer has rested, to its
        move frame."""
        client = SyncClient(port)
        time.sleep(0.5)
        latencies = []
        for i in range(moves):
            time.sleep(random.uniform(0.3, 0.4))
            x, y = 300 + (i * 37) % 1000, 300 + (i * 53) % 600
            t0 = time.monotonic_ns()
            self.xtest.move(x, y)
            # Frames already on their way (the start's move) are not this one.
            while True:
                move = json.loads(client.next_of("move"))
                if (move["x"], move["y"]) == (x, y):
                    break
            latencies.append((time.monotonic_ns() - t0) / 1e6)
        client.close()
        return latencies

    def clicks(self):
        n = 60 if self.args.quick else 200
        print("== click and move latency", flush=True)
        helper = Helper(self.args.helper, self.xvfb.display, free_ports(3))
        port = helper.wait_listening()[0][2]
        monitors = self.click_latency(port, n)
        after_move = self.click_latency(port, n, after_move=0.005)
        moves = self.move_latency(port, 30 if self.args.quick else 100)
        helper.stop()
        proc, port, _ = self.start_bench_server("--pointer", "poll-only")
        poll = self.click_latency(port, n)
        stop(proc)
        for name, values in (("monitors", monitors), ("monitors, 5 ms after a move", after_move),
                             ("poll-only", poll)):
            p50, p99 = percentile(values, 50), percentile(values, 99)
            self.row("click latency, %s: p50 / p99 ms" % name, "%.2f / %.2f" % (p50, p99), "",
                     "p99 < 2", "yes" if p99 < 2 else "no")
        self.row("move latency after rest: p50 / p99 ms",
                 "%.2f / %.2f" % (percentile(moves, 50), percentile(moves, 99)), "", "", "")

    def cpu_and_wakeups(self):
        secs = 5 if self.args.quick else 10
        print("== CPU and wake-ups", flush=True)
        helper = Helper(self.args.helper, self.xvfb.display, free_ports(3))
        port = helper.wait_listening()[0][2]
        time.sleep(1)
        before = switches(helper.pid)
        time.sleep(secs)
        wakeups = (switches(helper.pid) - before) / secs
        idle_cpu = cpu_ms_per_s(helper.pid, secs)

        client = SyncClient(port)
        drained = threading.Event()

        def drain():
            try:
                while not drained.is_set():
                    client.next()
            except (OSError, EOFError):
                pass

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        time.sleep(1)

        def moving(seconds):
            end = time.monotonic() + seconds
            i = 0
            while time.monotonic() < end:
                i += 1
                self.xtest.move(400 + i % 800, 300 + (i * 3) % 500)
                time.sleep(1 / 120)

        moving_cpu = cpu_ms_per_s(helper.pid, secs, moving)
        time.sleep(1)

        # The pointer benchmark's full report, then its bare loop again,
        # taken in turns with the helper at rest so both see the same machine.
        def pointer_bench(presses, seconds):
            return subprocess.run([self.args.pointer_bench, "--presses", str(presses), "--seconds",
                                   str(seconds)], env=self.xvfb.env, stdout=subprocess.PIPE,
                                  text=True, timeout=300).stdout

        self.pointer_report = pointer_bench(60 if self.args.quick else 200, 5)
        before = switches(helper.pid)
        time.sleep(5)
        rest_wakeups = (switches(helper.pid) - before) / 5
        rest, bare = [], []
        for _ in range(2 if self.args.quick else 3):
            rest.append(cpu_ms_per_s(helper.pid, 5))
            found = re.search(r"bare XIQueryPointer loop at 120 Hz\s+([\d.]+) us", pointer_bench(1, 5))
            if found:
                bare.append(float(found.group(1)) / 1000)
        drained.set()
        client.close()
        helper.stop()
        at_rest = percentile(rest, 50)
        bare_cpu = percentile(bare, 50) if bare else 0
        ratio = at_rest / bare_cpu if bare_cpu else float("inf")
        self.row("CPU tracking at rest, ms/s", "%.3f" % at_rest, "bare 120 Hz loop %.3f (%.2f×)" % (bare_cpu, ratio),
                 "≤ 1.2× bare", "yes" if ratio <= 1.2 else "no")
        self.row("wake-ups/s tracking at rest", "%.2f" % rest_wakeups, "", "0",
                 "yes" if rest_wakeups == 0 else "no")
        self.row("CPU tracking, pointer moving, ms/s", "%.3f" % moving_cpu, "", "", "")
        self.row("CPU nobody tracking, ms/s", "%.3f" % idle_cpu, "", "", "")
        self.row("wake-ups/s nobody tracking", "%.2f" % wakeups, "", "0", "yes" if wakeups == 0 else "no")

    def memory(self):
        print("== memory under the load tool", flush=True)
        report = os.path.join(tempfile.mkdtemp(prefix="vorn-perf-"), "load.json")
        cmd = ["/usr/bin/python3", os.path.join(ROOT, "tools", "load", "vorn_load.py"), self.args.helper,
               "--json", report] + (["--short"] if self.args.quick else [])
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
        with open(report) as f:
            load = json.load(f)
        start, end = load["start"]["rss_kb"], load["end"]["rss_kb"]
        peak = max(r["rss_kb"] for r in load["scenarios"].values())
        grown = (end - start) / 1024
        self.row("resident memory at start / after the load, MiB", "%.1f / %.1f (peak %.1f)" % (
            start / 1024, end / 1024, peak / 1024),
            "load tool %s" % ("passed" if done.returncode == 0 else "FAILED"),
            "within 2 MB", "yes" if grown <= 2 else "no (+%.1f MiB)" % grown)

    class FanoutTarget:
        """A server with 32 tracking clients and what it has measured."""

        def __init__(self, proc, port, trigger):
            self.proc, self.trigger = proc, trigger
            self.start_rss = rss_kb(proc.pid)
            self.clients = [SyncClient(port) for _ in range(32)]
            self.first, self.last, self.cpu_ns, self.events = [], [], 0, 0

        def run(self, udp, events):
            before = cpu_ns(self.proc.pid)
            for i in range(events):
                sent = time.time_ns()
                udp.sendto(b"%d" % i, ("127.0.0.1", self.trigger))
                arrivals = [arrival_ms(c, "down", sent) for c in self.clients]
                self.first.append(min(arrivals))
                self.last.append(max(arrivals))
                time.sleep(0.002)
            self.cpu_ns += cpu_ns(self.proc.pid) - before
            self.events += events

        def close(self):
            self.rss = rss_kb(self.proc.pid)
            for c in self.clients:
                c.close()
            stop(self.proc)

    def fanout(self):
        rounds, events = (4, 125) if self.args.quick else (8, 250)
        print("== fan-out to 32 clients", flush=True)
        proc, port, trigger = self.start_bench_server()
        ours = self.FanoutTarget(proc, port, trigger)
        peer_dir = os.path.join(HERE, "ws-peer")
        if not os.path.isdir(os.path.join(peer_dir, "node_modules", "ws")):
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=peer_dir, check=True,
                           stdout=subprocess.DEVNULL)
        port, trigger = free_ports(2)
        node = subprocess.Popen(["node", "server.js", str(port), str(trigger)], cwd=peer_dir,
                                stdout=subprocess.PIPE)
        node.stdout.readline()
        peer = self.FanoutTarget(node, port, trigger)
        time.sleep(0.5)
        # In turns, so that both see the same machine.
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(rounds):
            ours.run(udp, events)
            peer.run(udp, events)
        udp.close()
        ours.close()
        peer.close()

        o50, o99 = percentile(ours.last, 50), percentile(ours.last, 99)
        p50, p99 = percentile(peer.last, 50), percentile(peer.last, 99)
        self.row("fan-out to 32, last client p50 / p99 ms", "%.3f / %.3f" % (o50, o99),
                 "ws peer %.3f / %.3f" % (p50, p99), "ahead of ws", "yes" if o50 < p50 and o99 < p99 else "no")
        self.row("fan-out to 32, first client p50 / p99 ms",
                 "%.3f / %.3f" % (percentile(ours.first, 50), percentile(ours.first, 99)),
                 "ws peer %.3f / %.3f" % (percentile(peer.first, 50), percentile(peer.first, 99)), "", "")
        self.row("fan-out to 32, CPU per event µs", "%.1f" % (ours.cpu_ns / 1e3 / ours.events),
                 "ws peer %.1f" % (peer.cpu_ns / 1e3 / peer.events), "", "")
        self.row("fan-out server memory with 32 clients, MiB",
                 "%.1f (%.1f at start)" % (ours.rss / 1024, ours.start_rss / 1024),
                 "ws peer %.1f (%.1f at start)" % (peer.rss / 1024, peer.start_rss / 1024), "ahead of ws",
                 "yes" if ours.rss < peer.rss else "no")

        # The real helper end to end: one X click to 32 tracking clients.
        helper = Helper(self.args.helper, self.xvfb.display, free_ports(3))
        port = helper.wait_listening()[0][2]
        clients = [SyncClient(port) for _ in range(32)]
        time.sleep(0.5)
        clicks = 50 if self.args.quick else 150
        last = []
        cpu_before = cpu_ns(helper.pid)
        for i in range(clicks):
            time.sleep(random.uniform(0.07, 0.1))
            t0 = time.time_ns()
            self.xtest.button(True)
            last.append(max(arrival_ms(c, "down", t0) for c in clients))
            self.xtest.button(False)
            for c in clients:
                c.next_of("up")
        cpu_us = (cpu_ns(helper.pid) - cpu_before) / 1e3 / clicks
        rss = rss_kb(helper.pid)
        for c in clients:
            c.close()
        helper.stop()
        self.row("helper, X click to 32 clients, last p50 / p99 ms",
                 "%.3f / %.3f" % (percentile(last, 50), percentile(last, 99)),
                 "CPU %.0f µs per click (down+up), %.1f MiB" % (cpu_us, rss / 1024), "", "")

    def run(self):
        self.load_at_start = loadavg()
        with Xvfb() as self.xvfb:
            self.xtest = XTest(self.xvfb.display)
            try:
                if self.wanted("clicks"):
                    self.clicks()
                if self.wanted("cpu"):
                    self.cpu_and_wakeups()
                if self.wanted("fanout"):
                    self.fanout()
                self.xtest.close()
                self.xtest = None
                if self.wanted("memory"):
                    self.memory()
            finally:
                if self.xtest:
                    self.xtest.close()
        self.print_table()

    def wanted(self, part):
        return not self.args.only or part in self.args.only.split(",")

    def print_table(self):
        head = ("measure", "vorn helper", "reference", "target", "met")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(5)]
        line = "  ".join("%%-%ds" % w for w in widths)
        print()
        print("machine: %d cores, %s; load average at start %s, at the end %s" % (
            os.cpu_count(), os.uname().release, self.load_at_start, loadavg()))
        print(line % head)
        print("  ".join("-" * w for w in widths))
        for r in self.rows:
            print(line % r)
        if getattr(self, "pointer_report", None):
            print()
            print("bench/pointer, the pointer source alone in one process, same Xvfb:")
            print(self.pointer_report.rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--helper")
    parser.add_argument("--bench-dir")
    parser.add_argument("--pointer-bench")
    parser.add_argument("--quick", action="store_true", help="fewer samples, the short load")
    parser.add_argument("--only", help="the parts to run, of clicks,cpu,fanout,memory (default: all)")
    args = parser.parse_args()
    args.helper = args.helper or os.path.join(args.build, "src", "vorn-helper")
    args.bench_dir = args.bench_dir or os.path.join(args.build, "bench", "fanout")
    args.pointer_bench = args.pointer_bench or os.path.join(args.build, "bench", "pointer", "bench_pointer")
    for path in (args.helper, os.path.join(args.bench_dir, "bench_server"), args.pointer_bench):
        if not os.access(path, os.X_OK):
            sys.exit("perf-table: %s is missing; build it first (cmake --build %s)" % (path, args.build))
    Bench(args).run()


if __name__ == "__main__":
    main()
