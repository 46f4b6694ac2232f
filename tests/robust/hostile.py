#!/usr/bin/python3
# tests/robust/hostile.py KELVRAD KELVRA_USERS [--heavy]
#
# Hostile clients against the real kelvrad on loopback, with a well-behaved client (the
# probe: deliver one message, fetch it back over POP3) served in between and during:
#   bytes       0x00 and 0xFF in commands and addresses, "../" and "/" in user names and
#               in mailbox names (one from a .map written by hand), exact replies
#   cut         connections closed or reset mid-command and mid-DATA: nothing stored
#   slow        mail text sent one byte per read, stored whole
#   stuck       POP3 clients that RETR a large message and never read (the server waits
#               inside Send), many at once
#   deep        more such readers than may wait at once, against a 1 MB stack: the
#               server stays up and closes the readers it cannot wait for
#   idle        many idle connections (500; 5,000 with --heavy), CPU used while idle
#   big         one message of 10 MB (100 MB with --heavy): stored whole, peak memory
#   too big     a text of 24 MB over a 1 MB MaxMessageSize: 552, nothing stored, peak
#               memory bounded, and the next message on the same connection is stored
#   flood       more connections from one address (127.0.0.2) than MaxConnectionsPerAddress:
#               the rest get 421 and are closed; other addresses and POP3 are served
#   exhaust     kelvrad with 64 descriptors, all taken by connections: little CPU and
#               few trace lines at the limit, the waiting client greeted once some leave
#   guessing    POP3 clients from addresses of their own sending wrong passwords (and
#               passwords for an unknown user): each answer delayed, more for each
#               failure from that address, the connection closed after its fifth, each
#               failure traced; the probe served throughout
#   cost bomb   a .map entry whose argon2id string asks for 4 GiB and 100 passes: the
#               operator is told at load, its log-on fails at once, nothing is computed
# Prints the figures it measured; exits non-zero with the fault on the first failure.
import base64
import hashlib
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import (WAIT, Client, Fault, Pop3, World, check, exhaust_descriptors,  # noqa: E402
                            probe, raise_nofile, read_file, server_send_queues, smtp_deliver)

HEAVY = "--heavy" in sys.argv
SMTP_HELP = b"250 vorp SMTP support command:HELO MAIL RCPT DATA QUIT RSET\r\n"
POP3_HELP = b"-ERR vorp POP3 support command:USER PASS STAT TOP  LIST RETR DELE QUIT RSET\r\n"
LOGON_ERROR = b"-ERR logon error,try again!\r\n"
LOCKED = b"451 SMTP resource lock,please try later\r\n"
ACCEPTED = b"250 Mail accepted!\r\n"
TOO_BIG = b"552 message size exceeds fixed maximum message size\r\n"
TOO_MANY_SMTP = b"421 too many connections from your address\r\n"


# ---- the user directory with names the user tool refuses ------------------------------

def _counted(b):
    return (bytes([len(b)]) if len(b) < 255 else b"\xff" + struct.pack("<H", len(b))) + b


def _read_counted(data, pos):
    n = data[pos]
    pos += 1
    if n == 0xFF:
        n = struct.unpack_from("<H", data, pos)[0]
        pos += 2
    return data[pos:pos + n], pos + n


def add_raw_users(world, extra):
    """Rewrites the .map with extra (user, mailbox, password-hash-of-user) pairs added, as a
    hand-edited or foreign file could hold them; a third item that is not a user of the
    file is taken as the stored string itself."""
    data = read_file(world.map)
    stamp = data[:4]
    pos = 4
    maps = []
    for _ in range(2):
        count = struct.unpack_from("<H", data, pos)[0]
        pos += 2
        pairs = []
        for _ in range(count):
            k, pos = _read_counted(data, pos)
            v, pos = _read_counted(data, pos)
            pairs.append((k, v))
        maps.append(pairs)
    hashes = dict(maps[1])
    for user, box, like in extra:
        maps[0].append((user, box))
        maps[1].append((user, hashes.get(like, like)))
    out = stamp
    for pairs in maps:
        out += struct.pack("<H", len(pairs)) + b"".join(_counted(k) + _counted(v) for k, v in pairs)
    with open(world.map, "wb") as f:
        f.write(out)


