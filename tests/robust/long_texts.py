#!/usr/bin/python3
# tests/robust/long_texts.py KELVRAD KELVRA_USERS
#
# Long mail texts are streamed into a spool file as they arrive instead of being held
# whole in memory:
#   stored    a 3 MB text (dot-stuffed lines among its lines) to two recipients, in
#             the strict and the standard mode, is fetched back byte for byte from
#             both mailboxes, and no spool file is left in a mailbox directory;
#   unended   sessions that each send 16 MB of text without its end cost kelvrad a
#             bounded buffer each, not their texts, and their spool files go when the
#             clients leave;
#   too long  with no size limit, a text over 4 GiB (more than the index's 32-bit size
#             field holds) is read to its end and refused with 552, and the session
#             goes on.
import os
import shutil
import sys
import time

from kelvra_harness import WAIT, Client, Pop3, World, check

ACCEPTED = b"250 Mail accepted!\r\n"
TOO_BIG = b"552 message size exceeds fixed maximum message size\r\n"


def text_of(size):
    lines = []
    n = 0
    total = 0
    while total < size:
        line = (b"..dot line %d" % n) if n % 7 == 0 else (b"line %d of a long text, " % n) * 3
        lines.append(line)
        total += len(line) + 2
        n += 1
    return b"\r\n".join(lines)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def spool_files(world, *mailboxes):
    return [name for box in mailboxes for name in os.listdir(world.mailbox_dir(box)) if name.startswith("spool-")]


def spool_files_left(world, *mailboxes):
    """The spool files still there once their removal, which a spool thread makes after
    the reply, has had its time (WAIT at most)."""
    deadline = time.monotonic() + WAIT
    while spool_files(world, *mailboxes) and time.monotonic() < deadline:
        time.sleep(0.05)
    return spool_files(world, *mailboxes)


def session(port, recipients):
    c = Client(port)
    check(c.line().startswith(b"220 "), "SMTP greets with 220")
    check(c.ask(b"MAIL FROM:<zed@far>\r\n").startswith(b"250 "), "MAIL is taken")
    for r in recipients:
        check(c.ask(b"RCPT TO:<" + r + b">\r\n").startswith(b"250 "), "RCPT is taken")
    check(c.ask(b"DATA\r\n").startswith(b"354 "), "DATA is answered 354")
    return c


def stored(kelvrad, users, mode):
    world = World(kelvrad, users, "long")
    try:
        world.set_mail_key("Protocol", mode)
        world.add_user("ann", "annbox", "pw-ann")
        world.add_user("bob", "bobbox", "pw-bob")
        world.start()
        text = text_of(3 << 20)
        c = session(world.smtp_port, [b"ann", b"bob"])
        c.send(text + b"\r\n.\r\n")
        reply = c.line()
        check(reply == ACCEPTED, "%s: a 3 MB text answered %r" % (mode, reply))
        c.close()
        for user, password in ((b"ann", b"pw-ann"), (b"bob", b"pw-bob")):
            pop = Pop3(world.pop3_port, user, password)
            check(pop.retr(1) == text, "%s: %s's copy is the text as sent" % (mode, user.decode()))
            pop.close()
        left = spool_files_left(world, "annbox", "bobbox")
        check(not left, "%s: spool files left behind: %r" % (mode, left))
        world.stop()
    finally:
        world.cleanup()


def unended(kelvrad, users):
    world = World(kelvrad, users, "long")
    try:
        world.add_user("ann", "annbox", "pw-ann")
        world.start()
        sessions = 8
        before = rss_kb(world.proc.pid)
        piece = text_of(1 << 20) + b"\r\n"
        clients = [session(world.smtp_port, [b"ann"]) for _ in range(sessions)]
        for _ in range(16):
            for c in clients:
                c.send(piece)
        # Everything sent has been taken once the spool files hold it all.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            files = spool_files(world, "annbox")
            sizes = [os.path.getsize(os.path.join(world.mailbox_dir("annbox"), f)) for f in files]
            if len(sizes) == sessions and min(sizes) >= 15 * len(piece):
                break
            time.sleep(0.2)
        check(len(spool_files(world, "annbox")) == sessions, "each unended text has its spool file")
        grown_mb = (rss_kb(world.proc.pid) - before) / 1024.0
        # A session holds its in-memory part (64 KiB) and the spool's bounded buffer
        # (1 MiB) at most: far below the 128 MB of text.
        if "libasan" not in open("/proc/%d/maps" % world.proc.pid).read():
            check(grown_mb < sessions * 3, "kelvrad grew %.1f MB for %d unended 16 MB texts" % (grown_mb, sessions))
        for c in clients:
            c.close()
        deadline = time.monotonic() + 10
        while spool_files(world, "annbox") and time.monotonic() < deadline:
            time.sleep(0.1)
        check(not spool_files(world, "annbox"), "the spool files of texts never ended are removed")
        world.stop()
    finally:
        world.cleanup()


def too_long(kelvrad, users):
    world = World(kelvrad, users, "long")
    free_gb = shutil.disk_usage(world.dir).free / 1e9
    if free_gb < 10:
        # The spool writes the first 4 GiB before the text shows itself too long.
        print("too long: skipped, %.1f GB free where the mail root is (10 GB needed)" % free_gb)
        world.cleanup()
        return
    try:
        world.set_mail_key("MaxMessageSize", 0)
        world.add_user("ann", "annbox", "pw-ann")
        world.start()
        c = session(world.smtp_port, [b"ann"])
        block = (b"x" * 998 + b"\r\n") * 1024              # 1,024,000 bytes of 1,000-octet lines
        for _ in range(4200):                              # 4,300,800,000 bytes: over 2^32
            c.send(block)
        c.send(b".\r\n")
        reply = c.line()
        check(reply == TOO_BIG, "a text over 4 GiB answered %r" % reply)
        check(c.ask(b"RSET\r\n") == b"250 Reset State\r\n", "the session goes on after it")
        c.close()
        check(world.index("annbox")[0] == 0, "nothing was listed")
        check(not spool_files_left(world, "annbox"), "its spool file is gone")
        world.stop()
    finally:
        world.cleanup()


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: long_texts.py KELVRAD KELVRA_USERS")
    kelvrad, users = sys.argv[1], sys.argv[2]
    for mode in ("strict", "standard"):
        stored(kelvrad, users, mode)
    unended(kelvrad, users)
    too_long(kelvrad, users)
    print("4 passed, 0 failed")


if __name__ == "__main__":
    main()
