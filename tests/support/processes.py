"""Processes a test starts, each in a session of its own with its output in a
log file, stopped with everything they started (a browser's renderers)."""

import os
import shutil
import signal
import subprocess


def as_user(uid):
    """Popen arguments that run a program as user `uid` (only root may), with
    that user's own group and no other; none for uid None, this user."""
    return {} if uid is None else dict(user=uid, group=uid, extra_groups=[])


def copy_in(program, folder):
    """A copy of `program` in `folder`, for another user to run: the build
    tree may lie where they cannot reach it (root's home is closed)."""
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy2(program, copy)
    return copy


def give_to(path, uid):
    """Makes the folder `path` and all in it belong to user `uid`."""
    for folder, _, files in os.walk(path):
        for name in [folder, *(os.path.join(folder, f) for f in files)]:
            os.chown(name, uid, uid)


def switches(pid):
    """Context switches of all the threads of process `pid` so far: each is a
    wake-up or a preemption."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def descriptors(pid):
    """What process `pid` has open, as {descriptor: readlink target}
    ("socket:[123]", "/dev/input/event3", "anon_inode:inotify")."""
    folder = f"/proc/{pid}/fd"
    found = {}
    for fd in os.listdir(folder):
        try:
            found[int(fd)] = os.readlink(os.path.join(folder, fd))
        except OSError:
            pass  # closed meanwhile
    return found


class Processes:
    def __init__(self, logs):
        self.logs = logs  # a pathlib.Path: NAME.log goes there
        self.running = []

    def spawn(self, name, args, env, user=None, **kwargs):
        """Starts `args`; with `user`, as that user (see as_user)."""
        log = open(self.logs / f'{name}.log', 'wb')
        process = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True,
                                   **as_user(user), **kwargs)
        process.name = name
        process.log = log
        self.running.append(process)
        return process

    def stop(self, process, sig=signal.SIGTERM):
        """Stops the process and its group; SIGKILL first with sig=signal.SIGKILL."""
        if process.poll() is None:
            os.killpg(process.pid, sig)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        else:
            try:  # children it left behind
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.log.close()
        if process in self.running:
            self.running.remove(process)

    def output(self, process):
        process.log.flush()
        return (self.logs / f'{process.name}.log').read_text(errors='replace')

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process)
