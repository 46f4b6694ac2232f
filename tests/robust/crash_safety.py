#!/usr/bin/python3
# tests/robust/crash_safety.py KELVRAD KELVRA_USERS
#
# Crash safety of kelvrad under SIGKILL, in two parts, and its stop under SIGTERM:
#  deliveries: several concurrent senders deliver messages; kelvrad is killed at a random
#    moment; after a restart every message that was answered "250 Mail accepted!" must be
#    in its mailbox, whole, with an intact index, and POP3 must list and retrieve it.
#  commits: a POP3 session marks messages and sends QUIT; kelvrad is killed at a random
#    moment of the commit; afterwards every marked message is either still listed or in
#    its old.N backup with its bytes, and every unmarked one is still listed.
#  terms: SIGTERM while senders deliver (rounds of syncs under way): kelvrad exits 0,
#    and every message answered 250 is listed whole after a restart.
# --two runs all of it against two kelvrad on one mail root and user directory: the
#    senders are split between them and a kill takes both.
# Rounds: KELVRA_CRASH_ROUNDS (default 3); KELVRA_CRASH_RANDOM (the random start) repeats a run.
# Prints what it measured; exits non-zero with the fault on the first failure.
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import (WAIT, Client, Fault, Pop3, World, check, read_file)  # noqa: E402

ROUNDS = int(os.environ.get("KELVRA_CRASH_ROUNDS", "3"))
START = int(os.environ.get("KELVRA_CRASH_RANDOM", str(int(time.time()))))
USERS = [("ann", "ann"), ("bob", "bob"), ("cy", "shared"), ("dee", "shared")]
SENDERS = 6
PER_SENDER = 40          # at most this many messages per sender per round
ORPHANS = set()          # message files written before a kill, never listed (reused later)


class Pair:
    """Two daemons on one mail root and directory, used as one World: start, kill and
    stop act on both; everything else is the first one's (the files are shared)."""

    def __init__(self, first, second):
        self.first, self.second = first, second
        second.passwords = first.passwords

    def __getattr__(self, name):
        return getattr(self.first, name)

    def start(self):
        self.first.start()
        self.second.start()

    def kill(self):
        self.first.kill()
        self.second.kill()

    def stop(self):
        self.first.stop()
        self.second.stop()

    def smtp_port_for(self, sender_no):
        return (self.first, self.second)[sender_no % 2].smtp_port

    def cleanup(self):
        self.second.cleanup()
        self.first.cleanup()


def sender(world, rng_start, round_no, sender_no, acked, sent, stop):
    """Delivers messages over one connection until the server dies or the quota is met."""
    rng = random.Random(rng_start)
    try:
        port = world.smtp_port_for(sender_no) if hasattr(world, "smtp_port_for") else world.smtp_port
        c = Client(port, timeout=WAIT)
        c.line()
        for n in range(PER_SENDER):
            if stop.is_set():
                break
            user, box = rng.choice(USERS)
            pad = b"x" * rng.randrange(0, 3000)
            body = (b"Subject: r%d s%d n%d\r\n\r\n" % (round_no, sender_no, n)) + pad + \
                b"\r\nend r%d s%d n%d" % (round_no, sender_no, n)
            c.ask(b"RSET\r\n")
            c.ask(b"RCPT TO:<" + user.encode() + b">\r\n")
            c.ask(b"DATA\r\n")
            sent.append((box, body))
            # The body goes out in several reads, as a real client's would.
            data = body + b"\r\n.\r\n"
            step = rng.choice([1000, 520, 97, len(data)])
            for i in range(0, len(data), step):
                c.send(data[i:i + step])
            reply = c.line()
            if reply == b"250 Mail accepted!\r\n":
                acked.append((box, body))
            else:
                raise Fault("a delivery to a known user is answered %r" % reply)
        c.close()
    except (OSError, Fault) as e:
        if not stop.is_set():
            raise
        del e      # the server was killed under us: expected