def nothing_outside(world):
    # The lock files beside the directory and the profile are the server's and the
    # tool's own, made once and never replaced.
    allowed = {"root", "users.map", "kelvra.ini", "kelvrad.log", "users.map.lock", "kelvra.ini.lock"}
    extra = set(os.listdir(world.dir)) - allowed
    check(not extra, "nothing is written outside the mail root: %s" % sorted(extra))
    boxes = set(os.listdir(world.root))
    check(boxes <= {"ann", "bob", "probe"}, "no mailbox directory appears: %s" % sorted(boxes))


# ---- scenarios -----------------------------------------------------------------------

SMTP_BYTES = [
    # (what is sent as one read, the exact reply)
    (b"RCPT TO:<ann\x00evil>\r\n", b"550 <ann\x00evil>..Unknown This User\r\n"),
    (b"RCPT TO:<\xff\xfe>\r\n", b"550 <\xff\xfe>..Unknown This User\r\n"),
    (b"RCPT TO:<ann\xff>\r\n", b"550 <ann\xff>..Unknown This User\r\n"),
    (b"MAIL FROM:<\x00\xff>\r\n", b"250 <\x00\xff>..Sender Okay\r\n"),
    (b"\xffELO x\r\n", SMTP_HELP),
    (b"\x00\x00\x00\x00\r\n", SMTP_HELP),
    (b"RCPT TO:<../ann>\r\n", b"550 <../ann>..Unknown This User\r\n"),
    (b"RCPT TO:<ann/../ann>\r\n", b"550 <ann/../ann>..Unknown This User\r\n"),
    (b"RCPT TO:</etc/passwd>\r\n", b"550 </etc/passwd>..Unknown This User\r\n"),
    (b"RSET\r\n", b"250 Reset State\r\n"),
]

POP3_BYTES = [
    (b"USER ann\x00x\r\n", b"+OK ann\x00x please send PASS command.\r\n"),
    (b"PASS pw-ann\r\n", LOGON_ERROR),
    (b"USER ../ann\r\n", b"+OK ../ann please send PASS command.\r\n"),
    (b"PASS pw-ann\r\n", LOGON_ERROR),
    (b"USER ann/\r\n", b"+OK ann/ please send PASS command.\r\n"),
    (b"PASS pw-ann\r\n", LOGON_ERROR),
    # Known to the directory with ann's password, but its mailbox names a path outside
    # the mail root: no log-on.
    (b"USER evil\r\n", b"+OK evil please send PASS command.\r\n"),
    (b"PASS pw-ann\r\n", LOGON_ERROR),
    (b"USER slash\r\n", b"+OK slash please send PASS command.\r\n"),
    (b"PASS pw-ann\r\n", LOGON_ERROR),
    (b"\xff\xff\xff\xff\r\n", POP3_HELP),
    (b"STAT\r\n", b"-ERR this command can't exec this time\r\n"),
]


def scenario_bytes(world):
    c = Client(world.smtp_port)
    c.line()
    for sent, want in SMTP_BYTES:
        got = c.ask(sent)
        check(got == want, "SMTP %r is answered %r, got %r" % (sent, want, got))
    # Known users whose mailboxes lead outside the root: RCPT knows them, delivery refuses.
    for user in (b"evil", b"slash"):
        check(c.ask(b"RCPT TO:<" + user + b">\r\n") == b"250 <" + user + b">..Recipient Okay\r\n",
              "RCPT of a directory user is accepted")
        c.ask(b"DATA\r\n")
        got = c.ask(b"escape attempt\r\n.\r\n")
        check(got == LOCKED, "a delivery to an unsafe mailbox is refused, got %r" % got)
    # Zero and 0xFF bytes in mail text are stored as sent.
    body = b"Subject: \x00\xff\r\n\r\n\x00zero\xffff\r\n\x00"
    c.ask(b"RCPT TO:<ann>\r\n")
    c.ask(b"DATA\r\n")
    check(c.ask(body + b"\r\n.\r\n") == ACCEPTED, "text with 0x00 and 0xFF is accepted")
    c.close()
    _, records = world.index("ann")
    check(read_file(records[-1].filename) == body, "text with 0x00 and 0xFF is stored as sent")

    # Each log-on attempt on a connection of its own from an address of its own: a wrong
    # password is answered after a delay that grows with the failures from its address.
    c = None
    for i, (sent, want) in enumerate(POP3_BYTES):
        if c is None or sent.startswith(b"USER"):
            if c is not None:
                c.close()
            c = Client(world.pop3_port, source="127.0.0.%d" % (100 + i))
            c.line()
        got = c.ask(sent)
        check(got == want, "POP3 %r is answered %r, got %r" % (sent, want, got))
    c.close()
    nothing_outside(world)
    print("bytes: %d SMTP and %d POP3 hostile commands answered exactly; unsafe mailboxes refused"
          % (len(SMTP_BYTES) + 4, len(POP3_BYTES)))


