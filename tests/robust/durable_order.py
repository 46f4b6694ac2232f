#!/usr/bin/python3
# tests/robust/durable_order.py KELVRAD KELVRA_USERS
#
# "250 Mail accepted!" goes out only once the message is on stable storage. A SIGKILL
# cannot show that (the kernel keeps what a killed process wrote), so this driver runs
# kelvrad under strace and reads its system calls in order: for every "250 Mail
# accepted!" sent on a connection, each file that the connection's delivery created or
# wrote (message files, the index written through a temporary file and renamed) must
# have had its data fsynced after its last write, and its directory fsynced after the
# file's creation or rename, before the reply; and before the reply a directory sync
# must have made durable an index of the message's mailbox written after that message
# was created, with its data synced (the mailbox's next round may be renaming a newer
# index already when the reply goes out: the mailboxes of a message with two
# recipients are synced side by side, each at its own pace). Several senders deliver
# at once, so deliveries that share their syncs are covered too. The syncs run on a thread of their own (strace -f follows it): a call
# cut by another thread's ("<unfinished ...>" ... "<... resumed>") counts where it
# ended, a reply where it began. Message files are made on the sync threads, so a
# file belongs to the connection whose text it holds: each text starts with a subject
# line of its own ("Subject: s<sender> m<message>"), seen both in the read that brought
# it and in the write that stored it. Some texts are long enough to stream into a
# spool file that the rounds link into each mailbox. And the loop thread (kelvrad's
# main thread) touches no file below the mail root at all: it neither opens, writes,
# links, renames nor syncs one, whatever the text's size. Exits 77 (skipped) without
# strace.
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import WAIT, Client, Fault, World, check  # noqa: E402

SENDERS = 8
PER_SENDER = 25
CALLS = ("openat,openat2,fsync,fdatasync,rename,renameat,renameat2,link,linkat,write,recvfrom,recvmsg,sendto,"
         "unlink,unlinkat,newfstatat,statx,close,read,pread64")

LINE = re.compile(r'^(\d+) +(\w+)\((.*)\) += (-?\d+)')
UNFINISHED = re.compile(r'^(\d+) +(\w+)\((.*) <unfinished \.\.\.>$')
RESUMED = re.compile(r'^(\d+) +<\.\.\. (\w+) resumed>(.*)$')
FD = re.compile(r'^(\d+)<([^>]*)>')
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
SUBJECT = re.compile(r'Subject: s\d+ m\d+\\r')
# A directory descriptor and a name relative to it, as the *at calls take them.
AT_NAME = re.compile(r'(?:\d+<([^>]*)>|AT_FDCWD), "((?:[^"\\]|\\.)*)"')


def named_paths(call, args):
    """The paths a rename or link names, whole: a name relative to a directory
    descriptor is joined to the directory strace shows for it."""
    if not call.endswith("at") and not call.endswith("at2"):
        return STRING.findall(args)
    return [name if name.startswith("/") or not d else os.path.join(d, name)
            for d, name in AT_NAME.findall(args)]


def start_traced(world, log):
    """kelvrad under strace; gives (strace process, kelvrad PID)."""
    world.log = open(os.path.join(world.dir, "kelvrad.log"), "ab")
    # A sanitizer build cannot look for leaks under ptrace; the other drivers do that.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    proc = subprocess.Popen(["strace", "-f", "-y", "-qq", "-s", "48", "-e", "trace=" + CALLS,
                             "-o", log, world.kelvrad, "--profile", world.profile, world.map],
                            stdout=world.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=env)
    deadline = time.monotonic() + 4 * WAIT
    while True:
        check(proc.poll() is None, "kelvrad under strace keeps running")
        try:
            Client(world.smtp_port, timeout=2).close()
            break
        except OSError:
            check(time.monotonic() < deadline, "kelvrad under strace listens")
            time.sleep(0.1)
    with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
        pid = int(f.read().split()[0])
    return proc, pid


