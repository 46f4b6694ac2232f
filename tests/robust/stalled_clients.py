#!/usr/bin/python3
# tests/robust/stalled_clients.py KELVRAD KELVRA_USERS
#
# Clients that stop reading, and clients that never stop sending, against the real
# kelvrad on loopback, with readers that read checked byte for byte against the stored
# files. A reply the socket does not take at once waits in its session's queue; no
# other session waits with it.
#   stalled     a reader in the middle of a 20 MB RETR reads on to the end while another
#               client, still connected, has stopped: a POP3 reader stopped mid-RETR
#               (strict and standard, and over POP3S), an SMTP client pipelining NOOPs
#               without reading (standard); a good client is served meanwhile
#   many        200 readers stopped mid-RETR at once; a good client's 1 KB and 20 MB
#               RETRs come whole, nobody is cut
#   bound       a client that pipelines NOOPs and reads nothing: kelvrad's memory grows
#               by a bounded amount, far less than the replies it was sent to give; then
#               it reads, and every reply is there
#   slow        a reader taking a few KB at a time gets every byte (plain and POP3S)
#   pipelined   RETRs, TOPs and short commands in one write: every reply in order, byte
#               for byte, the short ones after the streamed messages (plain and POP3S)
#   removed     a RETR under way goes on whole after another session's QUIT removed
#               the message file
#   busy        good clients are served, whole and correct, while others pipeline NOOPs
#               at full speed and read their replies (how fast belongs in the benchmark)
#   outer       while a reader has stopped mid-RETR: a wrong PASS elsewhere is answered
#               after its delay, a user added with kelvra-users can log on, and SIGTERM
#               ends kelvrad
#   exhausted   with a reader stopped mid-RETR and the descriptors all taken, a client
#               waiting to be accepted is greeted once some leave
# Prints the figures it measured; exits non-zero with the fault on the first failure.
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import (WAIT, Client, Fault, Pop3, World, check,  # noqa: E402
                            exhaust_descriptors, free_port, raise_nofile, read_file,
                            server_send_queues)

ACCEPTED = b"250 Mail accepted!\r\n"
LOGON_ERROR = b"-ERR logon error,try again!\r\n"
LOGON_OK = b"+OK use command STAT to check mail!\r\n"
NOOP_REPLY = b"250 OK\r\n"
BIG = 20 << 20
MANY = 200


def numbered_text(subject, size):
    """A text of about size bytes whose lines carry their own numbers, so that a piece
    lost, repeated or sent out of order shows in the comparison."""
    head = b"Subject: " + subject + b"\r\n\r\n"
    lines = []
    total = len(head)
    n = 0
    while total < size:
        line = b"%09d the quick brown fox jumps over the lazy dog %09d\r\n" % (n, n)
        lines.append(line)
        total += len(line)
        n += 1
    return head + b"".join(lines) + b"end"


