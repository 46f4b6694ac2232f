#!/usr/bin/python3
# tests/robust/store_faults.py KELVRAD KELVRA_USERS
#
# The mail store under faults, against the real kelvrad on loopback, with the
# well-behaved probe client served in between:
#   index       a mailbox index cut to 7 bytes, and one overwritten with garbage, while
#               the server runs: kept aside, rebuilt, every message still reachable over
#               POP3 byte for byte, deliveries accepted again; the same offline through
#               kelvra-users check
#   gone        RETR and TOP of a message that another session's QUIT removed: "-ERR
#               mail read error", and the session goes on
#   top         TOP of a 100-character body line ending in "." and of a 150-character
#               header line: each comes back whole
#   full        a mail root on a small tmpfs filling up (root only; skipped otherwise):
#               deliveries answered 451, nothing on disk damaged, a QUIT whose deletions
#               could not be saved says so, and all works again once space is freed
# Prints what it found; exits non-zero with the fault on the first failure.
import glob
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import (Pop3, World, check, probe, read_file,  # noqa: E402
                            smtp_deliver)

ACCEPTED = b"250 Mail accepted!\r\n"
LOCKED = b"451 SMTP resource lock,please try later\r\n"
READ_ERROR = b"-ERR mail read error\r\n"
SIGNED_OFF = b"+OK vorp POP3 server signing off!\r\n"
NOT_REMOVED = b"-ERR some deleted messages not removed\r\n"


def deliver(world, user, body):
    reply = smtp_deliver(world.smtp_port, [user.encode()], body)
    check(reply == ACCEPTED, "a message to %s is accepted: %r" % (user, reply))


def fetch_all(world, user):
    """Every message of the mailbox over POP3, in listing order."""
    p = Pop3(world.pop3_port, user.encode(), world.passwords[user].encode())
    try:
        listing = p.listing()
        return [p.retr(n) for n in sorted(listing)]
    finally:
        p.close()


def trace_lines(world, prefix):
    return [l for l in world.trace().split(b"\n") if prefix in l]


# ---- index ---------------------------------------------------------------------------

def damage_and_serve(world, user, damage, first_by_smtp):
    box = world.mailbox_dir(user)
    index_path = os.path.join(box, user + ".mbx")
    bodies = [b"Subject: kept %d\r\n\r\nmessage %d of %s" % (i, i, damage.encode()) for i in range(3)]
    for body in bodies:
        deliver(world, user, body)
    sound = read_file(index_path)
    broken = sound[:7] if damage == "truncated" else b"\x13\x37 garbage, no index at all \xff" * 3
    with open(index_path, "wb") as f:
        f.write(broken)
    before = len(trace_lines(world, b"-E mailbox index " + index_path.encode() + b" unreadable ("))

    after = b"Subject: after\r\n\r\ndelivered after the repair (" + damage.encode() + b")"
    if first_by_smtp:
        deliver(world, user, after)
        got = fetch_all(world, user)
        check(got == bodies + [after], "%s index met by SMTP: every message reachable, in order" % damage)
    else:
        got = fetch_all(world, user)
        check(got == bodies, "%s index met by POP3: every message reachable, in order (%d of 3)"
              % (damage, len(got)))
        deliver(world, user, after)
        check(fetch_all(world, user) == bodies + [after], "a delivery after the repair is listed")

    lines = trace_lines(world, b"-E mailbox index " + index_path.encode() + b" unreadable (")
    check(len(lines) == before + 1, "one -E trace line for the repair of the %s index" % damage)
    kept = glob.glob(index_path + ".broken-*")
    check(len(kept) == 1 and read_file(kept[0]) == broken, "the %s index is kept aside as it was" % damage)
    check(b"The mailbox index " + index_path.encode() + b" could not be read" in world.trace(),
          "the operator is told of the repair")
    _, records = world.index(user)
    check([read_file(r.filename) for r in records] == bodies + [after], "the new index is well formed")
    return len(records)


def scenario_index(world):
    n1 = damage_and_serve(world, "ann", "truncated", first_by_smtp=False)
    n2 = damage_and_serve(world, "bob", "garbage", first_by_smtp=True)
    probe(world, "probe", "probe", b"after repairs")
    print("index: a truncated index (met by POP3) and a garbage one (met by SMTP) kept aside and"
          " rebuilt; %d and %d messages reachable, deliveries accepted again" % (n1, n2))


