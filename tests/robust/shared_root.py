#!/usr/bin/python3
# tests/robust/shared_root.py KELVRAD KELVRA_USERS [--gluster GLUSTER_VOLUME_TOOL]
#
# Two kelvrad processes on one mail root and one user directory, under concurrent
# deliveries and POP3 deletions through both, and SIGKILL of one of them mid-load:
#   local     both on one directory of this machine;
#   --gluster each on its own FUSE mount of one GlusterFS volume (tools/gluster-volume),
#             standing for two machines. Needs root and /dev/fuse; without them it says
#             why and exits 77 (skipped).
# Then, read from disk with the harness's own index reader:
#   - every index is readable;
#   - every record's file holds the message the record was made for (its size and its
#     subject), one that was sent, whole;
#   - every message answered "250 Mail accepted!" is listed exactly once, unless a
#     QUIT that was answered "+OK" deleted it; no message is listed twice;
#   - no message whose deletion a QUIT acknowledged is listed again.
# Rounds: KELVRA_SHARED_ROUNDS (default 2); KELVRA_SHARED_RANDOM repeats a run.
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import (WAIT, Client, Fault, Pop3, World, check, read_file)  # noqa: E402

ROUNDS = int(os.environ.get("KELVRA_SHARED_ROUNDS", "2"))
START = int(os.environ.get("KELVRA_SHARED_RANDOM", str(int(time.time()))))
USERS = [("ann", "ann"), ("bob", "bob"), ("cy", "shared"), ("dee", "shared")]
SIGNOFF = b"+OK vorp POP3 server signing off!\r\n"
ACCEPTED = b"250 Mail accepted!\r\n"


class Load:
    """What the clients of one round were told: messages sent and acknowledged, and the
    deletions a QUIT acknowledged. The lists are shared by the client threads."""

    def __init__(self):
        self.sent = {}          # subject -> (mailbox, body)
        self.acked = set()      # subjects answered 250
        self.deleted = set()    # subjects whose deletion a QUIT acknowledged
        self.maybe = set()      # marked in a session whose QUIT got no answer (a kill)
        self.refused = 0        # deliveries answered with a temporary failure
        self.lock = threading.Lock()
        self.errors = []


def subject_of(body):
    head = body.split(b"\r\n", 1)[0]
    return head[len(b"Subject: "):] if head.startswith(b"Subject: ") else None


def sender(world, tag, count, rng, load, stop):
    """Messages over one connection until count, the stop, or the daemon's death."""
    c = Client(world.smtp_port, timeout=WAIT)
    c.line()
    for n in range(count):
        if stop.is_set():
            break
        user, box = rng.choice(USERS)
        subject = b"%s n%d" % (tag, n)
        body = b"Subject: " + subject + b"\r\n\r\n" + b"y" * rng.randrange(0, 2000) + b"\r\nend " + subject
        c.ask(b"RSET\r\n")
        c.ask(b"RCPT TO:<" + user.encode() + b">\r\n")
        c.ask(b"DATA\r\n")
        with load.lock:
            load.sent[subject] = (box, body)
        c.send(body + b"\r\n.\r\n")
        reply = c.line()
        if reply == ACCEPTED:
            with load.lock:
                load.acked.add(subject)
        elif reply[:1] == b"4" or reply == b"550 SMTP resource lock,please try later\r\n":
            with load.lock:
                load.refused += 1       # told to try later: not delivered
        else:
            raise Fault("a delivery to a known user is answered %r" % reply)
    c.close()


def deleter(world, rng, load, stop):
    """POP3 sessions that retrieve and delete a few messages each, until the stop."""
    while not stop.is_set():
        user, _ = rng.choice(USERS)
        p = Pop3(world.pop3_port, user.encode(), world.passwords[user].encode())
        subjects = []
        try:
            listing = p.listing()
            chosen = rng.sample(sorted(listing), min(len(listing), rng.randrange(1, 4)))
            for n in chosen:
                p.c.send(b"RETR %d\r\n" % n)
                head = p.c.line()
                if head == b"-ERR mail read error\r\n":
                    continue            # deleted meanwhile by a session of the other daemon
                p.c.buf = head + p.c.buf
                body = p.retr_reply(n)
                s = subject_of(body)
                with load.lock:
                    known = load.sent.get(s)
                check(known is not None and known[1] == body,
                      "RETR gives a message that was sent, whole: %r" % body[:60])
                check(p.ask(b"DELE %d\r\n" % n) == b"+OK message deleted\r\n", "DELE %d" % n)
                subjects.append(s)
            with load.lock:
                load.maybe.update(subjects)
            if p.ask(b"QUIT\r\n") == SIGNOFF:
                with load.lock:
                    load.deleted.update(subjects)
        finally:
            p.close()
        time.sleep(rng.uniform(0, 0.05))


def guarded(fn, load, stop, *args):
    try:
        fn(*args)
    except (OSError, Fault) as e:
        # Clients of the daemon that was killed lose their connection: expected then.
        if not stop.is_set() and not getattr(args[0], "killed", False):
            load.errors.append(e)


