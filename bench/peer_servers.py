# bench/peer_servers.py
#
# The peers that bench/peers measures kelvrad against, each a throw-away instance in a
# temporary directory, on a free 127.0.0.1 port, started as a child process and
# stopped by its PID: Dovecot's POP3 server (a static test user, Maildirs under the
# temporary directory) and a Postfix instance (its own configuration, queue and data
# directories, delivering to Maildirs with its virtual delivery agent). Neither touches
# the system's configuration or its ports 25 and 110. Also what the parts measure with:
# the CPU of a process and its children from /proc, resident memory, and system call
# counts from strace -c attached to a running server.
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

WAIT = 30.0


def become_subreaper():
    """Orphans of the servers we start (a Postfix daemon that outlives its master) come
    to this process to be reaped, not to an init that may never reap them."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)      # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def reap(pids, seconds=10.0):
    """Waits for the given processes (orphans that came to us) to end and reaps them."""
    deadline = time.monotonic() + seconds
    left = set(pids)
    while left and time.monotonic() < deadline:
        for p in list(left):
            try:
                done, _ = os.waitpid(p, os.WNOHANG)
            except ChildProcessError:
                done = p            # not ours, or already reaped
            if done:
                left.discard(p)
        if left:
            time.sleep(0.05)
MAIL_UID = "nobody"          # the peers deliver and read mail as this user
MAIL_GROUP = "nogroup"


def wait_port(port, proc, what, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("%s exited at start (status %d)" % (what, proc.returncode))
            if time.monotonic() > deadline:
                raise RuntimeError("%s does not listen on port %d within %ss" % (what, port, seconds))
            time.sleep(0.05)


def stop_pid(proc, seconds=WAIT):
    """SIGTERM to the child's PID, SIGKILL to the same PID if it has not ended in time;
    then its own children, which it may leave to us, are reaped."""
    if proc is None or proc.poll() is not None:
        return
    below = [p for p in descendants(proc.pid) if p != proc.pid]
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=seconds)
    reap(below)


# ---- /proc ---------------------------------------------------------------------------

def _stat_fields(path):
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()


def descendants(pid):
    """pid and every process below it (from the parent links in /proc)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields("/proc/%s/stat" % entry)[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def tree_cpu(pid):
    """CPU seconds of pid and its live descendants, with what their reaped children
    used (cutime, cstime): the difference of two readings is the CPU the whole server
    spent between them, whether its processes lived through it or not."""
    ticks = 0
    for p in descendants(pid):
        try:
            f = _stat_fields("/proc/%d/stat" % p)
        except OSError:
            continue
        ticks += int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])
    return ticks / os.sysconf("SC_CLK_TCK")


def thread_cpu(pid, tid):
    """CPU seconds of one thread, to the nanosecond where the kernel keeps schedstat."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        f = _stat_fields("/proc/%d/task/%d/stat" % (pid, tid))
        return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """CPU seconds of every thread of one process (schedstat where the kernel keeps it)."""
    total = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            total += thread_cpu(pid, int(tid))
        except OSError:
            pass                    # a thread that ended meanwhile
    return total


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


# ---- system calls --------------------------------------------------------------------

FSYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "syncfs")


class Strace:
    """strace -c -f attached to the given processes (and the children they start) until
    stop(); calls() then gives {system call: count}."""

    def __init__(self, pids, work_dir):
        self.out = os.path.join(work_dir, "strace.%d.txt" % pids[0])
        args = ["strace", "-c", "-f", "-o", self.out]
        for p in pids:
            args += ["-p", str(p)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        # strace says nothing when attached; give it a moment per process.
        time.sleep(0.3 + 0.02 * len(pids))
        if self.proc.poll() is not None:
            raise RuntimeError("strace did not attach: %s" % self.proc.stderr.read().decode(errors="replace"))

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=WAIT)
        self.proc.stderr.close()

    def calls(self):
        counts = {}
        if not os.path.exists(self.out):
            return counts
        with open(self.out) as f:
            for line in f:
                fields = line.split()
                # "% time seconds usecs/call calls [errors] syscall"
                if len(fields) >= 5 and re.match(r"^[\d.]+$", fields[0]) and fields[-1] != "total":
                    counts[fields[-1]] = counts.get(fields[-1], 0) + int(fields[3])
        return counts


def count_calls(counts, names=None):
    if names is None:
        return sum(counts.values())
    return sum(n for c, n in counts.items() if c in names)


# ---- Dovecot -------------------------------------------------------------------------

class Dovecot:
    """Dovecot's POP3 server from a configuration of its own: one static password for
    every user, Maildirs under its temporary directory, plain text on 127.0.0.1 only."""

    PASSWORD = "pw-dove"

    def __init__(self, port, base=None):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="kelvra-dovecot-", dir=base)
        os.chmod(self.dir, 0o755)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        for d in ("run", "state"):
            os.mkdir(os.path.join(self.dir, d))
        self.conf = os.path.join(self.dir, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write("""base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:{home}/%u/Maildir
