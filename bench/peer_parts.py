# bench/peer_parts.py
#
# The parts of bench/peers that set kelvrad beside its peers in one run, each part
# repeated in interleaved rounds (round 1 of every cell and every server, then round
# 2, ...), and every figure a median over the rounds:
#
#   pop3        RETR/s of 1 KB, 100 KB and 10 MB messages at 1, 4 and 16 connections,
#               kelvrad with 1 and with 4 workers against Dovecot, with the CPU per RETR
#               of each server (its processes' /proc/PID/stat), and the time of LIST on
#               a mailbox of 999 messages
#   data        SMTP DATA of 1 KB and 100 KB over one kept connection: CPU of kelvrad's
#               loop thread per message, and (strace -c -f) system calls per message
#   p99         a good client's POP3 session time (USER, PASS, STAT, RETR of 1 KB, QUIT),
#               p50 and p99, with 0 and 200 stopped readers (each RETRs a 10 MB message
#               and reads nothing), and in the standard mode with 0 and 8 clients
#               pipelining NOOPs at full speed; the resident memory per stopped reader
#   memory      resident memory per idle session at 10,000 and 20,000 sessions, SMTP
#               and POP3
#   deliveries  1, 20 and 50 senders (smtp-source, a connection per message) at 1 KB and
#               100 KB, to one mailbox and to a mailbox each: kelvrad against smtp-sink,
#               the disk's own durable cycle and a throw-away Postfix; then system calls
#               and fsyncs per delivery of each (20 senders, 1 KB)
#   e2e         10,000 messages of 1 KB from 20 senders into 20 mailboxes, until stored
#               (kelvrad: the last 250; Postfix: the last file in the Maildirs)
# With --kelvrad-base, deliveries and e2e also run that second kelvrad (another build)
# in each cell, right after the first and on the same emptied mailboxes, so that two
# builds are compared within the same minute of a disk whose cycle swings.
#
# Every server runs on free 127.0.0.1 ports and is stopped by its PID; every client
# process is bounded in time and ended by its PID when it overruns.
import contextlib
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "robust"))
from kelvra_harness import Fault, World, check, free_port, read_file, server_send_queues  # noqa: E402
import kelvra_bench as kb  # noqa: E402
import peer_servers as ps  # noqa: E402

ps.become_subreaper()

RUN_TIMEOUT = 300        # seconds: the limit of one load (one client process)
POP3_SIZES = (1024, 102400, 10485760)
POP3_MESSAGES = {1024: 50, 102400: 50, 10485760: 8}
POP3_CONNS = (1, 4, 16)
LIST_MESSAGES = 999
STOPPED_READERS = 200
PIPELINERS = 8


def size_label(size):
    if size >= 1 << 20:
        return "%d MB" % (size >> 20)
    return kb.size_name(size)


def median(values):
    return kb.median(values)


def percentile(values, p):
    have = sorted(values)
    if not have:
        return None
    k = min(len(have) - 1, max(0, int(round(p / 100.0 * len(have) + 0.5)) - 1))
    return have[k]


def end_child(proc, seconds):
    """Waits for a client process; ends it by its PID when it overruns. Its output."""
    try:
        out, _ = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate(timeout=ps.WAIT)
    return out.decode(errors="replace")


def smtp_source(port, senders, messages, size, recipients, keep=False):
    """messages spread over senders smtp-source processes of one session each, sender i
    to recipients[i % len]; a new connection per message unless keep. Seconds taken."""
    procs = []
    start = time.monotonic()
    for i in range(senders):
        n = messages // senders + (1 if i < messages % senders else 0)
        if n == 0:
            continue
        args = ["smtp-source", "-4", "-s", "1", "-m", str(n), "-l", str(size), "-f", "zed@far",
                "-t", "%s@localhost" % recipients[i % len(recipients)], "-M", "bench"]
        if keep:
            args.append("-d")
        args.append("127.0.0.1:%d" % port)
        procs.append(subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE))
    failed = []
    for p in procs:
        try:
            _, err = p.communicate(timeout=max(1.0, RUN_TIMEOUT - (time.monotonic() - start)))
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            _, err = p.communicate(timeout=ps.WAIT)
            failed.append("time limit")
            continue
        if p.returncode != 0:
            failed.append(err.decode(errors="replace").strip())
    elapsed = time.monotonic() - start
    if failed:
        raise Fault("smtp-source to port %d failed: %s" % (port, failed[0]))
    return elapsed


def stored(world, boxes):
    return sum(len(world.index(b)[1]) for b in boxes)


def message_paths(world, box):
    _, records = world.index(box)
    return [os.path.join(world.mailbox_dir(box), r.filename) for r in records]