CUTS = [
    # (commands, each answered before the next, then mail text sent as is, reset instead
    # of close)
    ([], b"RCPT TO:<an", False),
    ([b"RCPT TO:<ann>\r\n", b"DATA\r\n"], b"Subject: cut\r\n\r\nhalf a mess", False),
    ([b"RCPT TO:<ann>\r\n", b"DATA\r\n"], b"Subject: cut\r\n\r\nhalf a mess", True),
    ([b"RCPT TO:<ann>\r\n", b"DATA\r\n"], b"almost\r\n.", False),
    ([b"RCPT TO:<ann>\r\n", b"DATA\r\n"], b"almost\r\n.\r", True),
    ([b"RCPT TO:<ann>\r\n", b"DATA\r\n"], b"x" * 5000, True),
    # The end followed by more bytes in the same read is not an end.
    ([b"RCPT TO:<ann>\r\n", b"DATA\r\n"], b"done\r\n.\r\nQUIT\r\n", False),
]


def scenario_cut(world):
    before = world.index("ann")[1]
    files_before = set(os.listdir(world.mailbox_dir("ann")))
    for commands, text, reset in CUTS:
        c = Client(world.smtp_port)
        c.line()
        for command in commands:
            c.ask(command)
        c.send(text)
        time.sleep(0.05)            # let the server take the text as its own read
        c.close(reset=reset)
    probe(world, "probe", "probe", b"after cuts")
    after = world.index("ann")[1]
    check(len(after) == len(before), "no message is stored from a cut connection")
    check(set(os.listdir(world.mailbox_dir("ann"))) == files_before,
          "no file is left from a cut connection")
    print("cut: %d connections closed or reset mid-command and mid-DATA, nothing stored" % len(CUTS))


def scenario_slow(world):
    body = b"Subject: slow\r\n\r\n" + b"".join(b"line %d of a slow client\r\n" % i for i in range(8)) \
        + b"..dot line\r\nlast"
    data = body + b"\r\n.\r\n"
    c = Client(world.smtp_port)
    c.line()
    c.ask(b"RCPT TO:<ann>\r\n")
    c.ask(b"DATA\r\n")
    results = []
    t = threading.Thread(target=lambda: results.append(probe(world, "probe", "probe", b"during slow")))
    t.start()
    for i in range(len(data)):
        c.send(data[i:i + 1])
        time.sleep(0.001)
    reply = c.line()
    t.join(timeout=4 * WAIT)
    check(results, "the probe is served while a slow client sends")
    check(reply == ACCEPTED, "the slow message is accepted, got %r" % reply)
    _, records = world.index("ann")
    check(read_file(records[-1].filename) == body, "a message sent one byte at a time is stored whole")
    c.close()
    print("slow: %d bytes of mail text sent one per write, stored whole; probe served meanwhile"
          % len(data))