def sender(world, n, errors, replies):
    rng = random.Random(n)
    try:
        c = Client(world.smtp_port, timeout=4 * WAIT)
        c.line()
        for i in range(PER_SENDER):
            c.ask(b"RSET\r\n")
            for r in rng.sample([b"ann", b"bob", b"cy"], rng.choice([1, 1, 2])):
                c.ask(b"RCPT TO:<" + r + b">\r\n")
            c.ask(b"DATA\r\n")
            # Every fifth text is past what a session holds in memory: it is spooled.
            size = 100000 + rng.randrange(1000) if i % 5 == 4 else rng.randrange(2000)
            reply = c.ask(b"Subject: s%d m%d\r\n\r\n%s\r\n.\r\n" % (n, i, b"y" * size))
            check(reply == b"250 Mail accepted!\r\n", "delivery accepted: %r" % reply)
            replies.append(reply)
        c.close()
    except Exception as e:      # reported by the main thread
        errors.append(e)


def calls(log):
    """The completed calls as (tid, call, args, result, whole line), in the order that
    counts: a reply where it began, every other call where it ended."""
    started = {}                # tid -> (position, call, first part of the line)
    found = []
    with open(log, errors="replace") as f:
        for pos, line in enumerate(f):
            line = line.rstrip("\n")
            m = UNFINISHED.match(line)
            if m:
                started[m.group(1)] = (pos, m.group(2), "%s %s(%s" % (m.group(1), m.group(2), m.group(3)))
                continue
            m = RESUMED.match(line)
            if m:
                begun = started.pop(m.group(1), None)
                if not begun or begun[1] != m.group(2):
                    continue
                line = begun[2] + m.group(3)
                order = begun[0] if m.group(2) == "sendto" else pos
            else:
                order = pos
            m = LINE.match(line)
            if m:
                found.append((order, pos, m.group(1), m.group(2), m.group(3), int(m.group(4)), line))
    found.sort(key=lambda c: (c[0], c[1]))
    return [c[2:] for c in found]


def index_of(message):
    """R/M/M.n -> R/M/M.mbx"""
    return message[:message.rfind(".")] + ".mbx"


