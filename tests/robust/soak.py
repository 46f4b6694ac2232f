#!/usr/bin/python3
# tests/robust/soak.py KELVRAD KELVRA_USERS [--seconds S] [--random N]
#
# The soak: three kelvrad and one kelvrad --workers 4 on one mail root and one user
# directory, SMTP senders and POP3 deleters on each, and every 0.5-1.5 s the SIGKILL of
# one of them (a daemon that serves), started again at once. For S seconds (default 30;
# bench/soak runs 300), then every daemon is stopped with SIGTERM and the disk is read
# with the harness's own index reader:
#   - every record's file holds the message it was made for, one that was sent, whole;
#   - no message is listed twice, and none whose deletion a QUIT answered "+OK" is
#     listed again;
#   - every message answered "250 Mail accepted!" is listed, or was deleted by a QUIT
#     answered "+OK", or was marked in a session whose QUIT got no answer (a kill), or
#     lies in an old.N backup. Any other is lost.
# Each restart is timed from its start to the first SMTP greeting, with what the probe
# met meanwhile (connections refused, or taken and never greeted); one later than the
# start delay (1.5 s) plus 1 s is shown as late (a figure, not a fault: a loaded machine
# starts processes slowly), one that greets nobody within 20 s is a fault. The workers that a
# killed supervisor leaves behind end by themselves on SIGTERM; the driver notes their
# PIDs before the kill and ends any still there at the end, by PID.
# Prints the figures; exits non-zero on a loss, a fault on disk, or a restart that
# never serves.
import argparse
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import (WAIT, Client, Fault, Pop3, World, check, parse_index, read_file)  # noqa: E402

USERS = [("ann", "ann"), ("bob", "bob"), ("cy", "shared"), ("dee", "shared"),
         ("eve", "eve"), ("fay", "fay"), ("gus", "gus"), ("hal", "hal")]
SIGNOFF = b"+OK vorp POP3 server signing off!\r\n"
ACCEPTED = b"250 Mail accepted!\r\n"
START_DELAY = 1.5              # the daemon's own start delay, seconds
LATE = START_DELAY + 1.0       # a restart that greets later than this is late
SENDERS = 4                    # per daemon
DELETERS = 2                   # per daemon
PER_SESSION = 12               # messages at most that one POP3 session deletes


class Corrupt(AssertionError):
    """A fault in what the server gave (a wrong or cut message): never excused by a kill."""


class Load:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}          # subject -> (mailbox, body)
        self.acked = set()
        self.deleted = set()    # deletions a QUIT answered "+OK"
        self.maybe = set()      # marked in a session whose QUIT got no answer
        self.refused = 0        # deliveries told to try later
        self.retrieved = 0
        self.cut = 0            # client connections that ended under a client
        self.corrupt = []


def subject_of(body):
    head = body.split(b"\r\n", 1)[0]
    return head[len(b"Subject: "):] if head.startswith(b"Subject: ") else None


class Daemon:
    """One kelvrad of the soak on a World: started without waiting, killed by PID, and
    the PIDs of a supervisor's workers noted before its kill."""

    def __init__(self, world, extra_args):
        self.world = world
        self.extra_args = list(extra_args)
        self.proc = None
        self.serving = threading.Event()
        self.orphans = []          # (pid, start time) of workers left by a killed supervisor
        self.generation = 0

    def start(self):
        w = self.world
        w.log = open(os.path.join(w.dir, "kelvrad.log"), "ab")
        self.serving.clear()
        self.generation += 1
        self.proc = subprocess.Popen([w.kelvrad, "--profile", w.profile] + self.extra_args + [w.map],
                                     stdout=w.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        w.proc = self.proc
        return time.monotonic()

    def children(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                pids = [int(p) for p in f.read().split()]
        except OSError:
            return []
        return [(p, start_time(p)) for p in pids]

    def kill(self):
        """SIGKILL; gives the status it had if it had already ended by itself, else None."""
        rc = self.proc.poll()
        if rc is None:
            self.orphans += self.children()
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=WAIT)
        self.world.log.close()
        self.proc = self.world.proc = None
        return rc

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=WAIT)
            rc = "killed after 30 s"
        self.world.log.close()
        self.proc = self.world.proc = None
        return rc

    def end_orphans(self):
        """Ends, by PID, the workers of killed supervisors that are still there; gives
        how many were."""
        left = 0
        for pid, started in self.orphans:
            if started is not None and start_time(pid) == started:
                left += 1
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.orphans = []
        return left