class Servers:
    """The POP3 servers of one run, side by side: kelvrad with 1 and with 4 workers on
    one mail root, and Dovecot with copies of the same message files."""

    def __init__(self, a):
        self.a = a
        self.w1 = World(a.kelvrad, a.users, "bench-pop3")
        self.w4 = None
        self.dove = None
        self.boxes = {size: "s%d" % size for size in POP3_SIZES}
        self.boxes["list"] = "l999"

    def __enter__(self):
        w1 = self.w1
        w1.set_mail_key("MaxConnectionsPerAddress", 0)
        for box in self.boxes.values():
            w1.add_user(box, box, "pw-" + box)
        w1.start()
        for size in POP3_SIZES:
            smtp_source(w1.smtp_port, 4, POP3_MESSAGES[size], size, [self.boxes[size]], keep=True)
        smtp_source(w1.smtp_port, 10, LIST_MESSAGES, 200, ["l999"], keep=True)
        for key in POP3_SIZES:
            check(stored(w1, [self.boxes[key]]) == POP3_MESSAGES[key], "kelvrad stored the %s messages"
                  % size_label(key))
        check(stored(w1, ["l999"]) == LIST_MESSAGES, "kelvrad stored 999 messages for LIST")
        self.sizes = {size: os.path.getsize(message_paths(w1, self.boxes[size])[0]) for size in POP3_SIZES}
        self.w4 = World(self.a.kelvrad, self.a.users, "bench-pop3w4", root=w1.root, map_path=w1.map)
        self.w4.set_mail_key("MaxConnectionsPerAddress", 0)
        self.w4.set_mail_key("Workers", 4)
        self.w4.start()
        time.sleep(1.5)                     # every worker has its listeners up
        self.dove = ps.Dovecot(free_port())
        for box in self.boxes.values():
            self.dove.add_messages(box, message_paths(w1, box))
        self.dove.start()
        return self

    def __exit__(self, *exc):
        try:
            if self.dove:
                self.dove.cleanup()
        finally:
            if self.w4:
                self.w4.cleanup()
            self.w1.cleanup()

    def peers(self):
        """(name, port, pid, password of box) of each server."""
        return [("kelvrad 1w", self.w1.pop3_port, self.w1.proc.pid, lambda b: "pw-" + b),
                ("kelvrad 4w", self.w4.pop3_port, self.w4.proc.pid, lambda b: "pw-" + b),
                ("dovecot", self.dove.port, self.dove.proc.pid, lambda b: ps.Dovecot.PASSWORD)]