first_valid_uid = 1
default_client_limit = 4000
passdb {{
  driver = static
  args = password={pw}
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={home}/%u
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
protocol pop3 {{
  mail_max_userip_connections = 1000
}}
service pop3 {{
  process_limit = 1000
}}
service anvil {{
  chroot =
}}
""".format(d=self.dir, home=self.home, pw=self.PASSWORD, uid=MAIL_UID, gid=MAIL_GROUP, port=port))
        self.proc = None

    def add_messages(self, user, paths):
        """Copies message files (kelvrad's stored texts, byte for byte) into the user's
        Maildir as read messages, in the order given."""
        md = os.path.join(self.home, user, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(md, sub), exist_ok=True)
        stamp = int(time.time()) - len(paths)
        for i, path in enumerate(paths):
            shutil.copyfile(path, os.path.join(md, "cur", "%d.M%dP%d.bench:2,S" % (stamp + i, i, os.getpid())))
        subprocess.run(["chown", "-R", "%s:%s" % (MAIL_UID, MAIL_GROUP), os.path.join(self.home, user)],
                       check=True, timeout=60)

    def start(self):
        self.proc = subprocess.Popen(["dovecot", "-F", "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc, "dovecot")
        return self.proc.pid

    def stop(self):
        stop_pid(self.proc)
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- Postfix -------------------------------------------------------------------------

POSTFIX_DAEMONS = "/usr/lib/postfix/sbin"

POSTFIX_MASTER_CF = """{port} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


class Postfix:
    """A Postfix instance of its own: configuration, queue and data directories in a
    temporary directory, smtpd on 127.0.0.1:port only, every recipient of the given
    mailboxes at "localhost" delivered by the virtual agent into Maildir/ under the
    temporary directory. Its master runs in the foreground (-d) as our child; it
    answers 250 only after its queue file is synced (Postfix's own default)."""

    def __init__(self, port, mailboxes, base=None):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="kelvra-postfix-", dir=base)
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, "conf")
        self.queue = os.path.join(self.dir, "queue")
        self.data = os.path.join(self.dir, "data")
        self.vmail = os.path.join(self.dir, "vmail")
        for d in (self.conf, self.queue, self.data, self.vmail):
            os.mkdir(d)
        subprocess.run(["chown", "postfix", self.data], check=True, timeout=60)
        subprocess.run(["chown", "%s:%s" % (MAIL_UID, MAIL_GROUP), self.vmail], check=True, timeout=60)
        self.mailboxes = list(mailboxes)
        boxes = ", ".join("%s@localhost=%s/" % (m, m) for m in self.mailboxes)
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write("""compatibility_level = 3.6
queue_directory = {queue}
data_directory = {data}
command_directory = /usr/sbin
daemon_directory = {daemons}
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
maillog_file = {d}/postfix.log
maillog_file_prefixes = {d}
myhostname = kelvra-bench.localdomain
mydomain = localdomain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost =
relay_domains =
smtpd_recipient_restrictions = permit_mynetworks, reject
virtual_mailbox_domains = localhost
virtual_mailbox_base = {vmail}
virtual_mailbox_maps = inline:{{ {boxes} }}
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{uid}
virtual_minimum_uid = 100
alias_maps =
alias_database =
biff = no
smtputf8_enable = no
append_dot_mydomain = no
""".format(queue=self.queue, data=self.data, daemons=POSTFIX_DAEMONS, d=self.dir, vmail=self.vmail,
                      boxes=boxes, uid=_uid(MAIL_UID)))
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(POSTFIX_MASTER_CF.format(port="127.0.0.1:%d" % port))
        # Makes the queue directories with their owners and modes (and checks the rest).
        r = subprocess.run(["postfix", "-c", self.conf, "check"], capture_output=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("postfix check: %s %s" % (r.stdout.decode(errors="replace"),
                                                         r.stderr.decode(errors="replace")))
        self.proc = None
        self.log = None

    def start(self):
        self.log = open(os.path.join(self.dir, "master.out"), "wb")
        self.proc = subprocess.Popen([os.path.join(POSTFIX_DAEMONS, "master"), "-c", self.conf, "-d"],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        wait_port(self.port, self.proc, "postfix master")
        return self.proc.pid

    def delivered(self, mailboxes=None):
        """Messages in the Maildirs (new/) of the given mailboxes (default: all)."""
        n = 0
        for m in mailboxes or self.mailboxes:
            d = os.path.join(self.vmail, m, "new")
            if os.path.isdir(d):
                n += len(os.listdir(d))
        return n

    def wait_delivered(self, count, seconds):
        """Seconds until count messages are in the Maildirs, or None at the limit."""
        start = time.monotonic()
        while self.delivered() < count:
            if time.monotonic() - start > seconds:
                return None
            time.sleep(0.01)
        return time.monotonic() - start

    def clear(self):
        for m in self.mailboxes:
            d = os.path.join(self.vmail, m, "new")
            if os.path.isdir(d):
                for f in os.listdir(d):
                    os.unlink(os.path.join(d, f))

    def stop(self):
        stop_pid(self.proc)
        self.proc = None
        if self.log:
            self.log.close()
            self.log = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def _uid(name):
    import pwd
    return pwd.getpwnam(name).pw_uid