def start_time(pid):
    """The start time of a live process (field 22 of its stat), to tell it from a reused
    PID; None when it is gone or only a zombie (it holds no descriptor then)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return None if fields[0] == "Z" else int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def time_to_greeting(daemon, started, generation, stop):
    """Seconds from the start to the first SMTP greeting, with what the probe met before
    it: (seconds or None, refused connects, connections taken but not greeted)."""
    refused = silent = 0
    port = daemon.world.smtp_port
    while not stop.is_set() and daemon.generation == generation and time.monotonic() - started < 20:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=0.25)
        except OSError:
            refused += 1
            time.sleep(0.02)
            continue
        try:
            s.settimeout(0.25)
            if s.recv(64).startswith(b"220 "):
                return time.monotonic() - started, refused, silent
            silent += 1
        except OSError:
            silent += 1
        finally:
            s.close()
    return None, refused, silent


def sender(daemon, tag, rng, load, stop):
    """Messages over one connection after another until the stop."""
    connection = 0
    while not stop.is_set():
        connection += 1
        try:
            c = Client(daemon.world.smtp_port, timeout=WAIT)
        except OSError:
            time.sleep(0.05)           # down between a kill and its restart
            continue
        try:
            check(c.line().startswith(b"220 "), "SMTP greets with 220")
            for n in range(200):
                if stop.is_set():
                    break
                user, box = rng.choice(USERS)
                subject = b"%s c%d n%d" % (tag, connection, n)
                body = b"Subject: " + subject + b"\r\n\r\n" + b"y" * rng.randrange(0, 1500) + b"\r\nend " + subject
                c.ask(b"RSET\r\n")
                c.ask(b"RCPT TO:<" + user.encode() + b">\r\n")
                c.ask(b"DATA\r\n")
                with load.lock:
                    load.sent[subject] = (box, body)
                c.send(body + b"\r\n.\r\n")
                reply = c.line()
                with load.lock:
                    if reply == ACCEPTED:
                        load.acked.add(subject)
                    elif reply[:1] == b"4" or reply == b"550 SMTP resource lock,please try later\r\n":
                        load.refused += 1
                    else:
                        load.corrupt.append("a delivery to a known user is answered %r" % reply)
        except (OSError, Fault):
            with load.lock:
                load.cut += 1
        finally:
            c.close()


def deleter(daemon, rng, load, stop, passwords):
    """POP3 sessions that retrieve, check and delete a few messages each, until the stop."""
    while not stop.is_set():
        user, _ = rng.choice(USERS)
        try:
            p = Pop3(daemon.world.pop3_port, user.encode(), passwords[user].encode())
        except (OSError, Fault):
            time.sleep(0.05)
            continue
        marked = []
        try:
            listing = p.listing()
            for n in rng.sample(sorted(listing), min(len(listing), rng.randrange(1, PER_SESSION + 1))):
                p.c.send(b"RETR %d\r\n" % n)
                head = p.c.line()
                if head == b"-ERR mail read error\r\n":
                    continue            # deleted meanwhile by another daemon's session
                p.c.buf = head + p.c.buf
                body = p.retr_reply(n)
                s = subject_of(body)
                with load.lock:
                    known = load.sent.get(s)
                    load.retrieved += 1
                if known is None or known[1] != body:
                    with load.lock:
                        load.corrupt.append("RETR gives a message that was sent, whole: %r" % body[:60])
                    continue
                if p.ask(b"DELE %d\r\n" % n) != b"+OK message deleted\r\n":
                    continue
                marked.append(s)
                with load.lock:
                    load.maybe.add(s)
            if p.ask(b"QUIT\r\n") == SIGNOFF:
                with load.lock:
                    load.deleted.update(marked)
        except (OSError, Fault):
            with load.lock:
                load.cut += 1
        finally:
            p.close()


def backups(root):
    """Subjects of the messages in old.N backups, mailbox by mailbox."""
    found = set()
    for box in {b for _, b in USERS}:
        d = os.path.join(root, box)
        for name in os.listdir(d) if os.path.isdir(d) else []:
            if name.startswith("old."):
                try:
                    s = subject_of(read_file(os.path.join(d, name)))
                except OSError:
                    continue
                if s is not None:
                    found.add(s)
    return found


def check_store(root, load):
    """The mailboxes on disk against what the clients were told: (listed, in old.N, lost)."""
    listed = set()
    for box in sorted({b for _, b in USERS}):
        path = os.path.join(root, box, box + ".mbx")
        records = parse_index(read_file(path))[1] if os.path.exists(path) else []
        for r in records:
            check(os.path.isfile(r.filename), "a record names an existing file: " + r.filename)
            data = read_file(r.filename)
            s = subject_of(data)
            check(s is not None and s in load.sent and load.sent[s][1] == data,
                  "a record's file holds a message that was sent, whole: " + r.filename)
            check(len(data) == r.size, "a record's file has the record's size: " + r.filename)
            check(r.subject == b" " + s, "a record's file holds the message the record was made for: " + r.filename)
            check(load.sent[s][0] == box, "a message is in its recipient's mailbox")
            check(s not in listed, "a message is listed once, not twice: %r" % s)
            check(s not in load.deleted, "a deletion that QUIT acknowledged stays done: %r" % s)
            listed.add(s)
    old = backups(root)
    missing = [s for s in load.acked if s not in listed and s not in load.deleted and s not in load.maybe]
    in_old = [s for s in missing if s in old]
    lost = sorted(s for s in missing if s not in old)
    return len(listed), len(in_old), lost


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if v else None


def soak(kelvrad, users_tool, seconds, random_start):
    rng = random.Random(random_start)
    first = World(kelvrad, users_tool, "soak")
    worlds = [first] + [World(kelvrad, users_tool, "soak-%d" % i, root=first.root, map_path=first.map)
                        for i in (2, 3, 4)]
    daemons = [Daemon(w, []) for w in worlds[:3]] + [Daemon(worlds[3], ["--workers", "4"])]
    load = Load()
    stop = threading.Event()
    threads = []
    restarts = []              # (daemon index, seconds to greeting or None, refused, silent)
    ended_alone = []
    timers = []
    old_alive = [0]            # greetings met while old workers still lived
    try:
        for user, box in USERS:
            first.add_user(user, box, "pw-" + user)

        def watch(i, started, generation):
            t, refused, silent = time_to_greeting(daemons[i], started, generation, stop)
            if t is not None:
                daemons[i].serving.set()
            with load.lock:
                restarts.append((i, t, refused, silent))
                # A greeting while the killed supervisor's workers live may be theirs.
                if any(start_time(pid) == st for pid, st in daemons[i].orphans):
                    old_alive[0] += 1

        def launch(i):
            d = daemons[i]
            started = d.start()
            t = threading.Thread(target=watch, args=(i, started, d.generation))
            t.start()
            timers.append(t)

        for i in range(len(daemons)):
            launch(i)
        for d in daemons:
            check(d.serving.wait(WAIT), "every daemon greets at its first start")
        restarts.clear()           # first starts are not restarts
        passwords = first.passwords
        for i, d in enumerate(daemons):
            for k in range(SENDERS):
                threads.append(threading.Thread(target=sender, args=(
                    d, b"d%d s%d" % (i, k), random.Random(rng.randrange(1 << 30)), load, stop)))
            for k in range(DELETERS):
                threads.append(threading.Thread(target=deleter, args=(
                    d, random.Random(rng.randrange(1 << 30)), load, stop, passwords)))
        for t in threads:
            t.start()
        began = time.monotonic()
        kills = 0
        while time.monotonic() - began < seconds:
            time.sleep(rng.uniform(0.5, 1.5))
            up = [i for i, d in enumerate(daemons) if d.serving.is_set()]
            if not up:
                continue
            i = rng.choice(up)
            rc = daemons[i].kill()
            if rc is not None:
                ended_alone.append((i, rc))
            kills += 1
            launch(i)
        elapsed = time.monotonic() - began
        for d in daemons:          # the last restarts serve before the stop
            d.serving.wait(WAIT)
        stop.set()
        for t in threads + timers:
            t.join(timeout=WAIT * 3)
            check(not t.is_alive(), "a client ends within its waits")
        stops = [d.stop() for d in daemons]
        time.sleep(0.5)
        left = sum(d.end_orphans() for d in daemons)
        check(not load.corrupt, "the server gave what was sent: %s" % (load.corrupt[:3],))
        listed, in_old, lost = check_store(first.root, load)

        greeted = [t for _, t, _, _ in restarts if t is not None]
        late = [(i, t, r, s) for i, t, r, s in restarts if t is None or t > LATE]
        print("soak: %.0f s, %d kills (random start %d)" % (elapsed, kills, random_start))
        print("  acknowledged %d, refused for later %d, deletions committed %d, retrieved %d"
              % (len(load.acked), load.refused, len(load.deleted), load.retrieved))
        print("  listed at the end %d, deleted by an unanswered QUIT %d, only in old.N %d, lost %d"
              % (listed, len(load.maybe & (load.acked - load.deleted)), in_old, len(lost)))
        print("  client connections cut %d; daemons that ended by themselves %d; workers left at the end %d"
              % (load.cut, len(ended_alone), left))
        for label, which in (("single", (0, 1, 2)), ("--workers 4", (3,))):
            ts = [t for i, t, _, _ in restarts if i in which and t is not None]
            if ts:
                print("  restart to first greeting, %-11s: %d restarts, median %.2f s, max %.2f s"
                      % (label, len(ts), median(ts), max(ts)))
        print("  restarts greeted while the killed supervisor's workers lived %d" % old_alive[0])
        print("  stop statuses %s" % (stops,))
        print("  restarts later than %.1f s to greet %d, never greeting %d"
              % (LATE, len(late), sum(1 for _, t, _, _ in late if t is None)))
        for i, t, r, s in late:
            print("  LATE: daemon %d%s: %s; %d connects refused, %d taken but not greeted"
                  % (i + 1, " (--workers 4)" if i == 3 else "",
                     "no greeting in 20 s" if t is None else "greeted after %.2f s" % t, r, s))
        for s in lost[:20]:
            print("  LOST: %r" % s)
        check(not lost, "no acknowledged message is lost (%d lost)" % len(lost))
        check(all(t is not None for _, t, _, _ in restarts), "every restart serves (greets within 20 s)")
        check(not ended_alone, "no daemon ends by itself: %s" % (ended_alone,))
        check(all(rc == 0 for rc in stops), "every daemon exits 0 after SIGTERM: %s" % (stops,))
        check(greeted, "restarts were measured")
    finally:
        stop.set()
        for d in daemons:
            if d.proc is not None and d.proc.poll() is None:
                os.kill(d.proc.pid, signal.SIGKILL)
                d.proc.wait(timeout=WAIT)
            d.end_orphans()
        for w in reversed(worlds):
            w.proc = None
            w.cleanup()
    print("soak: no fault")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kelvrad")
    p.add_argument("users_tool")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--random", type=int, default=int(time.time()))
    a = p.parse_args()
    soak(a.kelvrad, a.users_tool, a.seconds, a.random)


if __name__ == "__main__":
    main()