def scenario_check(world):
    """The offline repair, on the mail root of the stopped server."""
    index_path = os.path.join(world.mailbox_dir("ann"), "ann.mbx")
    bodies = fetch_all(world, "ann")
    world.stop()
    for old in glob.glob(index_path + ".broken-*"):
        os.unlink(old)
    with open(index_path, "r+b") as f:
        f.truncate(7)
    tool = [world.users_tool, "--profile", world.profile, world.map, "check"]
    r = subprocess.run(tool, capture_output=True, timeout=60)
    out = r.stdout.decode(errors="replace")
    check(r.returncode == 1, "check exits 1 after a repair (got %d: %s %s)" % (r.returncode, out, r.stderr))
    check("ann: index unreadable (it ends before its records do): kept as " + index_path + ".broken-" in out,
          "check says what it repaired: %s" % out)
    check("bob: index sound, 4 messages" in out, "check finds bob's rebuilt index sound: %s" % out)
    r = subprocess.run(tool, capture_output=True, timeout=60)
    check(r.returncode == 0, "check exits 0 when all is sound (got %d: %s)" % (r.returncode, r.stdout))
    world.start()
    check(fetch_all(world, "ann") == bodies, "after the offline repair every message is reachable")
    print("check: the offline repair rebuilt ann's index with its %d messages; exit 1, then 0"
          % len(bodies))


# ---- gone ----------------------------------------------------------------------------

def scenario_gone(world):
    for i in range(3):
        deliver(world, "cat", b"Subject: c%d\r\n\r\nfor cat %d" % (i, i))
    a = Pop3(world.pop3_port, b"cat", world.passwords["cat"].encode())
    b = Pop3(world.pop3_port, b"cat", world.passwords["cat"].encode())
    try:
        listing = a.listing()
        check(len(listing) == 3, "cat has three messages")
        check(b.ask(b"DELE 1\r\n") == b"+OK message deleted\r\n", "the other session deletes 1")
        check(b.ask(b"QUIT\r\n") == SIGNED_OFF, "and commits at QUIT")
        check(a.ask(b"RETR 1\r\n") == READ_ERROR, "RETR of the removed message is a read error")
        check(a.ask(b"TOP 1 0\r\n") == READ_ERROR, "TOP of the removed message is a read error")
        check(a.retr(2) == b"Subject: c1\r\n\r\nfor cat 1", "the session goes on: RETR 2 is whole")
        check(a.ask(b"STAT\r\n").startswith(b"+OK 3 "), "its own copy of the index still lists 3")
        check(a.ask(b"QUIT\r\n") == SIGNED_OFF, "QUIT after the read errors")
    finally:
        a.close()
        b.close()
    print("gone: RETR and TOP of a message another session's QUIT removed answered"
          " \"-ERR mail read error\"; the session went on")


# ---- top -----------------------------------------------------------------------------

def scenario_top(world):
    header = b"X-Long: " + b"h" * 142                       # 150 characters
    dotted = b"d" * 99 + b"."                               # 100 characters ending in "."
    body = b"Subject: top\r\n" + header + b"\r\n\r\n" + dotted + b"\r\nsecond line\r\nthird"
    deliver(world, "dan", body)
    p = Pop3(world.pop3_port, b"dan", world.passwords["dan"].encode())
    try:
        p.c.send(b"TOP 1 1\r\n")
        got = p.c.read_until(b"\r\n.\r\n")
        want = (b"+OK %d octets\r\n" % len(body) + b"Subject: top\r\n" + header + b"\r\n\r\n" + dotted
                + b"\r\n.\r\n")
        check(got == want, "TOP sends every stored line whole: %r" % got[:200])
        lines = got.split(b"\r\n")
        check(lines.index(b".") == len(lines) - 2, "no line of a lone \".\" before the end")
        check(p.retr(1) == body, "RETR of the same message is whole")
    finally:
        p.close()
    print("top: a 150-character header line and a 100-character line ending in \".\" came back whole")


# ---- full ----------------------------------------------------------------------------