class Tls:
    """A self-signed certificate for localhost and a client context that trusts it."""

    def __init__(self, world):
        self.cert = os.path.join(world.dir, "cert.pem")
        self.key = os.path.join(world.dir, "key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.key,
                            "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           capture_output=True, timeout=60)
        check(r.returncode == 0, "openssl makes a certificate: %r" % r.stderr)
        self.context = ssl.create_default_context(cafile=self.cert)
        self.pop3s_port = free_port()
        self.smtps_port = free_port()

    def configure(self, world):
        world.set_mail_key("TlsCertificate", self.cert)
        world.set_mail_key("TlsKey", self.key)
        world.set_mail_key("Pop3sPort", self.pop3s_port)
        world.set_mail_key("SmtpsPort", self.smtps_port)


class Reader(Pop3):
    """A POP3 session, over the POP3S port when tls is given."""

    def __init__(self, world, port, user, tls=None, rcvbuf=None, source=None):
        self.c = Client(port, rcvbuf=rcvbuf, source=source)
        if tls is not None:
            self.c.sock = tls.context.wrap_socket(self.c.sock, server_hostname="localhost")
        check(self.c.line().startswith(b"+OK vorp"), "POP3 greets with +OK")
        check(self.c.ask(b"USER " + user + b"\r\n").startswith(b"+OK"), "USER is taken")
        reply = self.c.ask(b"PASS " + world.passwords[user.decode()].encode() + b"\r\n")
        check(reply == LOGON_OK, "log-on succeeds: %r" % reply)

    def close(self, reset=False):
        self.c.close(reset=reset)

    def retr_head(self, n, nbytes):
        """Sends RETR n and reads its first line and at least nbytes of the message, then
        stops reading (the server is left sending)."""
        self.c.send(b"RETR %d\r\n" % n)
        while len(self.c.buf) < nbytes:
            chunk = self.c.recv(1 << 16)
            check(chunk, "the server closed the connection during RETR")
            self.c.buf += chunk

    def retr_slowly(self, n, piece, pause):
        """RETR n read piece bytes at a time with a pause between reads: the message."""
        self.c.send(b"RETR %d\r\n" % n)
        head = self.c.line()
        check(head.startswith(b"+OK ") and head.endswith(b" octets\r\n"), "RETR %d: %r" % (n, head))
        size = int(head.split()[1])
        data = bytearray(self.c.buf)
        while len(data) < size + 5:
            chunk = self.c.recv(piece)
            check(chunk, "the server closed the connection during a slow RETR")
            data += chunk
            time.sleep(pause)
        check(bytes(data[size:]) == b"\r\n.\r\n", "a slow RETR ends with CR LF . CR LF")
        self.c.buf = b""
        return bytes(data[:size])


def stopped_reader(world, port, user, n, tls=None):
    """A reader that sends RETR n (a large message) and then reads nothing."""
    r = Reader(world, port, user, tls=tls, rcvbuf=4096)
    r.c.send(b"RETR %d\r\n" % n)
    return r


def noop_flood(port, most_bytes, quiet=1.0, limit=30.0):
    """A standard-mode SMTP client that sends NOOP lines without reading a reply until
    the server stops taking them (nothing taken for quiet seconds), most_bytes have gone
    or limit seconds have passed. Gives the client (left open) and the NOOPs sent."""
    c = Client(port, rcvbuf=4096)
    check(c.line().startswith(b"220 "), "SMTP greets with 220")
    chunk = b"NOOP\r\n" * 10923
    c.sock.setblocking(False)
    sent = 0
    start = last = time.monotonic()
    view = memoryview(chunk)
    pos = 0
    while sent < most_bytes and time.monotonic() - start < limit:
        try:
            n = c.sock.send(view[pos:])
        except (BlockingIOError, InterruptedError):
            if time.monotonic() - last > quiet:
                break
            time.sleep(0.01)
            continue
        sent += n
        pos = (pos + n) % len(chunk)
        last = time.monotonic()
    c.sock.settimeout(WAIT)
    c.rest = chunk[sent % 6:6] if sent % 6 else b""   # of the last NOOP, sent once it reads
    return c, (sent + 5) // 6


def read_noop_replies(c, count):
    """Reads count replies to NOOP; each must be "250 OK". The rest of the last NOOP
    goes out beside the reading: the server takes it only once its replies drain."""
    finisher = threading.Thread(target=c.send, args=(c.rest,))
    finisher.start()
    want = len(NOOP_REPLY) * count
    got = len(c.buf)
    check(c.buf == NOOP_REPLY * (got // len(NOOP_REPLY)) + NOOP_REPLY[:got % len(NOOP_REPLY)],
          "only NOOP replies arrive")
    while got < want:
        chunk = c.recv(1 << 20)
        check(chunk, "the server closed the connection of a pipelining client")
        # Every reply is the same eight bytes: check the chunk in place against them.
        phase = got % len(NOOP_REPLY)
        expect = (NOOP_REPLY * (len(chunk) // len(NOOP_REPLY) + 2))[phase:phase + len(chunk)]
        check(chunk == expect, "a reply among the NOOPs is not \"250 OK\"")
        got += len(chunk)
    finisher.join(timeout=WAIT)
    check(got == want, "%d bytes of replies for %d NOOPs, want %d" % (got, count, want))
    c.buf = b""


def waiting_sends(port):
    """How many server-side connections on port have bytes waiting to be sent."""
    return sum(1 for q in server_send_queues(port) if q > 0)


def wait_for(what, condition, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while not condition():
        check(time.monotonic() < deadline, what)
        time.sleep(0.05)


def stored(world, mailbox, index):
    return read_file(world.index(mailbox)[1][index].filename)


# ---- scenarios -----------------------------------------------------------------------

# (what stalls, the mode that needs, over POP3S). The reader's RETR is under way and its
# send waits on its socket before the other client stalls: the order in which a send
# that waited in a nested loop could only finish after the stalled one.
STALLS = [
    ("a POP3 reader stopped mid-RETR", "retr", False),
    ("a POP3S reader stopped mid-RETR", "retr", True),
    ("an SMTP client pipelining NOOPs without reading", "noop", False),
]


def scenario_stalled(world, tls, standard):
    big = stored(world, "ann", 0)
    for name, kind, over_tls in STALLS:
        if (kind == "noop" or over_tls) and not standard:
            continue
        port = tls.pop3s_port if over_tls else world.pop3_port
        reader = Reader(world, port, b"ann", tls=tls if over_tls else None, rcvbuf=256 << 10)
        start = time.monotonic()
        reader.retr_head(1, 1 << 20)
        wait_for("the reader's RETR waits on its socket", lambda: waiting_sends(port) >= 1)
        if kind == "retr":
            stalled = stopped_reader(world, port, b"bob", 1, tls=tls if over_tls else None)
            wait_for("the stopped reader's RETR waits on its socket", lambda: waiting_sends(port) >= 2)
        else:
            stalled, noops = noop_flood(world.smtp_port, 64 << 20)
            check(waiting_sends(world.smtp_port) >= 1, "the NOOP replies wait on their socket")
        probe(world, b"stalled")
        body = reader.retr_reply(1)
        took = time.monotonic() - start
        check(len(body) == len(big), "%s: the reader's RETR has %d bytes, want %d"
              % (name, len(body), len(big)))
        check(body == big, "%s: the reader's RETR is the stored file byte for byte" % name)
        check(reader.ask(b"STAT\r\n").startswith(b"+OK"),
              "the reader's session goes on after its RETR")
        reader.close()
        if kind == "noop":
            read_noop_replies(stalled, noops)
        stalled.close(reset=True)
        print("stalled (%s mode): %s; the reader's %d-byte RETR came whole in %.2f s"
              % ("standard" if standard else "strict", name, len(body), took))


def scenario_many(world, count):
    big, small = stored(world, "ann", 0), stored(world, "ann", 1)
    stopped = []
    failures = world.trace().count(b"Send Failure")
    try:
        for _ in range(count):
            stopped.append(stopped_reader(world, world.pop3_port, b"bob", 1))
        wait_for("all %d stopped readers wait on their sockets" % count,
                 lambda: waiting_sends(world.pop3_port) >= count, 4 * WAIT)
        rss = world.proc_status("VmRSS")
        good = Reader(world, world.pop3_port, b"ann", rcvbuf=256 << 10)
        check(good.retr(2) == small, "the good client's 1 KB RETR is whole")
        check(good.retr(1) == big, "the good client's 20 MB RETR is whole")
        good.close()
        probe(world, b"among many")
        still = waiting_sends(world.pop3_port)
        check(still >= count, "no stopped reader was cut: %d of %d still wait" % (still, count))
        check(world.trace().count(b"Send Failure") == failures, "no send failed")
    finally:
        for i, r in enumerate(stopped):
            r.c.close(reset=(i % 2 == 0))
    print("many: %d readers stopped mid-RETR, none cut; the good client's 1 KB and %d-byte RETRs"
          " whole; RSS %d kB with them" % (count, len(big), rss))


def scenario_bound(world):
    """Replies queued for a client that does not read are bounded (256 KiB): past it the
    session takes no more input. Offered more NOOPs than the socket buffers hold (at
    least 64 MB), kelvrad takes only what the bound lets it answer; its memory grows by
    less than 8 MB."""
    # More than the kernel's socket buffers on both sides can hold: a server without the
    # bound would read the surplus and queue its replies.
    most = 64 << 20
    try:
        buffers = sum(int(read_file("/proc/sys/net/ipv4/%s" % name).split()[2])
                      for name in ("tcp_rmem", "tcp_wmem"))
        most = max(most, buffers + (16 << 20))
    except (OSError, ValueError, IndexError):
        pass
    before = world.proc_status("VmRSS")
    c, noops = noop_flood(world.smtp_port, most)
    after = world.proc_status("VmRSS")
    grown = after - before
    # What the sockets between client and server can hold is taken without the server's
    # help; more than that must have been read by the server, to be a test of its bound.
    check(noops * 6 > 1 << 20, "the client got more than 1 MB of NOOPs sent (%d)" % (noops * 6))
    check(noops * 6 < most, "the server stopped taking NOOPs it could not answer")
    # A sanitizer's allocator holds freed memory back for a while, so there the memory
    # grows with the commands handled; the input the server stopped taking shows the bound.
    with open("/proc/%d/maps" % world.proc.pid) as f:
        sanitized = "libasan" in f.read()
    check(grown < 8 * 1024 or sanitized, "kelvrad's memory grew %d kB for %d NOOPs (%d bytes of"
          " replies) unread" % (grown, noops, noops * len(NOOP_REPLY)))
    probe(world, b"beside a pipeliner")
    read_noop_replies(c, noops)
    check(c.ask(b"NOOP\r\n") == NOOP_REPLY, "the pipelining session goes on once it reads")
    c.close()
    print("bound: %d NOOPs (%d bytes of replies) sent unread before the server stopped taking"
          " them; RSS grew %d kB; every reply came once read" % (noops, noops * len(NOOP_REPLY), grown))


SLOW = [
    # (over POP3S, bytes per read, pause between reads in seconds)
    (False, 4096, 0.0005),
    (True, 3000, 0.0005),
]


def scenario_slow(world, tls):
    text = stored(world, "ann", 2)
    for over_tls, piece, pause in SLOW:
        port = tls.pop3s_port if over_tls else world.pop3_port
        r = Reader(world, port, b"ann", tls=tls if over_tls else None, rcvbuf=8192)
        start = time.monotonic()
        body = r.retr_slowly(3, piece, pause)
        took = time.monotonic() - start
        r.close()
        check(len(body) == len(text), "a slow reader gets %d bytes, want %d" % (len(body), len(text)))
        check(body == text, "a slow reader gets the stored file byte for byte")
        print("slow: %s reader at %d bytes a read got %d bytes whole in %.1f s"
              % ("POP3S" if over_tls else "POP3", piece, len(body), took))


def top_of(text, lines):
    """What TOP gives of a stored text: its header, the empty line, the first lines of
    its body, each with CR LF (the texts here have no line without one but the last)."""
    head, body = text.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n" + b"".join(l + b"\r\n" for l in body.split(b"\r\n")[:lines])


def scenario_pipelined(world, tls):
    """Commands sent in one write, a large RETR among them: every reply in order, the
    streamed messages whole, the short replies after each one's last byte."""
    _, records = world.index("ann")
    big, small, slow = (read_file(r.filename) for r in records[:3])
    total = sum(r.size for r in records)
    commands = b"RETR 2\r\nTOP 3 4\r\nRETR 1\r\nSTAT\r\nLIST 2\r\nRETR 2\r\nNOOP\r\nTOP 3 0\r\n"
    want = (b"+OK %d octets\r\n" % len(small) + small + b"\r\n.\r\n"
            + b"+OK %d octets\r\n" % len(slow) + top_of(slow, 4) + b".\r\n"
            + b"+OK %d octets\r\n" % len(big) + big + b"\r\n.\r\n"
            + b"+OK %d %d\r\n" % (len(records), total)
            + b"+OK 2 %d\r\n" % len(small)
            + b"+OK %d octets\r\n" % len(small) + small + b"\r\n.\r\n"
            + b"+OK\r\n"
            + b"+OK %d octets\r\n" % len(slow) + top_of(slow, 0) + b".\r\n")
    for port, over_tls in ((world.pop3_port, None), (tls.pop3s_port, tls)):
        r = Reader(world, port, b"ann", tls=over_tls, rcvbuf=256 << 10)
        r.c.send(commands)
        data = bytearray(r.c.buf)
        while len(data) < len(want):
            chunk = r.c.recv(1 << 20)
            check(chunk, "the server closed the connection during pipelined RETRs")
            data += chunk
        r.close()
        check(len(data) == len(want), "pipelined commands got %d bytes of replies, want %d"
              % (len(data), len(want)))
        if bytes(data) != want:
            at = next(i for i in range(len(want)) if data[i] != want[i])
            raise Fault("pipelined commands are answered in order, byte for byte (first"
                        " difference at byte %d: %r)" % (at, bytes(data[at:at + 40])))
    print("pipelined: %d commands with three RETRs and two TOPs in one write answered in order,"
          " %d bytes, over POP3 and POP3S" % (commands.count(b"\r\n"), len(want)))


def scenario_removed(world):
    """A message removed by another session's QUIT while a reader's RETR of it is under
    way: the descriptor opened at RETR goes on serving it, whole."""
    text = stored(world, "dora", 0)
    reader = Reader(world, world.pop3_port, b"dora", rcvbuf=256 << 10)
    reader.retr_head(1, 1 << 20)
    other = Reader(world, world.pop3_port, b"dora")
    check(other.ask(b"DELE 1\r\n").startswith(b"+OK"), "DELE is taken")
    check(other.ask(b"QUIT\r\n").startswith(b"+OK"), "QUIT commits the deletion")
    other.close()
    wait_for("the message file is removed", lambda: not world.index("dora")[1])
    check(reader.retr_reply(1) == text, "a RETR under way is served whole after its file was removed")
    reader.close()
    print("removed: a %d-byte RETR went on whole after another session's QUIT removed its file"
          % len(text))


def scenario_busy(world, pipeliners, seconds):
    """Clients that pipeline NOOPs as fast as they can while reading their replies, for
    a bounded time; good clients deliver, fetch and RETR meanwhile, and are served
    correctly. Each pipeliner gets exactly one reply per NOOP."""
    stop = threading.Event()
    results = {}

    def pipeline(i):
        # One thread sends NOOPs as fast as the socket takes them, then QUIT; this one
        # reads the replies until the server closes after its answer to QUIT.
        c = Client(world.smtp_port, timeout=WAIT)
        check(c.line().startswith(b"220 "), "SMTP greets with 220")
        batch = b"NOOP\r\n" * 4096
        sent = [0]

        def sender():
            try:
                while not stop.is_set():
                    c.sock.sendall(batch)
                    sent[0] += 4096
                c.sock.sendall(b"QUIT\r\n")
            except OSError:
                pass

        t = threading.Thread(target=sender)
        t.start()
        # The replies are checked as they come against a stream of "250 OK" lines; the
        # first byte that differs must be where the answer to QUIT begins.
        total, differs, last = 0, None, b""
        try:
            while True:
                chunk = c.sock.recv(1 << 20)
                if not chunk:
                    break
                if differs is None:
                    phase = total % len(NOOP_REPLY)
                    expect = (NOOP_REPLY * (len(chunk) // len(NOOP_REPLY) + 2))[phase:phase + len(chunk)]
                    if chunk != expect:
                        differs = total + next(k for k in range(len(chunk)) if chunk[k] != expect[k])
                total += len(chunk)
                last = (last + chunk)[-200:]
        except OSError:
            pass
        t.join()
        c.close()
        results[i] = (sent[0], total, differs, last)

    threads = [threading.Thread(target=pipeline, args=(i,)) for i in range(pipeliners)]
    for t in threads:
        t.start()
    small = stored(world, "ann", 1)
    served = 0
    start = time.monotonic()
    try:
        time.sleep(0.3)
        while time.monotonic() - start < seconds:
            probe(world, b"busy %d" % served)
            r = Reader(world, world.pop3_port, b"ann")
            check(r.retr(2) == small, "a good client's RETR is whole beside the pipeliners")
            r.close()
            served += 1
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=4 * WAIT)
    check(served >= 3, "good clients were served beside the pipeliners (%d rounds)" % served)
    check(len(results) == pipeliners, "every pipeliner finished")
    for sent, total, differs, last in results.values():
        quit_reply = last[last.rfind(b"\r\n", 0, len(last) - 2) + 2:]
        check(quit_reply.startswith(b"221 ") and quit_reply.endswith(b"\r\n"),
              "a pipeliner's QUIT is answered 221 last: %r" % last[-60:])
        check(total == sent * len(NOOP_REPLY) + len(quit_reply),
              "a pipeliner got %d bytes of replies for %d NOOPs and QUIT" % (total, sent))
        check(differs == sent * len(NOOP_REPLY) + 1, "a pipeliner got a reply other than"
              " \"250 OK\" at byte %s of %d" % (differs, total))
    print("busy: %d good rounds served in %.1f s beside %d full-speed pipeliners (%s NOOPs answered)"
          % (served, time.monotonic() - start, pipeliners,
             ", ".join(str(r[0]) for r in results.values())))


def scenario_outer(world):
    """While a reader has stopped mid-RETR, what the loop does between events still
    happens: the delayed answer to a wrong password, a .map change, SIGTERM."""
    stopped = stopped_reader(world, world.pop3_port, b"bob", 1)
    wait_for("the stopped reader's RETR waits on its socket", lambda: waiting_sends(world.pop3_port) >= 1)
    c = Client(world.pop3_port, source="127.0.0.9")
    check(c.line().startswith(b"+OK vorp"), "POP3 greets with +OK")
    c.ask(b"USER ann\r\n")
    start = time.monotonic()
    got = c.ask(b"PASS wrong\r\n")
    waited = time.monotonic() - start
    check(got == LOGON_ERROR, "a wrong PASS is answered %r, got %r" % (LOGON_ERROR, got))
    check(waited >= 0.9, "a wrong PASS is answered after its delay, not in %.2f s" % waited)
    c.close()

    world.add_user("carol", "carol", "pw-carol")
    deadline = time.monotonic() + WAIT
    while True:
        c = Client(world.pop3_port)
        c.line()
        c.ask(b"USER carol\r\n")
        got = c.ask(b"PASS pw-carol\r\n")
        c.close()
        if got == LOGON_OK:
            break
        check(time.monotonic() < deadline, "a user added with kelvra-users can log on within %ss" % WAIT)
    seen = time.monotonic() - start - waited
    check(waiting_sends(world.pop3_port) >= 1, "the stopped reader still waits")

    start = time.monotonic()
    world.stop()                         # SIGTERM: exit 0 within WAIT or a fault
    ended = time.monotonic() - start
    stopped.close()
    print("outer: beside a stopped reader a wrong PASS was answered after %.2f s, a new user"
          " logged on %.2f s after it was added, SIGTERM ended kelvrad in %.2f s" % (waited, seen, ended))


def scenario_exhausted(world):
    """kelvrad with 64 descriptors and a reader stopped mid-RETR: SMTP clients take the
    rest, the listener pauses; once five leave, the waiting client is greeted (the pause
    ends on the loop's timer, which a stopped reader must not hold up)."""
    stopped = stopped_reader(world, world.pop3_port, b"bob", 1)
    try:
        wait_for("the stopped reader's RETR waits on its socket", lambda: waiting_sends(world.pop3_port) >= 1)
        f = exhaust_descriptors(world, 1.0)
        check(f["greeted_after"] < 5, "the waiting client is greeted %.2f s after descriptors are free"
              % f["greeted_after"])
        check(waiting_sends(world.pop3_port) >= 1, "the stopped reader still waits")
    finally:
        stopped.close()
    probe(world, b"after exhausted")
    print("exhausted: beside a stopped reader %d sessions filled 64 descriptors; the waiting client"
          " was greeted %.2f s after five left" % (f["sessions"], f["greeted_after"]))


def deliver(world, user, body):
    """One message over its own connection, a command at a time (as both modes take it)."""
    c = Client(world.smtp_port, timeout=120)
    try:
        check(c.line().startswith(b"220 "), "SMTP greets with 220")
        for cmd in (b"MAIL FROM:<fixture@far>\r\n", b"RCPT TO:<" + user.encode() + b">\r\n"):
            check(c.ask(cmd).startswith(b"250 "), "%r is answered 250" % cmd)
        check(c.ask(b"DATA\r\n").startswith(b"354 "), "DATA is answered 354")
        c.send(body + b"\r\n.\r\n")
        reply = c.line()
    finally:
        c.close()
    check(reply == ACCEPTED, "a message to %s is accepted: %r" % (user, reply))


def probe(world, tag):
    """The well-behaved client: delivers one message and fetches it back whole."""
    body = b"Subject: probe " + tag + b"\r\n\r\nstill served: " + tag
    deliver(world, "probe", body)
    p = Reader(world, world.pop3_port, b"probe")
    try:
        listing = p.listing()
        check(listing, "the probe's mailbox lists its message")
        check(p.retr(max(listing)) == body, "the probe fetches its message back whole")
    finally:
        p.close()


def start(world, tls, env=None, nofile=None):
    """Starts the daemon (or, with its command line, the window) and waits for the
    implicit-TLS ports as well."""
    world.start(env=env, nofile=nofile)
    for port in (tls.pop3s_port, tls.smtps_port):
        def answers():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for("the implicit-TLS port %d answers" % port, answers)


def timed(fn, *args):
    start = time.monotonic()
    fn(*args)
    print("  (%s took %.1f s)" % (fn.__name__, time.monotonic() - start))


def main():
    kelvrad, users_tool = sys.argv[1], sys.argv[2]
    raise_nofile(MANY + 512)
    world = World(kelvrad, users_tool, "stalled")
    try:
        tls = Tls(world)
        world.add_user("ann", "ann", "pw-ann")
        world.add_user("bob", "bob", "pw-bob")
        world.add_user("probe", "probe", "pw-probe")
        world.add_user("dora", "dora", "pw-dora")
        world.set_mail_key("MaxMessageSize", 0)
        # The stopped readers all come from 127.0.0.1.
        world.set_mail_key("MaxConnectionsPerAddress", 0)
        tls.configure(world)
        start(world, tls)
        deliver(world, "ann", numbered_text(b"big", BIG))
        deliver(world, "ann", numbered_text(b"small", 1000))
        deliver(world, "ann", numbered_text(b"slow", 3 << 20))
        deliver(world, "bob", numbered_text(b"stopped", BIG))
        deliver(world, "dora", numbered_text(b"removed", 8 << 20))
        timed(scenario_stalled, world, tls, False)
        timed(scenario_many, world, MANY)
        world.stop()

        world.set_mail_key("Protocol", "standard")
        start(world, tls)
        timed(scenario_stalled, world, tls, True)
        timed(scenario_bound, world)
        timed(scenario_slow, world, tls)
        timed(scenario_pipelined, world, tls)
        timed(scenario_removed, world)
        timed(scenario_busy, world, 4, 3.0)
        timed(scenario_outer, world)
        start(world, tls, nofile=64)
        timed(scenario_exhausted, world)
        world.stop()
    finally:
        world.cleanup()
    print("stalled clients: no fault")


if __name__ == "__main__":
    try:
        main()
    except Fault as e:
        print("FAULT: %s" % e)
        sys.exit(1)