def check_mailboxes(world, acked, sent, fetch):
    """Every acknowledged message is stored whole and listed; nothing stored is cut."""
    sent_bodies = {}
    for box, body in sent:
        sent_bodies.setdefault(box, set()).add(body)
    stored_total = 0
    for box in sorted({b for _, b in USERS}):
        last, records = world.index(box)
        stored = []
        for r in records:
            check(os.path.isfile(r.filename), "record names an existing file: " + r.filename)
            data = read_file(r.filename)
            check(len(data) == r.size, "message file has its recorded size: " + r.filename)
            check(data in sent_bodies.get(box, ()), "a stored message is one that was sent, whole")
            stored.append(data)
        stored_total += len(stored)
        names = {r.filename for r in records}
        for f in os.listdir(world.mailbox_dir(box)):
            suffix = f[len(box) + 1:]
            if f.startswith(box + ".") and suffix.isdigit():
                if os.path.join(world.mailbox_dir(box), f) not in names:
                    ORPHANS.add(os.path.join(world.mailbox_dir(box), f))
        for b, body in acked:
            if b == box:
                check(body in stored, "a message answered 250 is in mailbox %s" % box)
    if fetch:
        for user, box in USERS[::2]:          # one user per mailbox
            _, records = world.index(box)
            p = Pop3(world.pop3_port, user.encode(), world.passwords[user].encode())
            try:
                listing = p.listing()
                check(sorted(listing) == list(range(1, len(records) + 1)),
                      "POP3 lists every stored message of %s" % box)
                for n, r in enumerate(records, 1):
                    check(listing[n] == r.size, "LIST gives the recorded size")
                    check(p.retr(n) == read_file(r.filename), "RETR gives the stored bytes")
            finally:
                p.close()
    return stored_total


def delivery_rounds(world, rng):
    acked, sent = [], []
    world.start()
    kills = []
    total_acked = total_stored = 0
    for rnd in range(ROUNDS):
        if max(len(world.index(b)[1]) for _, b in USERS) > 600:
            # Keep below the 999 numbers of a mailbox: start again from empty mailboxes.
            total_acked += len(acked)
            total_stored += check_mailboxes(world, acked, sent, fetch=False)
            world.stop()
            for box in {b for _, b in USERS}:
                empty_mailbox(world, box)
            acked.clear()
            sent.clear()
            world.start()
        stop = threading.Event()
        errors = []

        def run(i, start):
            try:
                sender(world, start, rnd, i, acked, sent, stop)
            except Exception as e:      # reported below, from the main thread
                errors.append(e)

        threads = [threading.Thread(target=run, args=(i, rng.randrange(1 << 30)))
                   for i in range(SENDERS)]
        before = len(acked)        # after any reset above
        for t in threads:
            t.start()
        delay = rng.uniform(0.05, 0.8)
        time.sleep(delay)
        stop.set()
        world.kill()
        for t in threads:
            t.join(timeout=WAIT)
            check(not t.is_alive(), "a sender ends once the server is gone")
        if errors:
            raise errors[0]
        kills.append((delay, len(acked) - before))
        world.start()
        check_mailboxes(world, acked, sent, fetch=True)
    total_acked += len(acked)
    total_stored += check_mailboxes(world, acked, sent, fetch=False)
    world.stop()
    print("deliveries: %d rounds, %d messages answered 250, %d stored, all found whole;"
          " %d message files left unlisted by a kill" % (ROUNDS, total_acked, total_stored,
                                                         len(ORPHANS)))
    for d, n in kills:
        print("  killed after %.3f s with %d acknowledged in that round" % (d, n))


def term_rounds(world, rng):
    """SIGTERM while senders deliver, so that rounds of syncs are under way: kelvrad
    waits for them (bounded), exits 0, and every message answered 250 is listed whole."""
    for box in {b for _, b in USERS}:
        empty_mailbox(world, box)
    stopped = []
    for rnd in range(ROUNDS):
        acked, sent = [], []
        world.start()
        stop = threading.Event()
        errors = []

        def run(i, start):
            try:
                sender(world, start, 100 + rnd, i, acked, sent, stop)
            except Exception as e:      # reported below, from the main thread
                errors.append(e)

        threads = [threading.Thread(target=run, args=(i, rng.randrange(1 << 30)))
                   for i in range(SENDERS)]
        for t in threads:
            t.start()
        delay = rng.uniform(0.05, 0.5)
        time.sleep(delay)
        stop.set()
        started = time.monotonic()
        world.stop()                    # SIGTERM; a clean exit 0 within the harness's wait
        stopped.append((delay, time.monotonic() - started, len(acked)))
        for t in threads:
            t.join(timeout=WAIT)
            check(not t.is_alive(), "a sender ends once the server has stopped")
        if errors:
            raise errors[0]
        world.start()
        check_mailboxes(world, acked, sent, fetch=rnd == ROUNDS - 1)
        world.stop()
        for box in {b for _, b in USERS}:
            empty_mailbox(world, box)
    print("terms: %d rounds of SIGTERM during deliveries, each acknowledged message found" % ROUNDS)
    for delay, took, n in stopped:
        print("  SIGTERM after %.3f s with %d acknowledged: exit 0 after %.3f s" % (delay, n, took))


def empty_mailbox(world, box):
    d = world.mailbox_dir(box)
    for f in os.listdir(d):
        os.unlink(os.path.join(d, f))