def audit(log, root, loop_tid):
    """Walks the calls in order; gives (replies checked, file fsyncs, directory fsyncs)."""
    dirty_data = set()          # files written since their last fsync
    dirty_entries = {}          # directory -> entries created or renamed since its fsync
    directories = set()
    owned = {}                  # connection -> files its current delivery touched
    current = {}                # thread -> connection of its last read
    sender_of = {}              # a text's subject line -> the connection that sent it
    owner_of = {}               # file -> the connection whose text it holds
    names_of = {}               # file -> the other names it was linked to
    created = {}                # file -> when it was last created
    last_write = {}             # file -> when it was last written
    index_content = {}          # index -> when the file renamed onto it was last written
    listed_durably = set()      # message files a durable index lists
    checked = file_syncs = dir_syncs = 0

    def under_root(p):
        return p.startswith(root + "/")

    def touch_entry(p):
        dirty_entries.setdefault(os.path.dirname(p), set()).add(p)

    for seq, (tid, call, args, result, line) in enumerate(calls(log)):
        if result < 0:
            continue
        fd = FD.match(args)
        target = fd.group(2) if fd else None
        if tid == loop_tid and call not in ("recvfrom", "recvmsg", "sendto"):
            touched = [s for s in STRING.findall(args) if under_root(s)]
            if target and under_root(target):
                touched.append(target)
            rm = re.search(r'= \d+<([^>]*)>', line)
            if rm and under_root(rm.group(1)):
                touched.append(rm.group(1))
            check(not touched, "the loop thread made no file call below the mail root: %s" % line)
        conn = current.get(tid)
        if call in ("recvfrom", "recvmsg"):
            current[tid] = target
            for subject in SUBJECT.findall(args):
                sender_of[subject] = target
        elif call in ("openat", "openat2"):
            rm = re.search(r'= \d+<([^>]*)>', line)
            path = rm.group(1) if rm else None
            if not path or not under_root(path):
                continue
            if "O_DIRECTORY" in args:
                directories.add(path)
            elif "O_CREAT" in args:
                touch_entry(path)
                created[path] = seq
                listed_durably.discard(path)
                if conn:
                    owned.setdefault(conn, set()).add(path)
        elif call == "write" and target and under_root(target):
            dirty_data.add(target)
            last_write[target] = seq
            subject = SUBJECT.search(args)
            owner = sender_of.get(subject.group(0)) if subject else owner_of.get(target)
            if owner:
                owner_of[target] = owner
                owned.setdefault(owner, set()).add(target)
        elif call in ("fsync", "fdatasync") and target and under_root(target):
            if target in directories:
                dirty_entries.pop(target, None)
                dir_syncs += 1
                # Durable now: each index of this directory whose data is synced, and
                # so the messages created before it was written.
                for index, written in index_content.items():
                    if os.path.dirname(index) != target or index in dirty_data:
                        continue
                    for p, when in created.items():
                        if os.path.dirname(p) == target and when < written and \
                                not p.endswith((".mbx", ".uid")):
                            listed_durably.add(p)
            else:
                dirty_data.discard(target)
                dirty_data.difference_update(names_of.get(target, ()))   # one file, every name
                file_syncs += 1
        elif call in ("rename", "renameat", "renameat2", "link", "linkat"):
            names = [s for s in named_paths(call, args) if under_root(s)]
            if len(names) == 2:
                old, new = names
                if old in dirty_data:
                    if call.startswith("rename"):
                        dirty_data.discard(old)
                    dirty_data.add(new)
                touch_entry(new)
                if call.startswith("rename"):
                    touch_entry(old)
                    if new.endswith(".mbx"):
                        index_content[new] = last_write.get(old, -1)
                else:
                    # A spooled text's second name: a message file made by the link.
                    names_of.setdefault(old, set()).add(new)
                    created[new] = seq
                    listed_durably.discard(new)
                    last_write[new] = last_write.get(old, -1)
                    if old in owner_of:
                        owner_of[new] = owner_of[old]
                        owned.setdefault(owner_of[old], set()).add(new)
        elif call == "sendto" and "250 Mail accepted!" in args:
            mine = owned.pop(target, set())
            # Each reply is checked against at least its own message file: a driver that
            # lost track of the reads would pass vacuously.
            check(any(p in created and not p.endswith((".mbx", ".uid")) and "spool-" not in p for p in mine),
                  "the message file of a 250 reply on %s was seen" % target)
            for p in mine:
                if ".tmp" in os.path.basename(p) or os.path.basename(p).startswith("spool-"):
                    continue            # a temporary name: its data is checked under the final name
                check(p not in dirty_data,
                      "a 250 reply went out before the data of %s was fsynced" % p)
                check(p not in dirty_entries.get(os.path.dirname(p), set()),
                      "a 250 reply went out before the directory entry of %s was fsynced" % p)
                if p in created and not p.endswith((".mbx", ".uid")):
                    check(p in listed_durably,
                          "a 250 reply went out before a durable index written after %s listed it (%s)"
                          % (p, index_of(p)))
            checked += 1
    return checked, file_syncs, dir_syncs


def main():
    kelvrad, users_tool = sys.argv[1], sys.argv[2]
    if shutil.which("strace") is None:
        print("strace is not installed: skipped")
        sys.exit(77)
    world = World(kelvrad, users_tool, "durable")
    log = os.path.join(world.dir, "calls.log")
    proc = None
    try:
        for user in ("ann", "bob", "cy"):
            world.add_user(user, user, "pw-" + user)
        proc, pid = start_traced(world, log)
        errors, replies = [], []
        threads = [threading.Thread(target=sender, args=(world, n, errors, replies))
                   for n in range(SENDERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=20 * WAIT)
            check(not t.is_alive(), "every sender finishes")
        if errors:
            raise errors[0]
        os.kill(pid, signal.SIGTERM)
        check(proc.wait(timeout=WAIT) == 0, "kelvrad under strace ends with SIGTERM")
        proc = None
        checked, file_syncs, dir_syncs = audit(log, world.root, str(pid))
        check(checked == SENDERS * PER_SENDER == len(replies),
              "every 250 reply was seen in the trace (%d of %d)" % (checked, len(replies)))
        print("durable order: %d replies \"250 Mail accepted!\", each after its files and"
              " directories were synced; %d file fsyncs, %d directory fsyncs"
              % (checked, file_syncs, dir_syncs))
    finally:
        if proc is not None and proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=WAIT)
        world.proc = None
        world.cleanup()


if __name__ == "__main__":
    main()
