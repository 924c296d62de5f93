#!/usr/bin/python3
"""A guest Linux under QEMU (plain emulation, no KVM) with Debian's own
kernel, whose chroot is this machine's root shared read-only over 9p: every
program of this root, and of the build tree, runs there unchanged, with
real event nodes and uinput.

    guest.py --cache DIR --work DIR [--share DIR]... [--memory MB] [--cpus N] -- COMMAND...

runs COMMAND in the guest and exits with its status; from a script,
Guest(cache, work).run(script) does the same for a shell script. The work
folder is shared read-write at its own path: the script comes in through
it and whatever the test writes there comes out. Each --share folder (the
checkout, the build tree) is shared read-only at its own path too: the
guest makes /tmp, /run, /root and /var/tmp anew, which would hide a
checkout there. The guest's console is
the log (work/console.log); lines starting with the marker MARK are the
results, read back by the host (the guest says nothing otherwise: its
exit status comes as one such line). Exits with 77 (skipped) where QEMU
cannot run here.
"""

import argparse
import os
import platform
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kernel  # noqa: E402

MARK = "@@guest "
SKIP = 77
QEMU = "qemu-system-x86_64"


def unavailable():
    """Why QEMU cannot boot the guest here, or None."""
    if platform.machine() != "x86_64":
        return f"the guest is an x86-64 Linux; this machine is {platform.machine()}"
    if not shutil.which(QEMU):
        return f"{QEMU} is not installed (qemu-system-x86)"
    return None


def outermost(paths):
    """The folders of `paths` that lie in none of the others, in order."""
    paths = list(dict.fromkeys(paths))
    return [p for p in paths if not any(o != p and p.is_relative_to(o) for o in paths)]


def virtfs_path(path):
    """A path as QEMU's option syntax takes it: a comma is written twice."""
    return str(path).replace(",", ",,")


class Result:
    def __init__(self, status, lines, console, seconds):
        self.status = status  # the script's exit status, None if the guest never said
        self.lines = lines  # the marked lines, marker taken off
        self.console = console
        self.seconds = seconds


class Guest:
    def __init__(self, cache, work, memory=1536, cpus=1, shares=(), modules=()):
        self.cache = Path(cache).resolve()
        self.modules = list(modules)  # loaded besides kernel.WANTED
        self.work = Path(work).resolve()
        self.shares = outermost(Path(share).resolve() for share in shares)
        self.memory = memory
        self.cpus = cpus

    def run(self, script, timeout=600, echo=None):
        """Boots the guest, runs `script` (sh) in its chroot, returns a Result.
        `echo`: called with each marked line as it comes."""
        image, initramfs = kernel.prepare(self.cache, self.modules)
        self.work.mkdir(parents=True, exist_ok=True)
        (self.work / "run.sh").write_text(script)
        tags = [f"ro{n}" for n in range(len(self.shares))]
        (self.work / "mounts").write_text(
            "".join([f"{self.work}\n"] + [f"{tag} {share}\n" for tag, share in zip(tags, self.shares)]))
        # The guest writes as root into the share; the host reads it back.
        os.chmod(self.work, 0o777)
        args = [QEMU, "-accel", "tcg,thread=multi" if self.cpus > 1 else "tcg",
                "-machine", "pc", "-cpu", "max", "-m", str(self.memory), "-smp", str(self.cpus),
                "-nodefaults", "-no-user-config", "-display", "none", "-serial", "stdio",
                "-no-reboot", "-kernel", str(image), "-initrd", str(initramfs),
                # no_timer_check: on a loaded machine the emulated timer can
                # look broken to the kernel's early check, which then panics.
                "-append", "console=ttyS0 quiet loglevel=3 panic=-1 no_timer_check",
                "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
                "-virtfs", f"local,path={virtfs_path(self.work)},mount_tag=share,security_model=none"]
        for tag, share in zip(tags, self.shares):
            args += ["-virtfs", f"local,path={virtfs_path(share)},mount_tag={tag},security_model=none,"
                                "readonly=on,multidevs=remap"]
        started = time.monotonic()
        console, lines, status = [], [], None
        with open(self.work / "console.log", "w") as log:
            qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace")
            try:
                deadline = started + timeout
                for raw in qemu.stdout:
                    line = raw.rstrip("\r\n")
                    log.write(f"{time.monotonic() - started:7.2f} {line}\n")
                    log.flush()
                    console.append(line)
                    if line.startswith(MARK):
                        said = line[len(MARK):]
                        if said.startswith("status "):
                            status = int(said.split()[1])
                        else:
                            lines.append(said)
                            if echo:
                                echo(said)
                    if time.monotonic() > deadline:
                        log.write("timed out\n")
                        break
            finally:
                if qemu.poll() is None:
                    try:
                        qemu.wait(10 if status is not None else 0.1)
                    except subprocess.TimeoutExpired:
                        qemu.kill()
                        qemu.wait()
        return Result(status, lines, "\n".join(console), time.monotonic() - started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cache", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--memory", type=int, default=1536)
    parser.add_argument("--cpus", type=int, default=1)
    parser.add_argument("--share", action="append", default=[])
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    reason = unavailable()
    if reason:
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    script = ("out=\"$GUEST_SHARE/command.out\"\n"
              f"{shlex.join(args.command)} >\"$out\" 2>&1\nstatus=$?\n"
              f"sed 's/^/{MARK}/' \"$out\"\nexit $status\n")
    result = Guest(args.cache, args.work, args.memory, args.cpus, args.share).run(script, echo=print)
    print(f"guest: {result.seconds:.1f} s, status {result.status}", file=sys.stderr)
    if result.status is None:
        print(result.console[-4000:], file=sys.stderr)
        sys.exit(125)
    sys.exit(result.status)


if __name__ == "__main__":
    main()