def fill(world, rnd):
    """60 messages for ann over one connection."""
    c = Client(world.smtp_port)
    c.line()
    for n in range(60):
        c.ask(b"RCPT TO:<ann>\r\n")
        c.ask(b"DATA\r\n")
        reply = c.ask(b"Subject: c%d n%d\r\n\r\nbody %d of round %d\r\n.\r\n" % (rnd, n, n, rnd))
        check(reply == b"250 Mail accepted!\r\n", "fill message accepted")
    c.close()


def commit_time(world):
    """How long QUIT with 30 marks takes here, from the QUIT sent to its reply."""
    world.start()
    fill(world, 99)
    p = Pop3(world.pop3_port, b"ann", world.passwords["ann"].encode())
    listing = p.listing()
    for n in sorted(listing)[:30]:
        p.ask(b"DELE %d\r\n" % n)
    start = time.monotonic()
    check(p.ask(b"QUIT\r\n") == b"+OK vorp POP3 server signing off!\r\n", "QUIT commits")
    elapsed = time.monotonic() - start
    p.close()
    world.stop()
    return elapsed


def commit_rounds(world, rng):
    results = []
    span = commit_time(world)
    for rnd in range(ROUNDS):
        box_user, box = "ann", "ann"
        # Each round from an empty mailbox, so that message numbers (and so backup
        # names) never repeat: a commit that finds old.N taken removes the message
        # instead, by design, and that is not what is measured here.
        empty_mailbox(world, box)
        world.start()
        fill(world, rnd)
        _, records = world.index(box)
        content = {r.filename: read_file(r.filename) for r in records}
        p = Pop3(world.pop3_port, box_user.encode(), world.passwords[box_user].encode())
        numbers = list(range(1, len(records) + 1))
        marked = set(rng.sample(numbers, rng.randrange(1, len(numbers))))
        for n in sorted(marked):
            check(p.ask(b"DELE %d\r\n" % n) == b"+OK message deleted\r\n", "DELE %d" % n)
        delay = rng.uniform(0, 1.5 * span)  # somewhere before, in or after the commit
        p.c.send(b"QUIT\r\n")
        time.sleep(delay)
        world.kill()
        p.close()

        world.start()
        _, after = world.index(box)
        listed = {r.filename for r in after}
        backed = both = 0
        for n, r in enumerate(records, 1):
            number = r.filename.rsplit(".", 1)[1]
            backup = os.path.join(world.mailbox_dir(box), "old." + number)
            if r.filename in listed:
                check(read_file(r.filename) == content[r.filename], "a listed message is intact")
                if os.path.exists(backup):
                    both += 1      # the commit had made its backup but not yet the index
            else:
                check(n in marked, "an unmarked message is still listed")
                check(os.path.exists(backup) and read_file(backup) == content[r.filename],
                      "a marked message that left the index is in its old.N backup, intact")
                backed += 1
        for r in after:
            check(r.filename in content, "the index after the commit holds only known messages")
        # POP3 still lists and retrieves everything left.
        p = Pop3(world.pop3_port, box_user.encode(), world.passwords[box_user].encode())
        listing = p.listing()
        check(len(listing) == len(after), "POP3 lists what the index holds")
        for n, r in enumerate(after, 1):
            check(p.retr(n) == content[r.filename], "RETR after the crash gives the stored bytes")
        # Finish the job: delete the rest so the next round starts from an empty mailbox.
        for n in listing:
            p.ask(b"DELE %d\r\n" % n)
        check(p.ask(b"QUIT\r\n") == b"+OK vorp POP3 server signing off!\r\n", "QUIT")
        p.close()
        world.stop()
        # Backups of this round would collide with next round's numbers only after 999.
        results.append((delay, len(marked), backed, both))
    print("commits: %d rounds; a commit of 30 marks takes %.2f ms here" % (ROUNDS, span * 1000))
    for delay, nmarked, backed, both in results:
        state = "committed" if backed == nmarked else (
            "cut after the backups, before the index" if both else "not begun")
        print("  killed %.4f s after QUIT: %d marked, %d moved to backups, %d listed and backed"
              " up (%s)" % (delay, nmarked, backed, both, state))


def main():
    kelvrad, users_tool = sys.argv[1], sys.argv[2]
    rng = random.Random(START)
    print("random start %d (KELVRA_CRASH_RANDOM=%d repeats this run)" % (START, START))
    world = World(kelvrad, users_tool, "crash")
    if "--two" in sys.argv[3:]:
        world = Pair(world, World(kelvrad, users_tool, "crash-b", root=world.root, map_path=world.map))
        print("two kelvrad on one mail root")
    try:
        for user, box in USERS:
            world.add_user(user, box, "pw-" + user)
        delivery_rounds(world, rng)
        commit_rounds(world, rng)
        term_rounds(world, rng)
    finally:
        world.cleanup()
    print("crash safety: no fault")


if __name__ == "__main__":
    main()