def fill(path):
    """Writes a filler file until the file system has no byte left; gives its size."""
    size = 0
    block = b"f" * 4096
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                size += f.write(block)
        except OSError:
            pass
        try:
            while True:
                size += f.write(b"f")
        except OSError:
            pass
    return size


def scenario_full(kelvrad, users_tool):
    if os.geteuid() != 0:
        print("full: skipped (mounting a tmpfs needs root)")
        return
    world = World(kelvrad, users_tool, "full")
    mounted = False
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", world.root],
                           capture_output=True, timeout=30)
        if r.returncode != 0:
            print("full: skipped (no tmpfs could be mounted: %s)" % r.stderr.decode().strip())
            return
        mounted = True
        world.add_user("ann", "ann", "pw-ann")
        world.add_user("probe", "probe", "pw-probe")
        world.start()
        bodies = [b"Subject: before %d\r\n\r\nstored before the disk filled" % i for i in range(3)]
        for body in bodies:
            deliver(world, "ann", body)
        index_path = os.path.join(world.mailbox_dir("ann"), "ann.mbx")
        sound = read_file(index_path)
        filler = os.path.join(world.root, "filler")
        filled = fill(filler)

        replies = [smtp_deliver(world.smtp_port, [b"ann"], b"Subject: full %d\r\n\r\n" % i + b"x" * 3000)
                   for i in range(3)]
        check(all(r == LOCKED for r in replies), "deliveries to a full disk are answered 451: %r" % replies)
        check(read_file(index_path) == sound, "the index is untouched by the failed deliveries")
        check(fetch_all(world, "ann") == bodies, "every stored message is still whole")

        p = Pop3(world.pop3_port, b"ann", b"pw-ann")
        try:
            check(p.ask(b"DELE 1\r\n") == b"+OK message deleted\r\n", "DELE on a full disk")
            quit_reply = p.ask(b"QUIT\r\n")
        finally:
            p.close()
        check(quit_reply == NOT_REMOVED, "a QUIT whose deletion could not be saved says so: %r" % quit_reply)
        check(read_file(index_path) == sound, "the index still lists the message not removed")
        check(fetch_all(world, "ann") == bodies, "the message not removed is still whole")
        check(trace_lines(world, b"-E"), "the failures are traced")

        os.unlink(filler)
        deliver(world, "ann", b"Subject: after\r\n\r\nspace again")
        p = Pop3(world.pop3_port, b"ann", b"pw-ann")
        try:
            check(p.ask(b"DELE 1\r\n") == b"+OK message deleted\r\n", "DELE once space is free")
            check(p.ask(b"QUIT\r\n") == SIGNED_OFF, "QUIT saves the deletion once space is free")
        finally:
            p.close()
        check(fetch_all(world, "ann") == bodies[1:] + [b"Subject: after\r\n\r\nspace again"],
              "after recovery the mailbox holds what it should")
        probe(world, "probe", "probe", b"after the disk was full")
        world.stop()
        print("full: %d filler bytes on a 1 MB tmpfs; 3 deliveries answered 451, nothing damaged,"
              " QUIT said the deletion was not saved; all worked again once space was freed" % filled)
    finally:
        # The daemon first (by its PID), so that the file system we mounted is not busy.
        if world.proc is not None and world.proc.poll() is None:
            os.kill(world.proc.pid, signal.SIGKILL)
            world.proc.wait(timeout=30)
        if mounted:
            r = subprocess.run(["umount", world.root], capture_output=True, timeout=30)
            if r.returncode != 0:
                sys.stderr.write("full: umount %s failed: %s\n" % (world.root, r.stderr.decode()))
        world.cleanup()


def main():
    kelvrad, users_tool = sys.argv[1], sys.argv[2]
    world = World(kelvrad, users_tool, "store")
    try:
        for user in ("ann", "bob", "cat", "dan", "probe"):
            world.add_user(user, user, "pw-" + user)
        world.start()
        probe(world, "probe", "probe", b"first")
        scenario_index(world)
        scenario_check(world)
        scenario_gone(world)
        scenario_top(world)
        probe(world, "probe", "probe", b"last")
        check(world.alive(), "kelvrad is still running")
        world.stop()
    finally:
        world.cleanup()
    scenario_full(kelvrad, users_tool)
    print("store faults: no fault")


if __name__ == "__main__":
    main()