def retr_cell(a, port, pid, box, password, count, conns, seconds, wire_bytes):
    """conns clients RETRing for seconds: (RETR/s, CPU ms per RETR)."""
    start = time.time() + 0.5 + 0.02 * conns
    stop = start + seconds
    procs = [subprocess.Popen([a.client, "retr", str(port), box, password, str(count), "%.3f" % start,
                               "%.3f" % stop], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
             for _ in range(conns)]
    time.sleep(max(0.0, start - time.time()))
    cpu0 = ps.tree_cpu(pid)
    time.sleep(max(0.0, stop - time.time()))
    cpu1 = ps.tree_cpu(pid)
    total = 0
    for p in procs:
        out = end_child(p, seconds + ps.WAIT + 10).split()
        if len(out) == 2:
            total += int(out[1])
    rate = total / wire_bytes / seconds
    cpu_ms = (cpu1 - cpu0) * 1000 / (rate * seconds) if rate > 0 else None
    time.sleep(0.2)                 # the cut sessions are gone before the next cell
    return rate, cpu_ms


def retr_traced(a, port, pid, box, password, count, seconds, wire_bytes, work_dir):
    """One client RETRing for seconds with strace -c -f attached to the server's
    processes after the log-on: ({system call: count} per RETR, RETRs)."""
    start = time.time() + 1.5
    stop = start + seconds
    proc = subprocess.Popen([a.client, "retr", str(port), box, password, str(count), "%.3f" % start,
                             "%.3f" % stop], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    time.sleep(0.8)                 # logged on and waiting for the start
    tr = ps.Strace(ps.descendants(pid), work_dir)
    try:
        out = end_child(proc, seconds + ps.WAIT + 10).split()
    finally:
        tr.stop()
    retrs = int(out[1]) / wire_bytes if len(out) == 2 else 0
    counts = tr.calls()
    return {k: v / retrs for k, v in counts.items()} if retrs else {}, retrs


def list_cell(a, port, password):
    out = end_child(subprocess.Popen([a.client, "list", str(port), "l999", password, str(a.lists)],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL), RUN_TIMEOUT)
    times = [int(line.split()[0]) for line in out.splitlines() if line.strip()]
    return median(times) / 1000.0 if times else None


def part_pop3(a, report):
    print("\nPOP3: RETR/s and CPU per RETR, %d rounds of %.1f s per cell; LIST of 999 messages"
          % (a.rounds, a.seconds), flush=True)
    runs = {}
    lists = {}
    with Servers(a) as s:
        # One pass first: Dovecot builds its indexes, every file is in the page cache.
        for name, port, pid, pw in s.peers():
            for size in POP3_SIZES:
                retr_cell(a, port, pid, s.boxes[size], pw(s.boxes[size]), POP3_MESSAGES[size], 1, 0.5,
                          s.sizes[size] + 20)
            list_cell(a, port, pw("l999"))
        for r in range(a.rounds):
            for size in POP3_SIZES:
                for conns in POP3_CONNS:
                    for name, port, pid, pw in s.peers():
                        box = s.boxes[size]
                        rate, cpu = retr_cell(a, port, pid, box, pw(box), POP3_MESSAGES[size], conns,
                                              a.seconds, s.sizes[size] + 20)
                        runs.setdefault((size, conns, name), []).append((rate, cpu))
                        print("  round %d %6s %2d conn  %-10s %9.1f RETR/s  %s ms CPU/RETR" % (
                            r + 1, size_label(size), conns, name, rate, kb.fmt(cpu, "%.3f")), flush=True)
            for name, port, pid, pw in s.peers():
                ms = list_cell(a, port, pw("l999"))
                lists.setdefault(name, []).append(ms)
                print("  round %d LIST of 999  %-10s %s ms" % (r + 1, name, kb.fmt(ms, "%.3f")), flush=True)
        traced = {}
        for name, port, pid, pw in s.peers():
            if name == "kelvrad 4w":
                continue
            for size in (1024, 102400):
                box = s.boxes[size]
                traced[(name, size)] = retr_traced(a, port, pid, box, pw(box), POP3_MESSAGES[size], 1.0,
                                                   s.sizes[size] + 20, s.w1.dir)
    rows = []
    for size in POP3_SIZES:
        for conns in POP3_CONNS:
            cell = {}
            for name in ("kelvrad 1w", "kelvrad 4w", "dovecot"):
                vals = runs[(size, conns, name)]
                cell[name] = (median([v[0] for v in vals]), median([v[1] for v in vals]))
            d = cell["dovecot"][0]
            rows.append([size_label(size), str(conns)] +
                        [kb.fmt(cell[n][0], "%.1f") for n in ("kelvrad 1w", "kelvrad 4w", "dovecot")] +
                        [kb.fmt(kb.ratio(cell["kelvrad 1w"][0], d), "%.2f"),
                         kb.fmt(kb.ratio(cell["kelvrad 4w"][0], d), "%.2f")] +
                        [kb.fmt(cell[n][1], "%.3f") for n in ("kelvrad 1w", "kelvrad 4w", "dovecot")])
    report.table("POP3 RETR/s (medians of %d rounds, %.1f s each; RETR/s from the bytes received;"
                 " CPU: the server's processes from /proc/PID/stat, per RETR)" % (a.rounds, a.seconds),
                 ["size", "conns", "kelvrad 1w RETR/s", "kelvrad 4w RETR/s", "Dovecot RETR/s",
                  "1w of Dovecot", "4w of Dovecot", "1w CPU ms/RETR", "4w CPU ms/RETR", "Dovecot CPU ms/RETR"],
                 rows, "Aim: RETR/s at least 1.5x Dovecot's in every cell with 4 workers, and at 1 connection"
                       " with 1 worker.")
    rows = []
    for (name, size), (calls, retrs) in sorted(traced.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        rows.append([name, size_label(size), "%.0f" % retrs, kb.fmt(ps.count_calls(calls) if calls else None, "%.1f"),
                     kb.fmt(ps.count_calls(calls, ("sendto", "send", "write", "writev", "sendmsg", "sendfile"))
                            if calls else None, "%.1f"),
                     kb.fmt(ps.count_calls(calls, ("read", "pread64", "readv", "preadv")) if calls else None, "%.1f")])
    report.table("System calls per RETR (strace -c -f on every process of the server, attached after the"
                 " log-on, one connection for 1 s; slower under strace, so only the counts mean anything)",
                 ["server", "size", "RETRs traced", "syscalls/RETR", "sends and writes/RETR", "reads/RETR"], rows, None)
    med = {n: median(v) for n, v in lists.items()}
    report.table("LIST of a 999-message mailbox, one session, median of %d LISTs per round, median over"
                 " %d rounds" % (a.lists, a.rounds),
                 ["server", "ms per LIST", "of Dovecot's time"],
                 [[n, kb.fmt(med[n], "%.3f"), kb.fmt(kb.ratio(med[n], med["dovecot"]), "%.2f")]
                  for n in ("kelvrad 1w", "kelvrad 4w", "dovecot")],
                 "Aim: at most Dovecot's time (a ratio of at most 1.00).")


# ---- DATA ----------------------------------------------------------------------------

def part_data(a, report):
    print("\nSMTP DATA: loop CPU and system calls per message", flush=True)
    sizes = (1024, 102400)
    w = World(a.kelvrad, a.users, "bench-data")
    cpu = {}
    calls = {}
    try:
        for size in sizes:
            w.add_user("d%d" % size, "d%d" % size, "pw")
        w.start()
        pid = w.proc.pid
        smtp_source(w.smtp_port, 1, 20, 1024, ["d1024"], keep=True)      # warm
        for r in range(a.rounds):
            for size in sizes:
                n = a.data_messages
                c0 = ps.thread_cpu(pid, pid)
                t0 = ps.process_cpu(pid)
                seconds = smtp_source(w.smtp_port, 1, n, size, ["d%d" % size], keep=True)
                c1 = ps.thread_cpu(pid, pid)
                t1 = ps.process_cpu(pid)
                cpu.setdefault(size, []).append(((c1 - c0) * 1000 / n, (t1 - t0) * 1000 / n, n / seconds))
                print("  round %d %6s: loop %.3f ms/msg, process %.3f ms/msg, %.0f msg/s" % (
                    r + 1, size_label(size), cpu[size][-1][0], cpu[size][-1][1], n / seconds), flush=True)
        for size in sizes:
            n = 50
            tr = ps.Strace([pid], w.dir)
            try:
                smtp_source(w.smtp_port, 1, n, size, ["d%d" % size], keep=True)
                time.sleep(0.3)
            finally:
                tr.stop()
            counts = tr.calls()
            calls[size] = {k: v / n for k, v in (
                ("all", ps.count_calls(counts)),
                ("reads", ps.count_calls(counts, ("read", "recvfrom", "recv", "readv", "recvmsg"))),
                ("writes", ps.count_calls(counts, ("write", "sendto", "send", "writev", "sendmsg", "pwrite64"))),
                ("fsyncs", ps.count_calls(counts, ps.FSYNC_CALLS)))}
            print("  strace %6s: %s" % (size_label(size), ", ".join("%s %.1f" % kv for kv in calls[size].items())),
                  flush=True)
        w.stop()
    finally:
        w.cleanup()
    rows = []
    for size in sizes:
        c = calls.get(size, {})
        rows.append([size_label(size), kb.fmt(median([v[0] for v in cpu[size]]), "%.3f"),
                     kb.fmt(median([v[1] for v in cpu[size]]), "%.3f"),
                     kb.fmt(median([v[2] for v in cpu[size]])),
                     kb.fmt(c.get("all"), "%.1f"), kb.fmt(c.get("reads"), "%.1f"),
                     kb.fmt(c.get("writes"), "%.1f"), kb.fmt(c.get("fsyncs"), "%.2f")])
    loop_ratio = kb.ratio(median([v[0] for v in cpu[102400]]), median([v[0] for v in cpu[1024]]))
    report.table("SMTP DATA over one kept connection (smtp-source -d, %d messages per round, medians of %d"
                 " rounds; system calls of every thread from strace -c -f, 50 messages)" % (a.data_messages,
                                                                                          a.rounds),
                 ["size", "loop CPU ms/msg", "process CPU ms/msg", "msg/s", "syscalls/msg", "reads/msg",
                  "writes/msg", "fsyncs/msg"], rows,
                 "Loop CPU of a 100 KB message: %s x a 1 KB message's." % kb.fmt(loop_ratio, "%.2f"))


# ---- a good client's session time ----------------------------------------------------

def good_sessions(a, port, password):
    """The good client's sessions: (times in ms, failed, not done)."""
    out = end_child(subprocess.Popen([a.client, "sessions", str(port), "good", password, str(a.sessions), "1"],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL), a.p99_limit)
    lines = [x.strip() for x in out.splitlines() if x.strip()]
    times = [int(x) / 1000.0 for x in lines if x != "fail"]
    fails = sum(1 for x in lines if x == "fail")
    return times, fails, a.sessions - len(lines)


def stopped_reader(port, box, password):
    """A POP3 client that logs on, asks for RETR 1 (a 10 MB message) and reads nothing more."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(ps.WAIT)
    s.connect(("127.0.0.1", port))
    buf = b""
    for command in (None, b"USER " + box + b"\r\n", b"PASS " + password + b"\r\n"):
        if command:
            s.sendall(command)
        while not buf.endswith(b"\r\n"):
            chunk = s.recv(4096)
            if not chunk:
                raise Fault("a stopped reader was closed before RETR")
            buf += chunk
        check(buf.startswith(b"+OK"), "a stopped reader is logged on: %r" % buf)
        buf = b""
    s.sendall(b"RETR 1\r\n")
    return s


def part_p99(a, report):
    print("\nA good client's POP3 session time, %d sessions per condition" % a.sessions, flush=True)
    strict = World(a.kelvrad, a.users, "bench-p99")
    standard = None
    results = {}
    stopped_mem = []
    stalled = []
    try:
        strict.set_mail_key("MaxConnectionsPerAddress", 0)
        strict.add_user("good", "good", "pw-good")
        strict.add_user("big", "big", "pw-big")
        strict.start()
        smtp_source(strict.smtp_port, 1, 5, 1024, ["good"], keep=True)
        smtp_source(strict.smtp_port, 1, 1, 10485760, ["big"], keep=True)
        check(stored(strict, ["good", "big"]) == 6, "the good client's and the big message are stored")
        standard = World(a.kelvrad, a.users, "bench-p99std", root=strict.root, map_path=strict.map)
        standard.set_mail_key("MaxConnectionsPerAddress", 0)
        standard.set_mail_key("Protocol", "standard")
        standard.start()
        good_sessions(a, strict.pop3_port, "pw-good")             # warm
        for r in range(a.rounds):
            t, f, nd = good_sessions(a, strict.pop3_port, "pw-good")
            results.setdefault("strict, alone", []).append((t, f, nd))
            readers = []
            rss0 = ps.rss_kb(strict.proc.pid)
            try:
                for _ in range(STOPPED_READERS):
                    readers.append(stopped_reader(strict.pop3_port, b"big", b"pw-big"))
                time.sleep(1.5)
                rss1 = ps.rss_kb(strict.proc.pid)
                stopped_mem.append((rss1 - rss0) / STOPPED_READERS)
                # A reader that the server still sends to has a full send queue there.
                stalled.append(sum(1 for q in server_send_queues(strict.pop3_port) if q > 0))
                t, f, nd = good_sessions(a, strict.pop3_port, "pw-good")
            finally:
                for s in readers:
                    s.close()
            results.setdefault("strict, %d stopped readers" % STOPPED_READERS, []).append((t, f, nd))
            time.sleep(1.0)
            t, f, nd = good_sessions(a, standard.pop3_port, "pw-good")
            results.setdefault("standard, alone", []).append((t, f, nd))
            pipes = [subprocess.Popen([a.client, "pipeline", str(standard.pop3_port), str(a.p99_limit + 5)],
                                      stdout=subprocess.PIPE, stdin=subprocess.DEVNULL) for _ in range(PIPELINERS)]
            try:
                time.sleep(0.5)
                t, f, nd = good_sessions(a, standard.pop3_port, "pw-good")
            finally:
                for p in pipes:
                    if p.poll() is None:
                        os.kill(p.pid, signal.SIGTERM)
                    end_child(p, ps.WAIT)
            results.setdefault("standard, %d NOOP pipeliners" % PIPELINERS, []).append((t, f, nd))
            time.sleep(1.0)
            for key in list(results)[-4:]:
                t, f, nd = results[key][-1]
                print("  round %d %-32s p50 %s ms  p99 %s ms  failed %d  not done %d" % (
                    r + 1, key, kb.fmt(percentile(t, 50), "%.2f"), kb.fmt(percentile(t, 99), "%.2f"), f, nd),
                    flush=True)
        standard.stop()
        strict.stop()
    finally:
        if standard:
            standard.cleanup()
        strict.cleanup()
    rows = []
    base = {}
    inf = float("inf")

    def shown(ms):
        return "> %d s" % a.p99_limit if ms == inf else kb.fmt(ms, "%.2f")

    for key, vals in results.items():
        # A session that failed or was not done within the limit counts as longer than any.
        p50 = median([percentile(v[0] + [inf] * (v[1] + v[2]), 50) for v in vals])
        p99 = median([percentile(v[0] + [inf] * (v[1] + v[2]), 99) for v in vals])
        mode = key.split(",")[0]
        if key.endswith("alone"):
            base[mode] = p99
        ratio = kb.ratio(p99, base.get(mode))
        rows.append([key, shown(p50), shown(p99), "> %d" % (a.p99_limit * 1000 / base[mode]) if ratio == inf
                     else kb.fmt(ratio, "%.2f"), str(sum(v[1] for v in vals)), str(sum(v[2] for v in vals))])
    report.table("A good client's POP3 session (connect, USER, PASS, STAT, RETR of 1 KB, QUIT), %d sessions per"
                 " condition and round, medians of %d rounds; a stopped reader RETRs a 10 MB message and reads"
                 " nothing; a pipeliner sends NOOPs as fast as the socket takes them and reads the replies;"
                 " sessions that failed or were not done within %d s count as longer than any" % (a.sessions, a.rounds,
                                                                                   a.p99_limit),
                 ["condition", "p50 ms", "p99 ms", "p99 of alone", "failed (all rounds)", "not done (all rounds)"],
                 rows, "Aim: p99 with 200 stopped readers, and with 8 pipeliners, at most 2x its p99 alone;"
                       " no session fails.")
    report.table("Resident memory per stopped reader (VmRSS growth while %d readers wait, median of %d rounds)"
                 % (STOPPED_READERS, a.rounds), ["what", "KB per stopped reader"],
                 [["kelvrad, strict mode, RETR of 10 MB", kb.fmt(median(stopped_mem), "%.2f")]],
                 "Connections still waiting with bytes queued at the server after 1.5 s (each round): %s of %d"
                 " (a reader whose connection the server ended does not count)."
                 % (", ".join(str(x) for x in stalled), STOPPED_READERS))


# ---- idle sessions -------------------------------------------------------------------

# Holds idle sessions in a process of its own (a process may open at most RLIMIT_NOFILE
# descriptors, and without CAP_SYS_RESOURCE no process can raise its hard limit):
# opens COUNT connections to PORT, reads each greeting, prints "ready", and keeps them
# until its standard input closes or LIMIT seconds pass. Its connections end with a
# reset (SO_LINGER 0): none waits in TIME_WAIT, and the 30,000 of one run do not
# exhaust the loopback address's ephemeral ports for the next.
HOLDER = r"""
import resource, select, socket, struct, sys, time
port, count, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
deadline = time.monotonic() + limit
held = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.connect(("127.0.0.1", port))
    held.append(s)
    greeting = b""
    while not greeting.endswith(b"\r\n"):
        chunk = s.recv(512)
        if not chunk:
            sys.exit("an idle session was not greeted")
        greeting += chunk
    if time.monotonic() > deadline:
        sys.exit("time limit reached while opening")
print("ready", flush=True)
select.select([sys.stdin], [], [], max(0.0, deadline - time.monotonic()))
"""
HOLDER_MOST = 10000          # sessions one holder keeps


class CIdle:
    """Idle sessions to one port, in holder processes, ended by their PIDs."""

    def __init__(self):
        self.procs = []

    def add(self, port, count, seconds):
        deadline = time.monotonic() + seconds
        started = []
        while count > 0:
            n = min(count, HOLDER_MOST)
            started.append(subprocess.Popen([sys.executable, "-c", HOLDER, str(port), str(n), str(seconds + 60)],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE))
            count -= n
        self.procs += started
        for p in started:
            import select
            ready, _, _ = select.select([p.stdout], [], [], max(0.1, deadline - time.monotonic()))
            line = p.stdout.readline() if ready else b""
            check(line.strip() == b"ready", "the idle sessions were opened and greeted in time")

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=ps.WAIT)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=ps.WAIT)
        self.procs = []


def server_rss(world):
    """VmRSS of kelvrad and its worker processes, in KB."""
    return sum(max(0, ps.rss_kb(p)) for p in ps.descendants(world.proc.pid))


def part_memory(a, report):
    counts = sorted(int(x) for x in a.idle.split(","))
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # One kelvrad process holds a session's descriptor and a few of its own: counts that
    # do not fit under the hard limit go to 4 workers, whose memory is summed.
    configs = [(c, 1 if c + 200 <= hard else 4) for c in counts]
    print("\nResident memory per idle session: %s (sessions, workers); descriptor hard limit %d"
          % (", ".join("%d/%d" % cw for cw in configs), hard), flush=True)
    for workers in sorted({w for _, w in configs}):
        check(max(c for c, w in configs if w == workers) / workers + 200 <= hard,
              "each worker may hold its share of the sessions under the descriptor limit %d" % hard)
    results = {}
    for r in range(a.rounds):
        for proto in ("SMTP", "POP3"):
            for workers in sorted({w for _, w in configs}):
                w = World(a.kelvrad, a.users, "bench-idle")
                idle = CIdle()
                try:
                    w.set_mail_key("MaxConnectionsPerAddress", 0)
                    w.set_mail_key("Workers", workers)
                    w.add_user("idle", "idle", "pw")
                    w.start(nofile=hard)
                    if workers > 1:
                        time.sleep(1.5)             # every worker has its listeners up
                    port = w.smtp_port if proto == "SMTP" else w.pop3_port
                    warm = CIdle()
                    warm.add(port, 100, 60)
                    warm.close()
                    time.sleep(0.5)
                    rss0 = server_rss(w)
                    held = 0
                    for c in sorted(c for c, wk in configs if wk == workers):
                        idle.add(port, c - held, 120)
                        held = c
                        time.sleep(0.5)
                        per = (server_rss(w) - rss0) / c
                        results.setdefault((proto, c, workers), []).append(per)
                        print("  round %d %s %6d idle sessions, %d worker(s): %.3f KB each"
                              % (r + 1, proto, c, workers, per), flush=True)
                finally:
                    idle.close()
                    w.cleanup()
                time.sleep(0.5)
    rows = [[proto, str(c), str(wk), kb.fmt(median(results[(proto, c, wk)]), "%.3f")]
            for proto in ("SMTP", "POP3") for c, wk in configs]
    report.table("Resident memory per idle session (VmRSS growth of kelvrad's processes after the greeting,"
                 " medians of %d rounds; a count that one process cannot hold under the descriptor hard limit"
                 " of %d runs with 4 workers)" % (a.rounds, hard),
                 ["service", "sessions", "workers", "KB per session"], rows,
                 "Aim: at most 1 KB per idle session.")


# ---- deliveries ----------------------------------------------------------------------

EACH = ["e%d" % i for i in range(50)]


def delivery_world(a):
    w = World(a.kelvrad, a.users, "bench-deliveries")
    w.set_mail_key("MaxConnectionsPerAddress", 0)
    for box in ["one"] + EACH:
        w.add_user(box, box, "pw")
    return w


def clear_boxes(world, boxes):
    for box in boxes:
        d = world.mailbox_dir(box)
        if os.path.isdir(d):
            for f in os.listdir(d):
                os.unlink(os.path.join(d, f))


def kelvrad_load(w, senders, messages, size, boxes, binary=None):
    """kelvrad (the world's, or binary) started afresh on empty mailboxes (KELVRA_STATS=1),
    the load, stopped: (msg/s, deliveries per round of syncs)."""
    with other_binary(w, binary):
        return kelvrad_load_here(w, senders, messages, size, boxes)


@contextlib.contextmanager
def other_binary(w, binary):
    """The world runs binary (when given) instead of its own kelvrad meanwhile."""
    saved = w.kelvrad
    if binary:
        w.kelvrad = binary
    try:
        yield
    finally:
        w.kelvrad = saved


def kelvrad_load_here(w, senders, messages, size, boxes):
    clear_boxes(w, boxes)
    log = os.path.join(w.dir, "kelvrad.log")
    if os.path.exists(log):
        os.unlink(log)
    w.start(env=dict(os.environ, KELVRA_STATS="1"))
    try:
        seconds = smtp_source(w.smtp_port, senders, messages, size, boxes)
    finally:
        w.stop()
    check(stored(w, boxes) == messages, "kelvrad stored every message (%d of %d)" % (stored(w, boxes), messages))
    return messages / seconds, kb.per_round(kb.parse_stats(read_file(log)))


def postfix_load(pf, senders, messages, size, boxes):
    """(250s per second, delivered into the Maildirs per second)."""
    pf.clear()
    seconds = smtp_source(pf.port, senders, messages, size, boxes)
    rest = pf.wait_delivered(messages, RUN_TIMEOUT)
    check(rest is not None, "Postfix delivered every message within %d s" % RUN_TIMEOUT)
    return messages / seconds, messages / (seconds + rest)


def part_deliveries(a, report):
    have = all(shutil.which(p) for p in ("smtp-source", "smtp-sink", "postfix"))
    if not have:
        print("\nsmtp-source, smtp-sink or postfix is missing (tools/install-deps --bench): deliveries skipped")
        return
    sizes = [int(x) for x in a.matrix_sizes.split(",")]
    senders = [int(x) for x in a.matrix_senders.split(",")]
    check(max(senders) <= len(EACH), "at most %d senders" % len(EACH))
    print("\nDeliveries: %d messages per cell, smtp-source with a connection per message" % a.messages, flush=True)
    w = delivery_world(a)
    sink = None
    pf = None
    runs = {}
    syscalls = {}
    try:
        sink = kb.Sink(free_port())
        pf = ps.Postfix(free_port(), ["one"] + EACH)
        pf.start()
        probe = tempfile.mkdtemp(prefix="probe-", dir=w.root)
        for r in range(a.rounds):
            for size in sizes:
                for k in senders:
                    for mode in ("one mailbox", "a mailbox each"):
                        boxes = ["one"] if mode == "one mailbox" else EACH[:k]
                        count = min(a.messages, 200)
                        disk0 = kb.disk_cycle(probe, size, count, time.monotonic() + 30)
                        kv, per_round = kelvrad_load(w, k, a.messages, size, boxes)
                        bv = kelvrad_load(w, k, a.messages, size, boxes, a.kelvrad_base)[0] if a.kelvrad_base else None
                        sv = a.messages / smtp_source(sink.port, k, a.messages, size, boxes)
                        pv, pd = postfix_load(pf, k, a.messages, size, boxes)
                        disk1 = kb.disk_cycle(probe, size, count, time.monotonic() + 30)
                        cell = {"kelvrad": kv, "sink": sv, "postfix": pv, "postfix_delivered": pd,
                                "disk": (disk0 + disk1) / 2, "per_round": per_round}
                        cell["of_sink"] = kb.ratio(kv, sv)
                        cell["of_postfix"] = kb.ratio(kv, pv)
                        cell["of_disk"] = kb.ratio(kv, cell["disk"])
                        cell["base"] = bv
                        cell["of_base"] = kb.ratio(kv, bv) if bv else None
                        runs.setdefault((size, k, mode), []).append(cell)
                        print("  round %d %6s %2d senders %-15s kelvrad %6.0f  sink %6.0f  postfix %6.0f (in"
                              " Maildirs %6.0f)  disk %6.0f msg/s  per round %s" % (
                                  r + 1, size_label(size), k, mode, kv, sv, pv, pd, cell["disk"],
                                  kb.fmt(per_round, "%.2f")) +
                              ("  base %6.0f (%.2fx)" % (bv, cell["of_base"]) if bv else ""), flush=True)
        shutil.rmtree(probe, ignore_errors=True)
        # System calls and fsyncs per delivery: 20 senders (or the largest count below) at 1 KB.
        traced_senders = k = 20 if 20 in senders else max(senders)
        n = 200
        for mode in ("one mailbox", "a mailbox each"):
            boxes = ["one"] if mode == "one mailbox" else EACH[:k]
            for who, binary in [("kelvrad", None)] + ([("kelvrad base", a.kelvrad_base)] if a.kelvrad_base else []):
                clear_boxes(w, boxes)
                with other_binary(w, binary):
                    w.start()
                tr = ps.Strace([w.proc.pid], w.dir)
                try:
                    smtp_source(w.smtp_port, k, n, 1024, boxes)
                    time.sleep(0.3)
                finally:
                    tr.stop()
                    w.stop()
                syscalls[(who, mode)] = tr.calls()
            pf.clear()
            tr = ps.Strace(ps.descendants(pf.proc.pid), pf.dir)
            try:
                smtp_source(pf.port, k, n, 1024, boxes)
                pf.wait_delivered(n, RUN_TIMEOUT)
                time.sleep(0.3)
            finally:
                tr.stop()
            syscalls[("postfix", mode)] = tr.calls()
    finally:
        if pf:
            pf.cleanup()
        if sink:
            sink.stop()
        w.cleanup()
    check(not postfix_master_left(), "no Postfix master daemon of ours is left running")
    rows = []
    keys = ("kelvrad", "sink", "of_sink", "postfix", "of_postfix", "postfix_delivered", "disk", "of_disk",
            "per_round", "base", "of_base")
    for (size, senders_n, mode), cells in sorted(runs.items(),
                                                 key=lambda kv: (kv[0][0], kv[0][2] != "one mailbox", kv[0][1])):
        m = {key: median([c[key] for c in cells]) for key in keys}
        rows.append([size_label(size), str(senders_n), mode, kb.fmt(m["kelvrad"]), kb.fmt(m["sink"]),
                     kb.fmt(m["of_sink"], "%.2f"), kb.fmt(m["postfix"]), kb.fmt(m["of_postfix"], "%.2f"),
                     kb.fmt(m["postfix_delivered"]), kb.fmt(m["disk"]), kb.fmt(m["of_disk"], "%.2f"),
                     kb.fmt(m["per_round"], "%.2f")] +
                    ([kb.fmt(m["base"]), kb.fmt(m["of_base"], "%.2f")] if a.kelvrad_base else []))
    report.table("Deliveries, %d messages per cell, smtp-source with a new connection per message, medians of"
                 " %d interleaved rounds (ratios: medians of each round's own; Postfix msg/s counts its 250s,"
                 " \"in Maildirs\" until the last file is delivered; disk: write+fsync+rename+fsync(dir) of one"
                 " file of the message's size, just before and after)" % (a.messages, a.rounds),
                 ["size", "senders", "mailboxes", "kelvrad msg/s", "smtp-sink msg/s", "of sink", "Postfix msg/s",
                  "of Postfix", "Postfix in Maildirs msg/s", "disk op/s", "of disk", "per round"] +
                 (["base kelvrad msg/s", "of base"] if a.kelvrad_base else []), rows,
                 "Aims: at least 1.5x Postfix in every cell; 20 senders to a mailbox each at least 0.5 of"
                 " smtp-sink; 1 sender at least 0.9 of the disk's own cycle.")
    rows = []
    for (who, mode), counts in sorted(syscalls.items()):
        rows.append([who, mode, "%.1f" % (ps.count_calls(counts) / 200),
                     "%.2f" % (ps.count_calls(counts, ps.FSYNC_CALLS) / 200)])
    report.table("System calls and fsyncs (fsync, fdatasync, sync_file_range) per delivery, strace -c -f on"
                 " every process of the server, 200 messages of 1 KB from %d senders (Postfix: until the"
                 " last file is in its Maildir)" % traced_senders, ["server", "mailboxes", "syscalls/delivery", "fsyncs/delivery"],
                 rows, None)


def postfix_master_left():
    """True while a Postfix master of ours (its configuration under a kelvra-postfix- directory) runs."""
    r = subprocess.run(["pgrep", "-f", "-a", "^/usr/lib/postfix/sbin/master -c .*kelvra-postfix-"],
                       capture_output=True, text=True)
    return r.returncode == 0


def part_e2e(a, report):
    if not all(shutil.which(p) for p in ("smtp-source", "postfix")):
        print("\nsmtp-source or postfix is missing (tools/install-deps --bench): end-to-end run skipped")
        return
    total, senders = a.e2e_messages, 20
    boxes = EACH[:senders]
    check(total // senders <= 999, "a mailbox holds at most 999 messages")
    print("\nEnd to end: %d messages of 1 KB from %d senders into %d mailboxes" % (total, senders, senders),
          flush=True)
    w = delivery_world(a)
    pf = None
    times = {"kelvrad": [], "postfix": [], "base": []}
    try:
        pf = ps.Postfix(free_port(), boxes)
        pf.start()
        for r in range(a.rounds):
            clear_boxes(w, boxes)
            w.start()
            try:
                kt = smtp_source(w.smtp_port, senders, total, 1024, boxes)
            finally:
                w.stop()
            check(stored(w, boxes) == total, "kelvrad stored all %d messages" % total)
            if a.kelvrad_base:
                clear_boxes(w, boxes)
                with other_binary(w, a.kelvrad_base):
                    w.start()
                try:
                    times["base"].append(smtp_source(w.smtp_port, senders, total, 1024, boxes))
                finally:
                    w.stop()
                check(stored(w, boxes) == total, "the base kelvrad stored all %d messages" % total)
            pf.clear()
            start = time.monotonic()
            smtp_source(pf.port, senders, total, 1024, boxes)
            rest = pf.wait_delivered(total, RUN_TIMEOUT)
            check(rest is not None, "Postfix delivered all %d messages" % total)
            pt = time.monotonic() - start
            times["kelvrad"].append(kt)
            times["postfix"].append(pt)
            print("  round %d: kelvrad %.2f s, Postfix %.2f s (%.2fx)" % (r + 1, kt, pt, pt / kt) +
                  (", base kelvrad %.2f s" % times["base"][-1] if a.kelvrad_base else ""), flush=True)
    finally:
        if pf:
            pf.cleanup()
        w.cleanup()
    k, p = median(times["kelvrad"]), median(times["postfix"])
    ratios = median([pt / kt for kt, pt in zip(times["kelvrad"], times["postfix"])])
    report.table("End to end, %d messages of 1 KB from %d senders into %d mailboxes, medians of %d rounds"
                 " (kelvrad: until its last 250; Postfix: until the last file is in its Maildirs)"
                 % (total, senders, senders, a.rounds),
                 ["server", "seconds", "msg/s", "kelvrad's rate of Postfix's"],
                 [["kelvrad", "%.2f" % k, "%.0f" % (total / k), "%.2f" % ratios]] +
                 ([["base kelvrad", "%.2f" % median(times["base"]), "%.0f" % (total / median(times["base"])),
                    "%.2f" % median([pt / bt for bt, pt in zip(times["base"], times["postfix"])])]]
                  if a.kelvrad_base else []) +
                 [["Postfix", "%.2f" % p, "%.0f" % (total / p), ""]],
                 "Aim: at least 1.5x Postfix's rate.")


PARTS = {"pop3": part_pop3, "data": part_data, "p99": part_p99, "memory": part_memory,
         "deliveries": part_deliveries, "e2e": part_e2e}


class Report:
    """The Markdown tables of a run, printed as each part ends and written to a file."""

    def __init__(self, path):
        self.path = path
        self.parts = []

    def table(self, title, headers, rows, note):
        text = "### %s\n\n%s\n" % (title, kb.markdown(headers, rows))
        if note:
            text += "\n%s\n" % note
        self.parts.append(text)
        print("\n" + text, flush=True)
        if self.path:
            with open(self.path, "w") as f:
                f.write("\n".join(self.parts))
