#!/usr/bin/python3
"""Load and fault tool for the helper: runs the real binary on a private Xvfb
with free ports, drives scenarios over loopback and checks after each one that

  * a new client still completes the handshake, gets its hello and a pong;
  * the witnesses lost no message: three tracking clients that stay open
    through every scenario ping every 20 ms and must get every pong back, in
    order, and must each receive one down and one up for every click that
    xdotool makes meanwhile, their pointer frames byte-identical;
  * open descriptors return to their starting count (checked) and resident
    memory to its starting level (reported, with a loose ceiling);
  * the helper is still running.

Then the port fallback and binding, the origin table, and finally the X
server is killed and the helper must exit at once without a core.

  vorn_load.py HELPER [--short] [--json FILE] [--only NAME,...]

Everything is bounded in count and time and talks to 127.0.0.0/8 and ::1 only.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

import wsclient as ws  # noqa: E402
from local import free_ports, stop  # noqa: E402
from xserver import Xvfb, private_env  # noqa: E402

RSS_CEILING_KB = 16 * 1024  # growth that means memory is not coming back




def hold(port, host="127.0.0.1"):
    """Another program's listener on a port."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(8)
    return s


class Helper:
    """The real binary in tray mode, in a private home and runtime folder."""

    def __init__(self, binary, display, ports):
        self.root = tempfile.mkdtemp(prefix="vorn-load-")
        self.env = private_env(self.root, display)
        self.env["VORN_HELPER_PORTS"] = ",".join(map(str, ports))
        self.env["QT_QPA_PLATFORM"] = "xcb"
        # Not a first launch: no menu pops up to grab the pointer.
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "vorn-helper")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "vorn-helper.conf"), "w") as f:
            f.write("[General]\nlaunchedBefore=true\n")
        self.proc = subprocess.Popen([binary], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.root, "stderr"), "wb"))
        self.pid = self.proc.pid

    def wait_listening(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("helper exited with %s: %s" % (self.proc.returncode, self.stderr()))
            found = self.listening()
            if found:
                return found
            time.sleep(0.05)
        raise RuntimeError("helper did not listen within %ss" % timeout)

    def stderr(self):
        with open(os.path.join(self.root, "stderr"), "rb") as f:
            return f.read().decode(errors="replace")[-2000:]

    def rss_kb(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def sanitized(self):
        """Whether it runs under AddressSanitizer, whose quarantine keeps
        freed memory resident on purpose."""
        with open("/proc/%d/maps" % self.pid) as f:
            return "libasan" in f.read()

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def socket_inodes(self):
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (self.pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        return inodes

    def listening(self):
        """(family, address, port) of every listening TCP socket it holds."""
        mine = self.socket_inodes()
        found = []
        for family, path in (("ipv4", "/proc/net/tcp"), ("ipv6", "/proc/net/tcp6")):
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] != "0A" or fields[9] not in mine:
                        continue
                    address, port = fields[1].split(":")
                    raw = bytes.fromhex(address)
                    if family == "ipv4":
                        host = socket.inet_ntop(socket.AF_INET, raw[::-1])
                    else:
                        words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
                        host = socket.inet_ntop(socket.AF_INET6, words)
                    found.append((family, host, int(port, 16)))
        return found

    def stop(self):
        stop(self.proc)


class Witness(ws.Client):
    """A tracking client that records every pointer frame and checks that
    every ping it sends comes back, in order."""

    def __init__(self, port, name, ping_every=None):
        super().__init__(port)
        self.name = name
        self.ping_every = ping_every
        self.reset()
        self.sent = []
        self.seq = 0
        self.pongs = 0
        self.misordered = 0
        self.eof = False
        self.waiters = {}
        self.latencies = []

    def reset(self):
        self.pointer = []
        self.downs = self.ups = self.displays = 0

    async def start(self):
        await self.open(track=True)
        self.reader_task = asyncio.create_task(self._read())
        self.pinger_task = asyncio.create_task(self._ping()) if self.ping_every else None
        return self

    def ping(self, payload):
        self.sent.append((payload, time.monotonic()))
        self.send(ws.frame(9, payload))

    async def _ping(self):
        while True:
            self.seq += 1
            seq = self.seq
            self.ping(b"%s-%d" % (self.name.encode(), seq))
            await asyncio.sleep(self.ping_every)

    async def _read(self):
        try:
            while True:
                _, opcode, payload = await ws.read_frame(self.reader)
                if opcode == 10:
                    expected, at = self.sent[self.pongs] if self.pongs < len(self.sent) else (None, 0)
                    if payload != expected:
                        self.misordered += 1
                    self.latencies.append(time.monotonic() - at)
                    self.pongs += 1
                    waiter = self.waiters.pop(payload, None)
                    if waiter:
                        waiter.set_result(None)
                elif opcode == 1:
                    kind = json.loads(payload)["type"]
                    if kind in ("move", "down", "up"):
                        self.pointer.append(payload)
                        self.downs += kind == "down"
                        self.ups += kind == "up"
                    elif kind == "displays":
                        self.displays += 1
        except (asyncio.IncompleteReadError, ConnectionError):
            self.eof = True

    async def barrier(self, tag):
        """Returns once everything the helper wrote before answering this
        ping has arrived. The periodic pings pause until resume()."""
        if self.pinger_task:
            self.pinger_task.cancel()
            self.pinger_task = None
        payload = b"barrier-%s" % tag.encode()
        waiter = asyncio.get_running_loop().create_future()
        self.waiters[payload] = waiter
        self.ping(payload)
        await asyncio.wait_for(waiter, 10)

    def resume(self):
        if self.ping_every and not self.pinger_task:
            self.pinger_task = asyncio.create_task(self._ping())

    def stop(self):
        for task in (self.reader_task, self.pinger_task):
            if task:
                task.cancel()
        self.abort()


class Run:
    def __init__(self, args):
        self.args = args
        self.short = args.short
        self.results = []
        self.failures = []
        self.report = {"scenarios": {}}

    def fail(self, message):
        self.failures.append(message)
        print("  FAIL: " + message, flush=True)

    def check(self, condition, message):
        if not condition:
            self.fail(message)
        return condition

    # -- shared checks ------------------------------------------------------

    async def clicks(self, count):
        """count clicks of button 1, each at a new position, 150 ms apart
        (more than the 60 ms in which a repeat press would be dropped)."""
        if count == 0:
            return
        args = []
        for i in range(count):
            args += ["mousemove", str(200 + (i * 97) % 1500), str(150 + (i * 61) % 800),
                     "click", "1", "sleep", "0.15"]
        proc = await asyncio.create_subprocess_exec("xdotool", *args, env=self.xvfb.env,
                                                    stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.DEVNULL)
        await asyncio.wait_for(proc.wait(), 60)
        self.clicked += count

    async def probe(self):
        """A new client is answered: handshake, hello, pong, close."""
        started = time.monotonic()
        c = await ws.Client(self.port).open()
        c.send(ws.frame(9, b"probe"))
        _, opcode, payload = await asyncio.wait_for(ws.read_frame(c.reader), 10)
        await c.close_cleanly()
        if opcode != 10 or payload != b"probe":
            raise RuntimeError("no pong for the probe")
        return (time.monotonic() - started) * 1000

    async def settle(self):
        """Waits for the descriptor count to come back; returns it."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.helper.fds() <= self.base_fds:
                break
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.3)
        return self.helper.fds()

    async def scenario(self, name, body, clicks):
        if self.args.only and name not in self.args.only:
            return
        print("== %s" % name, flush=True)
        for w in self.witnesses:
            w.reset()
        self.clicked = 0
        started = time.monotonic()
        row = {"name": name}
        try:
            _, details = await asyncio.gather(self.clicks(clicks), body())
            row.update(details or {})
        except Exception as e:  # a scenario that breaks is a finding, not a crash of the tool
            self.fail("%s: %s: %s" % (name, type(e).__name__, e))
        row["seconds"] = round(time.monotonic() - started, 2)
        await asyncio.sleep(0.3)  # the last poll tick after the last click

        alive = self.helper.proc.poll() is None
        self.check(alive, "%s: helper exited with %s" % (name, self.helper.proc.returncode))
        if not alive:
            raise SystemExit(self.finish())
        try:
            row["probe_ms"] = round(await self.probe(), 1)
        except Exception as e:
            self.fail("%s: new client not answered: %s" % (name, e))
        for w in self.witnesses:
            try:
                await w.barrier(name)
            except asyncio.TimeoutError:
                self.fail("%s: witness %s got no barrier pong" % (name, w.name))
        lost = []
        for w in self.witnesses:
            if w.eof:
                lost.append("%s closed" % w.name)
            if w.misordered or w.pongs != len(w.sent):
                lost.append("%s pongs %d of %d, %d out of order" % (w.name, w.pongs, len(w.sent), w.misordered))
            if w.downs != self.clicked or w.ups != self.clicked:
                lost.append("%s got %d downs %d ups for %d clicks" % (w.name, w.downs, w.ups, self.clicked))
            if w.pointer != self.witnesses[0].pointer:
                lost.append("%s pointer frames differ from %s" % (w.name, self.witnesses[0].name))
        self.check(not lost, "%s: lost messages: %s" % (name, "; ".join(lost)))
        row["witness_pointer_frames"] = len(self.witnesses[0].pointer)
        row["clicks"] = self.clicked
        row["lost"] = len(lost)
        for w in self.witnesses:
            w.resume()
        fds = await self.settle()
        rss = self.helper.rss_kb()
        row["fd_drift"] = fds - self.base_fds
        row["rss_kb"] = rss
        row["rss_drift_kb"] = rss - self.base_rss
        self.check(fds == self.base_fds, "%s: %d descriptors open, %d at start" % (name, fds, self.base_fds))
        self.check(self.sanitized or rss - self.base_rss < RSS_CEILING_KB,
                   "%s: resident memory grew by %d KiB" % (name, rss - self.base_rss))
        self.report["scenarios"][name] = row
        print("   " + ", ".join("%s=%s" % (k, v) for k, v in row.items() if k != "name"), flush=True)

    # -- scenarios ----------------------------------------------------------

    async def cycles(self):
        total = 1000 if self.short else 10000
        done = failed = 0

        async def worker():
            nonlocal done, failed
            while done + failed < total:
                done += 1
                try:
                    c = await ws.Client(self.port).open()
                    c.send(ws.TRACK_ON)
                    await c.close_cleanly()
                except Exception:
                    failed += 1
                    done -= 1

        started = time.monotonic()
        await asyncio.gather(*(worker() for _ in range(8)))
        rate = done / (time.monotonic() - started)
        self.check(failed == 0, "cycles: %d of %d failed" % (failed, total))
        return {"cycles": done, "failed": failed, "per_s": round(rate)}

    async def crowd(self):
        n = 100
        clients = [Witness(self.port, "crowd%d" % i) for i in range(n)]
        await asyncio.gather(*(c.start() for c in clients))
        await self.clicks(4 if self.short else 10)  # while all of them are open
        await asyncio.sleep(0.3)
        await asyncio.gather(*(c.barrier("crowd") for c in clients))
        bad = [c.name for c in clients
               if c.eof or c.downs != self.clicked or c.ups != self.clicked
               or c.pointer != clients[0].pointer]
        connected_at_peak = self.helper.fds()
        for c in clients:
            c.stop()
        self.check(not bad, "crowd: %d clients missed pointer frames: %s" % (len(bad), bad[:5]))
        return {"clients": n, "downs_each": clients[0].downs, "fds_at_peak": connected_at_peak}

    async def tiny_frames(self):
        """Tiny frames as fast as they go: empty pongs, binary and text
        frames, then track commands, which each make the helper refresh."""
        count = 20000 if self.short else 200000
        c = await ws.Client(self.port).open()

        async def flood(batch, total, tag):
            """Frames per second, counted until the helper answers a ping
            sent behind the last batch."""
            started = time.monotonic()
            for _ in range(total // 1000):
                c.send(batch)
                await c.writer.drain()
            c.send(ws.frame(9, tag))
            while True:
                _, opcode, payload = await asyncio.wait_for(ws.read_frame(c.reader), 120)
                if opcode == 10 and payload == tag:
                    return total / (time.monotonic() - started)

        kinds = [ws.frame(10), ws.frame(2), ws.frame(1, b"{}"), ws.frame(1, b"")]
        tiny_rate = await flood(b"".join(kinds[i % 4] for i in range(1000)), count, b"tiny")
        tracks = count // 20
        toggles = b"".join(ws.TRACK_ON if i % 2 else ws.TRACK_OFF for i in range(1000))
        track_rate = await flood(toggles, tracks, b"track")
        await c.close_cleanly()
        return {"tiny_frames": count, "tiny_per_s": round(tiny_rate),
                "track_commands": tracks, "track_per_s": round(track_rate)}

    async def ping_flood(self):
        """Pings with 125-byte payloads from a client that never reads: its
        pongs pile up until the helper closes it."""
        limit = (64 if self.short else 256) << 20
        c = await ws.Client(self.port).open()
        batch = ws.frame(9, b"p" * 125) * 512
        sent = 0
        started = time.monotonic()
        try:
            while sent < limit and time.monotonic() - started < 60:
                c.send(batch)
                await asyncio.wait_for(c.writer.drain(), 10)
                sent += len(batch)
        except (ConnectionError, asyncio.TimeoutError) as e:
            closed = not isinstance(e, asyncio.TimeoutError)
        else:
            closed = False
        if not closed:
            # The helper may have stopped reading us: is the socket gone?
            closed = await c.closed_by_peer(5)
        c.abort()
        self.check(closed, "ping flood: the helper never closed a client that does not read")
        return {"sent_mb": round(sent / 2**20, 1), "closed_after_s": round(time.monotonic() - started, 2)}

    async def endless_fragments(self):
        """A text message that never ends, pings between its fragments."""
        c = await ws.Client(self.port).open()
        piece = b"x" * 1000
        sent = 0
        pongs = 0

        async def read():
            # Read as they come: unread pongs are lost when the close is a reset.
            nonlocal pongs
            try:
                while True:
                    _, opcode, _ = await ws.read_frame(c.reader)
                    pongs += opcode == 10
            except (asyncio.IncompleteReadError, ConnectionError):
                return True

        reading = asyncio.create_task(read())
        c.send(ws.frame(1, b"{", fin=False))
        try:
            for i in range(200):
                c.send(ws.frame(0, piece, fin=False))
                if i % 10 == 0:
                    c.send(ws.frame(9, b"%d" % i))
                await c.writer.drain()
                await asyncio.sleep(0.001)
                sent += len(piece)
        except ConnectionError:
            pass
        try:
            closed = await asyncio.wait_for(reading, 5)
        except asyncio.TimeoutError:
            closed = False
        c.abort()
        self.check(closed, "endless fragments: the helper kept the connection")
        self.check(pongs >= 6, "endless fragments: only %d pongs while the message grew" % pongs)
        return {"fragment_bytes_sent": sent, "pongs": pongs, "closed": closed}

    async def stalled_tracker(self):
        """A tracking client with a tiny receive window stops reading while
        the witnesses track; the others must not wait for it."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.setblocking(False)
        await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", self.port))
        c = ws.Client(self.port)
        c.reader, c.writer = await asyncio.open_connection(sock=s)
        c.send(ws.request() + ws.TRACK_ON)
        await c.writer.drain()
        # Never read again. Moves keep coming while xdotool moves the pointer.
        end = time.monotonic() + (2 if self.short else 5)
        moves = 0
        while time.monotonic() < end:
            proc = await asyncio.create_subprocess_exec(
                "xdotool", "mousemove_relative", "--", "3", "-2", env=self.xvfb.env)
            await proc.wait()
            moves += 1
            await asyncio.sleep(0.01)
        latency = max((w.latencies[-1] for w in self.witnesses if w.latencies), default=0)
        c.abort()
        return {"pointer_moves_made": moves, "last_witness_pong_ms": round(latency * 1000, 1)}

    async def abrupt(self):
        """Connections that go away mid-handshake and mid-frame, by FIN and
        by RST, and idle ones that never finish their request."""
        n = 100 if self.short else 500
        head = ws.request()
        counts = {"mid_handshake_fin": 0, "mid_handshake_rst": 0,
                  "mid_frame_fin": 0, "mid_frame_rst": 0}

        async def one(kind):
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            if kind.startswith("mid_handshake"):
                writer.write(head[:len(head) // 2])
            else:
                writer.write(head)
                status, _ = await ws.read_status(reader)
                await ws.read_frame(reader)  # hello
                writer.write(ws.TRACK_ON[:5])
            await writer.drain()
            if kind.endswith("rst"):
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.close()
            counts[kind] += 1

        idle = [await asyncio.open_connection("127.0.0.1", self.port) for _ in range(50)]
        for kind in list(counts):
            for start in range(0, n, 25):
                await asyncio.gather(*(one(kind) for _ in range(start, min(n, start + 25))))
        for _, writer in idle:
            writer.close()
        return dict(counts, idle_never_finished=len(idle))

    # -- ports, binding and origins ----------------------------------------

    def port_fallback(self):
        row = {}
        # Every port taken: no listener, and the helper keeps running.
        ports = free_ports(3)
        held = [hold(p) for p in ports]
        h = Helper(self.args.helper, self.xvfb.display, ports)
        time.sleep(3)
        alive = h.proc.poll() is None
        listening = h.listening() if alive else None
        h.stop()
        for s in held:
            s.close()
        self.check(alive and listening == [],
                   "all ports taken: alive=%s listening=%s" % (alive, listening))
        row["all_taken"] = "running, no listener" if alive and listening == [] else "wrong"

        # The first port held by another program, on 127.0.0.1 or on every
        # address: the helper serves on the second.
        for host in ("127.0.0.1", "0.0.0.0"):
            ports = free_ports(3)
            holder = hold(ports[0], host)
            h = Helper(self.args.helper, self.xvfb.display, ports)
            try:
                found = h.wait_listening()
                answered = asyncio.run(self._open_on(ports[1]))
            except Exception as e:
                found, answered = str(e), False
            h.stop()
            holder.close()
            ok = found == [("ipv4", "127.0.0.1", ports[1])] and answered
            self.check(ok, "first port held on %s: listening %s, answered %s" % (host, found, answered))
            row["first_taken_" + host] = "serves on the second" if ok else "wrong"
        print("== ports: %s" % row, flush=True)
        self.report["ports"] = row

    @staticmethod
    async def _open_on(port):
        c = await ws.Client(port).open()
        await c.close_cleanly()
        return True

    def binding(self):
        listening = self.helper.listening()
        self.check(listening == [("ipv4", "127.0.0.1", self.port)],
                   "listening sockets: %s" % listening)
        rows = []
        for family, host in ((socket.AF_INET, "127.0.0.2"), (socket.AF_INET, "127.255.255.254"),
                             (socket.AF_INET6, "::1")):
            s = socket.socket(family)
            s.settimeout(2)
            try:
                s.connect((host, self.port))
                verdict = "REACHED"
            except ConnectionRefusedError:
                verdict = "refused"
            except OSError as e:
                verdict = "unreachable (%s)" % e.strerror
            s.close()
            rows.append((host, verdict))
            self.check(verdict != "REACHED", "listener reachable through %s" % host)
        print("== binding: listening on %s; %s" % (listening, rows), flush=True)
        self.report["binding"] = {"listening": listening, "other_addresses": rows}

    def origins(self):
        print("== origins", flush=True)
        rows = origin_table(self.port)
        for name, origin, expected, got in rows:
            mark = "ok " if expected == got else "BAD"
            print("   %s %-34s %-42s expected %s got %s" % (mark, name, origin, expected, got))
            self.check(expected == got, "origin %s: expected %s, got %s" % (name, expected, got))
        self.report["origins"] = [dict(name=n, origin=o, expected=e, got=g) for n, o, e, g in rows]

    def kill_x(self):
        """The X server goes away: the helper must end at once, no core."""
        started = time.monotonic()
        self.xvfb.proc.kill()
        try:
            code = self.helper.proc.wait(10)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - started
        crashed = code is not None and code < 0 and -code in (
            signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGILL)
        self.check(code is not None, "X server gone: helper still running after 10 s")
        self.check(not crashed, "X server gone: helper died of signal %s" % (code and -code))
        print("== x server killed: helper exited with %s after %.0f ms" % (code, took * 1000))
        self.report["x_gone"] = {"exit": code, "ms": round(took * 1000)}

    # -- the run ------------------------------------------------------------

    async def main_scenarios(self):
        self.witnesses = [await Witness(self.port, "w%d" % i, 0.02).start() for i in range(3)]
        await asyncio.sleep(1)
        self.base_fds = self.helper.fds()
        self.base_rss = self.helper.rss_kb()
        self.sanitized = self.helper.sanitized()
        self.report["start"] = {"fds": self.base_fds, "rss_kb": self.base_rss}
        print("start: %d descriptors, %d KiB resident%s" % (
            self.base_fds, self.base_rss, " (sanitizer build: memory not checked)" if self.sanitized else ""),
            flush=True)
        k = 4 if self.short else 10
        await self.scenario("cycles", self.cycles, k)
        await self.scenario("crowd_100", self.crowd, 0)  # clicks once all are open
        await self.scenario("tiny_frames", self.tiny_frames, k)
        await self.scenario("ping_flood_no_read", self.ping_flood, k)
        await self.scenario("endless_fragments", self.endless_fragments, k)
        await self.scenario("stalled_tracker", self.stalled_tracker, k)
        await self.scenario("abrupt_close", self.abrupt, k)
        for w in self.witnesses:
            w.stop()
        fds = await self.settle()
        self.report["end"] = {"fds": fds, "rss_kb": self.helper.rss_kb()}
        pong_ms = sorted(l * 1000 for w in self.witnesses for l in w.latencies)
        if pong_ms:
            self.report["witness_pong_ms"] = {
                "p50": round(pong_ms[len(pong_ms) // 2], 2),
                "p99": round(pong_ms[int(len(pong_ms) * 0.99)], 2),
                "max": round(pong_ms[-1], 2), "count": len(pong_ms)}

    def finish(self):
        if self.args.json:
            self.report["failures"] = self.failures
            with open(self.args.json, "w") as f:
                json.dump(self.report, f, indent=1)
        if self.failures:
            print("%d passed, %d failed" % (0, len(self.failures)))
            for f in self.failures:
                print("  " + f)
            return 1
        print("load: every check held")
        return 0

    def run(self):
        with Xvfb() as self.xvfb:
            ports = free_ports(3)
            self.helper = Helper(self.args.helper, self.xvfb.display, ports)
            try:
                self.port = self.helper.wait_listening()[0][2]
                self.check(self.port == ports[0], "helper listens on %d, not %d" % (self.port, ports[0]))
                self.binding()
                self.origins()
                asyncio.run(self.main_scenarios())
                self.port_fallback()
                self.kill_x()
            finally:
                self.helper.stop()
        return self.finish()


# Each row: name, the Origin header lines (None for no header), the verdict.
# The web app's origin is the build's default, https://vorn.example.
ORIGINS = [
    ("web app", ["https://vorn.example"], 101),
    ("web app, upper case", ["HTTPS://VORN.EXAMPLE"], 101),
    ("web app, mixed case", ["https://Vorn.Example"], 101),
    ("web app, trailing slash", ["https://vorn.example/"], 403),
    ("web app, explicit port", ["https://vorn.example:443"], 403),
    ("web app, other port", ["https://vorn.example:8443"], 403),
    ("web app over http", ["http://vorn.example"], 403),
    ("web app over ws", ["wss://vorn.example"], 403),
    ("web app subdomain", ["https://www.vorn.example"], 403),
    ("web app as a prefix", ["https://vorn.example.evil.com"], 403),
    ("web app as a suffix", ["https://evilvorn.example"], 403),
    ("web app with a path", ["https://vorn.example/app"], 403),
    ("http localhost", ["http://localhost"], 101),
    ("https localhost, port", ["https://localhost:8443"], 101),
    ("http 127.0.0.1, port", ["http://127.0.0.1:5173"], 101),
    ("LOCALHOST upper case", ["HTTP://LOCALHOST:3000"], 101),
    ("localhost with a path", ["http://localhost:3000/page"], 101),
    ("localhost. trailing dot", ["http://localhost."], 403),
    ("localhost.evil.com", ["http://localhost.evil.com"], 403),
    ("localhostevil.com", ["http://localhostevil.com"], 403),
    ("evil-localhost", ["http://evil-localhost"], 403),
    ("localhost as user info", ["http://localhost@evil.com"], 403),
    ("127.0.0.1.evil.com", ["http://127.0.0.1.evil.com"], 403),
    ("127.0.0.2", ["http://127.0.0.2"], 403),
    ("IPv6 loopback", ["http://[::1]:8000"], 403),
    ("0.0.0.0", ["http://0.0.0.0:8000"], 403),
    ("127.1, a spelling of 127.0.0.1", ["http://127.1"], 101),
    ("punycode look-alike", ["http://xn--lcalhost-9za"], 403),
    ("ws scheme", ["ws://localhost"], 403),
    ("ftp scheme", ["ftp://localhost"], 403),
    ("file origin", ["file://"], 403),
    ("chrome-extension", ["chrome-extension://abcdefghijklmnop"], 403),
    ("no scheme", ["localhost:3000"], 403),
    ("opaque null", ["null"], 403),
    ("NULL upper case", ["NULL"], 403),
    ("empty", [""], 403),
    ("only spaces", ["   "], 403),
    ("missing", None, 403),
    ("two, allowed last", ["https://evil.example", "http://localhost"], 101),
    ("two, refused last", ["http://localhost", "https://evil.example"], 403),
    ("two in one header", ["http://localhost, https://evil.example"], 403),
    ("tab-padded value", ["\thttp://localhost:3000\t"], 101),
    ("control character", ["http://local\x01host"], 403),
]


def origin_table(port):
    rows = []
    for name, origins, expected in ORIGINS:
        lines = [b"GET / HTTP/1.1", b"Host: 127.0.0.1", b"Upgrade: websocket",
                 b"Connection: Upgrade", b"Sec-WebSocket-Version: 13",
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
        for o in origins or []:
            lines.append(b"Origin: " + o.encode())
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"\r\n".join(lines) + b"\r\n\r\n")
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        status = answer.split(b" ", 2)
        got = int(status[1]) if len(status) > 1 and status[1].isdigit() else answer[:20]
        shown = " | ".join(origins) if origins is not None else "(no header)"
        rows.append((name, shown.encode("unicode_escape").decode(), expected, got))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("helper", help="path of the vorn-helper binary")
    parser.add_argument("--short", action="store_true", help="the bounded version for ctest")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--only", type=lambda s: s.split(","), help="run only these scenarios")
    args = parser.parse_args()
    return Run(args).run()


if __name__ == "__main__":
    sys.exit(main())