def run_round(worlds, rnd, rng, senders, per_sender, load):
    stop = threading.Event()
    senders_threads, deleters = [], []
    for w_no, world in enumerate(worlds):
        world.killed = False
        for i in range(senders):
            tag = b"r%d w%d s%d" % (rnd, w_no, i)
            senders_threads.append(threading.Thread(target=guarded, args=(
                sender, load, stop, world, tag, per_sender, random.Random(rng.randrange(1 << 30)), load, stop)))
        deleters.append(threading.Thread(target=guarded, args=(
            deleter, load, stop, world, random.Random(rng.randrange(1 << 30)), load, stop)))
    threads = senders_threads + deleters
    for t in threads:
        t.start()
    victim = worlds[rng.randrange(len(worlds))]
    delay = rng.uniform(0.3, 1.5)
    time.sleep(delay)
    victim.killed = True
    victim.kill()
    # The other goes on until its senders are done; then its deleters stop.
    deadline = time.monotonic() + 240
    for t in senders_threads:
        t.join(timeout=max(0.1, deadline - time.monotonic()))
    stop.set()
    for t in threads:
        t.join(timeout=WAIT * 2)
        check(not t.is_alive(), "a client ends within its waits")
    if load.errors:
        raise load.errors[0]
    return worlds.index(victim), delay


def check_store(world, load):
    """The mailboxes on disk against what the clients were told."""
    listed = {}
    for box in sorted({b for _, b in USERS}):
        _, records = world.index(box)              # raises Fault when not readable
        for r in records:
            check(os.path.isfile(r.filename), "a record names an existing file: " + r.filename)
            data = read_file(r.filename)
            s = subject_of(data)
            check(s is not None and s in load.sent and load.sent[s][1] == data,
                  "a record's file holds a message that was sent, whole: " + r.filename)
            check(len(data) == r.size, "a record's file has the record's size: " + r.filename)
            check(r.subject == b" " + s, "a record's file holds the message the record was made for: %s"
                  " (record %r, file %r)" % (r.filename, r.subject, s))
            check(load.sent[s][0] == box, "a message is in its recipient's mailbox")
            check(s not in listed, "a message is listed once, not twice: %r" % s)
            listed[s] = r.filename
    for s in load.acked:
        if s in load.deleted:
            check(s not in listed, "a deletion that QUIT acknowledged stays done: %r" % s)
        elif s not in load.maybe:
            check(s in listed, "a message answered 250 is listed: %r" % s)
    return len(listed)


def gluster_worlds(kelvrad, users_tool, tool):
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("skipped: the GlusterFS test needs root and /dev/fuse")
        sys.exit(77)
    base = tempfile.mkdtemp(prefix="kelvra-gluster-")
    # One glusterd per machine: another test run's volume is waited out, for a while.
    deadline = time.monotonic() + 180
    while True:
        started = time.monotonic()
        up = subprocess.run([tool, "up", base], capture_output=True, timeout=120)
        if up.returncode != 3:
            break
        if time.monotonic() > deadline:
            subprocess.run(["rm", "-rf", base], timeout=120)
            print("skipped: another glusterd has run on this machine for 3 minutes")
            sys.exit(77)
        time.sleep(5)
    if up.returncode != 0:
        subprocess.run([tool, "down", base], capture_output=True, timeout=120)
        raise Fault("the GlusterFS volume comes up: %s" % up.stderr.decode(errors="replace"))
    print("volume up in %.1f s" % (time.monotonic() - started))
    m1, m2 = os.path.join(base, "m1"), os.path.join(base, "m2")
    a = World(kelvrad, users_tool, "gluster-a", root=os.path.join(m1, "root"), map_path=os.path.join(m1, "users.map"))
    b = World(kelvrad, users_tool, "gluster-b", root=os.path.join(m2, "root"), map_path=os.path.join(m2, "users.map"))

    def teardown():
        subprocess.run([tool, "down", base], capture_output=True, timeout=120)
        subprocess.run(["rm", "-rf", base], timeout=120)
    return a, b, teardown


def main():
    kelvrad, users_tool = sys.argv[1], sys.argv[2]
    gluster = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--gluster" else None
    rng = random.Random(START)
    print("random start %d (KELVRA_SHARED_RANDOM=%d repeats this run)" % (START, START))
    if gluster:
        a, b, teardown = gluster_worlds(kelvrad, users_tool, gluster)
        senders, per_sender = 3, 12          # the volume's durable cycle is some 40/s
    else:
        a = World(kelvrad, users_tool, "shared")
        b = World(kelvrad, users_tool, "shared-b", root=a.root, map_path=a.map)
        teardown = None
        senders, per_sender = 4, 40
    worlds = [a, b]
    try:
        for user, box in USERS:
            a.add_user(user, box, "pw-" + user)
        b.passwords = a.passwords
        load = Load()
        for rnd in range(ROUNDS):
            for w in worlds:
                if not w.alive():
                    w.start()
            started = time.monotonic()
            victim, delay = run_round(worlds, rnd, rng, senders, per_sender, load)
            elapsed = time.monotonic() - started
            worlds[1 - victim].stop()
            stored = check_store(a, load)
            print("round %d: %.1f s, daemon %d killed after %.2f s; %d answered 250, %d refused for later,"
                  " %d deletions acknowledged, %d listed; all consistent"
                  % (rnd, elapsed, victim + 1, delay, len(load.acked), load.refused, len(load.deleted), stored))
    finally:
        b.cleanup()
        a.cleanup()
        if teardown:
            teardown()
    print("shared mail root: no fault")


if __name__ == "__main__":
    main()