def scenario_stuck(world, count, big_size):
    big = b"Subject: big\r\n\r\n" + (b"0123456789abcdef" * (big_size // 16))
    check(smtp_deliver(world.smtp_port, [b"bob"], big, timeout=60) == ACCEPTED, "big message accepted")
    stuck = []
    for i in range(count):
        p = Pop3(world.pop3_port, b"bob", world.passwords["bob"].encode(), rcvbuf=4096)
        p.c.send(b"RETR 1\r\n")             # and never read
        stuck.append(p)
    time.sleep(0.3)
    blocked = sum(1 for q in server_send_queues(world.pop3_port) if q > 0)
    check(blocked >= count, "every stuck reader leaves the server waiting to send (%d of %d)"
          % (blocked, count))
    probe(world, "probe", "probe", b"while stuck")
    check(world.alive(), "kelvrad is alive with stuck readers")
    rss = world.proc_status("VmRSS")
    for i, p in enumerate(stuck):
        p.c.close(reset=(i % 2 == 0))
    time.sleep(0.3)
    probe(world, "probe", "probe", b"after stuck")
    # One reader that does read gets the whole message after all that.
    p = Pop3(world.pop3_port, b"bob", world.passwords["bob"].encode())
    check(p.retr(1) == big, "a reader that reads gets the big message whole")
    p.close()
    print("stuck: %d POP3 readers blocked in RETR of %d bytes (server send queues full: %d);"
          " probe served; RSS %d kB while stuck" % (count, len(big), blocked, rss))


def scenario_deep(world, count):
    """More POP3 readers stuck in RETR than the nesting of waiting sends may grow: each
    waiting session is one more level of nested dispatch on kelvrad's stack (started here
    with a 1 MB stack, so the bound shows quickly). The server must stay up, close the
    readers it cannot wait for, and serve the probe."""
    stuck = []
    for i in range(count):
        try:
            p = Pop3(world.pop3_port, b"bob", world.passwords["bob"].encode(), rcvbuf=4096)
            p.c.send(b"RETR 1\r\n")             # and never read
        except (Fault, OSError):
            time.sleep(0.5)
            check(world.alive(), "kelvrad survives %d readers stuck in RETR (it ended with"
                  " status %s)" % (i + 1, world.proc.poll()))
            raise
        stuck.append(p)
    time.sleep(0.3)
    probe(world, "probe", "probe", b"while deep")
    stack = world.proc_status("VmStk")
    waiting = sum(1 for q in server_send_queues(world.pop3_port) if q > 0)
    for p in stuck:
        p.c.close(reset=True)
    time.sleep(0.3)
    check(world.alive(), "kelvrad is alive after the stuck readers left")
    probe(world, "probe", "probe", b"after deep")
    print("deep: %d POP3 readers stuck in RETR; %d still waited on, the rest closed; stack %d kB"
          % (count, waiting, stack))


def scenario_idle(world, count):
    # One at a time, each greeted before the next: the listeners' accept queue is 5
    # deep, and a burst beyond it waits for the client's SYN retry (1 s).
    clients = []
    start = time.monotonic()
    for i in range(count):
        c = Client(world.smtp_port if i % 2 == 0 else world.pop3_port)
        check(c.line()[:3] in (b"220", b"+OK"), "every idle connection is greeted")
        clients.append(c)
    opened = time.monotonic() - start
    cpu0 = world.cpu_seconds()
    time.sleep(2.0)
    cpu1 = world.cpu_seconds()
    probe(world, "probe", "probe", b"among idle")
    rss = world.proc_status("VmRSS")
    for c in clients:
        c.close()
    time.sleep(0.5)
    probe(world, "probe", "probe", b"after idle")
    print("idle: %d connections opened in %.1f s; kelvrad used %.3f s CPU in 2 s idle; RSS %d kB"
          % (count, opened, cpu1 - cpu0, rss))


def scenario_big(world, size):
    """One message of size bytes, sent in 64 KB writes; the peak memory of kelvrad."""
    base_hwm = world.proc_status("VmHWM")
    base_rss = world.proc_status("VmRSS")
    line = b"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz012345678\r\n"
    chunk = line * (65536 // len(line))
    body = b"Subject: huge\r\n\r\n"
    digest = hashlib.sha256()
    c = Client(world.smtp_port, timeout=120)
    c.line()
    c.ask(b"RCPT TO:<ann>\r\n")
    c.ask(b"DATA\r\n")
    c.send(body)
    digest.update(body)
    sent = len(body)
    start = time.monotonic()
    while sent + len(chunk) <= size:
        c.send(chunk)
        digest.update(chunk)
        sent += len(chunk)
    tail = b"end"
    c.send(tail + b"\r\n.\r\n")
    digest.update(tail)
    sent += len(tail)
    reply = c.line()
    elapsed = time.monotonic() - start
    c.close()
    check(reply == ACCEPTED, "the big message is accepted, got %r" % reply)
    peak = world.proc_status("VmHWM")
    _, records = world.index("ann")
    r = records[-1]
    check(r.size == sent and os.path.getsize(r.filename) == sent, "the big message has its size")
    h = hashlib.sha256()
    with open(r.filename, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    check(h.digest() == digest.digest(), "the big message is stored byte for byte")
    grown = max(peak, base_hwm) - base_rss
    # Linear: the text is held once while collected (string growth may double it for a
    # moment); several copies or worse would pass this bound.
    check(grown * 1024 < 4 * sent + (64 << 20), "memory stays linear in the message: peak grew %d kB"
          " for %d bytes" % (grown, sent))
    os.unlink(r.filename)      # do not keep the disk busy with it
    print("big: %d bytes of DATA in %.2f s (%.1f MB/s); kelvrad peak RSS %d kB (was %d kB):"
          " %.2f bytes of memory per message byte" % (sent, elapsed, sent / elapsed / 1e6, peak,
                                                    base_rss, grown * 1024.0 / sent))


def scenario_too_big(world, size, limit):
    """A text far over MaxMessageSize (set to limit for this process), sent in 64 KB
    writes: answered 552, nothing stored, and kelvrad's peak memory grows by about the
    limit, not the text. The same connection then delivers a message within it."""
    base_hwm = world.proc_status("VmHWM")
    before = world.index("ann")[1]
    chunk = (b"x" * 70 + b"\r\n") * (65536 // 72)
    c = Client(world.smtp_port, timeout=120)
    c.line()
    c.ask(b"RCPT TO:<ann>\r\n")
    c.ask(b"DATA\r\n")
    sent = 0
    start = time.monotonic()
    while sent < size:
        c.send(chunk)
        sent += len(chunk)
    c.send(b"RSET\r\nQUIT\r\n.\r\n")
    reply = c.line()
    elapsed = time.monotonic() - start
    check(reply == TOO_BIG, "a text over the limit is answered 552, got %r" % reply)
    peak = world.proc_status("VmHWM")
    grown = peak - base_hwm
    check(len(world.index("ann")[1]) == len(before), "nothing is stored of a text over the limit")
    # The session may hold the limit and one read; the rest is the allocator's slack.
    check(grown * 1024 < 2 * limit + (16 << 20), "memory stays bounded by the limit: peak grew %d kB"
          " for %d bytes of text" % (grown, sent))
    check(c.ask(b"RCPT TO:<ann>\r\n") == b"250 <ann>..Recipient Okay\r\n",
          "after the 552 the session takes a new recipient")
    c.ask(b"DATA\r\n")
    check(c.ask(b"Subject: after\r\n\r\nsmall\r\n.\r\n") == ACCEPTED, "the next message is accepted")
    c.close()
    after = world.index("ann")[1]
    check(len(after) == len(before) + 1 and read_file(after[-1].filename) == b"Subject: after\r\n\r\nsmall",
          "the next message is stored")
    probe(world, "probe", "probe", b"after too big")
    print("too big: %d bytes of DATA over a %d-byte limit in %.2f s answered 552; peak RSS grew %d kB"
          % (sent, limit, elapsed, max(grown, 0)))


def scenario_flood(world, limit):
    """Twice the allowed connections from 127.0.0.2 (MaxConnectionsPerAddress is limit):
    the first limit are greeted, the rest answered 421 and closed. 127.0.0.1 (the probe)
    and POP3 from 127.0.0.2 are served meanwhile; places come back when clients leave."""
    greeted, refused = [], 0
    for _ in range(2 * limit):
        c = Client(world.smtp_port, source="127.0.0.2")
        first = c.line()
        if first.startswith(b"220 "):
            greeted.append(c)
            continue
        check(first == TOO_MANY_SMTP, "a connection over the limit gets 421, got %r" % first)
        c.sock.settimeout(WAIT)
        check(c.recv() == b"", "the refused connection is closed after its 421")
        c.close()
        refused += 1
    check(len(greeted) == limit and refused == limit, "%d greeted and %d refused (want %d each)"
          % (len(greeted), refused, limit))
    probe(world, "probe", "probe", b"during flood")
    p = Client(world.pop3_port, source="127.0.0.2")
    check(p.line().startswith(b"+OK vorp"), "POP3 counts its own sessions")
    p.close()
    for c in greeted[:3]:
        c.close()
    time.sleep(0.3)
    again = [Client(world.smtp_port, source="127.0.0.2") for _ in range(3)]
    check(all(c.line().startswith(b"220 ") for c in again), "places come back when clients leave")
    for c in greeted[3:] + again:
        c.close()
    lines = world.trace().count(b"-E SMTP connection refused, too many from 127.0.0.2")
    check(lines == limit, "each refusal is traced once (%d lines for %d)" % (lines, limit))
    print("flood: %d connections from 127.0.0.2 with a limit of %d: %d greeted, %d refused with 421;"
          " probe and POP3 served" % (2 * limit, limit, len(greeted), refused))


def scenario_exhaust(world):
    """kelvrad started with 64 descriptors, all taken by SMTP connections: at the limit
    it uses little CPU and traces a few lines a second; once some clients leave, the
    waiting one is greeted. The bounds are generous: a spinning server fails them by
    orders of magnitude (a full core, thousands of lines a second)."""
    f = exhaust_descriptors(world, 3.0)
    check(f["pausing_lines"] >= 1, "the listener traces its pause")
    check(f["cpu_share"] < 0.25, "kelvrad at the descriptor limit used %.0f%% of a core" % (100 * f["cpu_share"]))
    check(f["lines_per_s"] < 20, "kelvrad at the descriptor limit traced %.0f lines/s" % f["lines_per_s"])
    check(f["greeted_after"] < 5, "the waiting client is greeted %.2f s after descriptors are free"
          % f["greeted_after"])
    time.sleep(0.3)
    probe(world, "probe", "probe", b"after exhaust")
    print("exhaust: %d sessions fill 64 descriptors; at the limit %.1f%% of a core, %.1f trace lines/s;"
          " the waiting client greeted %.3f s after five left" % (f["sessions"], 100 * f["cpu_share"],
                                                               f["lines_per_s"], f["greeted_after"]))
GUESSES = 5      # the connection is closed after the fifth failure on it


def scenario_guessing(world, count):
    """count POP3 clients, each from an address of its own, send wrong passwords (every
    other one for a user the directory does not know) while the probe, from 127.0.0.1,
    delivers and fetches over and over. Each guesser gets its five refusals, later and
    later (1 + 2 + 4 + 8 + 15 s), and then the connection closes; every failure is
    traced with the user and the address; every probe succeeds."""
    results = {}

    def guess(i):
        source = "127.0.0.%d" % (200 + i)
        user = b"ann" if i % 2 == 0 else b"nobody"
        c = Client(world.pop3_port, source=source, timeout=30)
        try:
            c.line()
            c.ask(b"USER " + user + b"\r\n")
            start = time.monotonic()
            replies = [c.ask(b"PASS guess-%d\r\n" % n) for n in range(GUESSES)]
            waited = time.monotonic() - start
            c.sock.settimeout(WAIT)
            closed = c.recv(1) == b""
            results[i] = (user, source, replies, waited, closed)
        finally:
            c.close()

    guessers = [threading.Thread(target=guess, args=(i,)) for i in range(count)]
    for t in guessers:
        t.start()
    probes, slowest = 0, 0.0
    while any(t.is_alive() for t in guessers):
        start = time.monotonic()
        probe(world, "probe", "probe", b"while guessed %d" % probes)
        slowest = max(slowest, time.monotonic() - start)
        probes += 1
        time.sleep(0.2)
    for t in guessers:
        t.join(timeout=4 * WAIT)
    check(len(results) == count, "every guesser finished (%d of %d)" % (len(results), count))
    trace = world.trace()
    waits = []
    for user, source, replies, waited, closed in results.values():
        check(replies == [LOGON_ERROR] * GUESSES, "every guess is refused: %r" % replies)
        check(closed, "the connection is closed after the fifth failure")
        # 1 + 2 + 4 + 8 + 15 s of delay: the guesser, not the server, paid them.
        check(waited >= 25, "the five answers took %.1f s, not the delays' 30 s" % waited)
        line = b"-E logon failed for user " + user + b" from " + source.encode()
        check(line in trace, "a failed log-on is traced: %r" % line)
        waits.append(waited)
    check(probes >= 10, "the probe was served again and again (%d times)" % probes)
    print("guessing: %d guessers refused %d times each in %.1f-%.1f s and cut off; %d probes"
          " served meanwhile, the slowest in %.2f s" % (count, GUESSES, min(waits), max(waits),
                                                        probes, slowest))


# An argon2id string that asks for 4 GiB and 100 passes (its salt and hash are filler:
# it must never be computed).
BOMB_HASH = (b"$argon2id$v=19$m=4194304,t=100,p=1$" + base64.b64encode(b"s" * 16).rstrip(b"=")
             + b"$" + base64.b64encode(b"h" * 32).rstrip(b"="))


def scenario_cost_bomb(world):
    """A .map entry whose stored hash would take minutes and 4 GiB: the operator is told
    at load, its PASS fails at once with an -E trace, kelvrad's memory does not grow and
    the probe is served right then."""
    world.stop()
    add_raw_users(world, [(b"bomb", b"bomb", BOMB_HASH)])
    world.start()
    check(b"These users cannot log on" in world.trace() and b"bomb" in world.trace(),
          "loading the .map tells the operator which users cannot log on")
    before = world.proc_status("VmHWM")
    c = Client(world.pop3_port)
    c.line()
    c.ask(b"USER bomb\r\n")
    start = time.monotonic()
    got = c.ask(b"PASS anything\r\n")
    took = time.monotonic() - start
    check(got == LOGON_ERROR, "the cost bomb's log-on fails, got %r" % got)
    peak = world.proc_status("VmHWM")
    check(peak - before < 16 * 1024, "nothing was computed: peak memory grew %d kB" % (peak - before))
    probe(world, "probe", "probe", b"after bomb")
    c.close()
    check(b"-E logon failed for user bomb from 127.0.0.1" in world.trace(), "the refusal is traced")
    print("cost bomb: operator told at load; PASS refused in %.3f s; peak RSS %d kB (was %d kB);"
          " probe served" % (took, peak, before))


def timed(fn, *args):
    start = time.monotonic()
    fn(*args)
    print("  (%s took %.1f s)" % (fn.__name__, time.monotonic() - start))


def main():
    kelvrad, users_tool = sys.argv[1], sys.argv[2]
    idle = 5000 if HEAVY else 500
    limit = raise_nofile(idle + 512)
    check(limit >= idle + 100, "the descriptor limit allows %d connections (have %d)" % (idle, limit))
    world = World(kelvrad, users_tool, "hostile")
    try:
        world.add_user("ann", "ann", "pw-ann")
        world.add_user("bob", "bob", "pw-bob")
        world.add_user("probe", "probe", "pw-probe")
        add_raw_users(world, [(b"evil", b"../outside", b"ann"), (b"slash", b"a/b", b"ann")])
        world.start()
        probe(world, "probe", "probe", b"first")
        timed(scenario_bytes, world)
        timed(scenario_cut, world)
        timed(scenario_slow, world)
        timed(scenario_stuck, world, 40 if HEAVY else 12, (8 if HEAVY else 4) << 20)
        timed(scenario_guessing, world, 4)
        timed(scenario_cost_bomb, world)
        world.stop()
        # The next two open more connections from 127.0.0.1 than one address may hold
        # by default.
        world.set_mail_key("MaxConnectionsPerAddress", 0)
        world.start(stack_kb=1024)
        timed(scenario_deep, world, 400)
        world.stop()
        world.start()
        timed(scenario_idle, world, idle)
        world.set_mail_key("MaxConnectionsPerAddress", None)
        # The big message on a fresh process, so that its peak is the message's own;
        # the heavy one is over the default size limit, which is lifted for it.
        world.stop()
        world.set_mail_key("MaxMessageSize", 0)
        world.start()
        timed(scenario_big, world, (100 if HEAVY else 10) << 20)
        world.set_mail_key("MaxMessageSize", None)
        world.stop()
        world.set_mail_key("MaxMessageSize", 1 << 20)
        world.start()
        timed(scenario_too_big, world, 24 << 20, 1 << 20)
        world.stop()
        world.set_mail_key("MaxMessageSize", None)
        world.set_mail_key("MaxConnectionsPerAddress", 8)
        world.start()
        timed(scenario_flood, world, 8)
        world.stop()
        world.set_mail_key("MaxConnectionsPerAddress", None)
        world.start(nofile=64)
        timed(scenario_exhaust, world)
        world.stop()
        world.start()
        probe(world, "probe", "probe", b"last")
        check(world.alive(), "kelvrad is still running")
        world.stop()
    finally:
        world.cleanup()
    print("hostile clients%s: no fault" % (" (heavy)" if HEAVY else ""))


if __name__ == "__main__":
    main()
