# tests/robust/kelvra_harness.py
#
# What the robustness drivers share: a temporary world for one kelvrad (profile, mail
# root, user directory made with kelvra-users, free loopback ports), starting and
# stopping the daemon by its PID, small SMTP and POP3 clients with a time limit on every
# wait, and an independent reader of the mailbox index (the byte layout written out
# here, not borrowed from the server) to check what is on disk.
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

WAIT = 10.0          # seconds: the limit of every single wait on the server


class Fault(AssertionError):
    pass


def check(ok, what):
    if not ok:
        raise Fault(what)


PORT_LOCKS = "/tmp/kelvra-test-ports"
_held_ports = []     # open lock files: each port stays ours until this process ends


def reserve_port(port):
    """False when another live test process holds this port (an flock on a file named
    after it, as the C++ tests take): a daemon binds its ports only after its start
    delay, and a bind check alone would let two tests draw the same port meanwhile."""
    import fcntl
    try:
        os.makedirs(PORT_LOCKS, exist_ok=True)
        try:
            os.chmod(PORT_LOCKS, 0o1777)
        except OSError:
            pass
        fd = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_ports.append(fd)
    return True


def free_port():
    """A port that binds now and no other test process holds, drawn below the kernel's
    ephemeral range: a port handed out for "any port" can be taken by another test's
    outgoing connection before the server binds it, and these tests open thousands of
    connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low < 12000:
        low = 32768
    for _ in range(200):
        port = random.randint(low - 10001, low - 1)
        if not reserve_port(port):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise Fault("no free port found below the ephemeral range")


def raise_nofile(wanted):
    """Raises this process's descriptor limit (children inherit it); gives the new soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = min(max(soft, wanted), hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ---- the mailbox index, read independently ------------------------------------------

class Record:
    def __init__(self, to, spare, subject, filename, flag, size, stamp):
        self.to, self.spare, self.subject = to, spare, subject
        self.filename, self.flag, self.size, self.stamp = filename, flag, size, stamp


def _counted(data, pos):
    n = data[pos]
    pos += 1
    if n == 0xFF:
        n = struct.unpack_from("<H", data, pos)[0]
        pos += 2
        if n == 0xFFFF:
            n = struct.unpack_from("<I", data, pos)[0]
            pos += 4
        elif n == 0xFFFE:
            raise Fault("the server never writes the wide string form")
    check(pos + n <= len(data), "a counted string runs past the end of the index")
    return data[pos:pos + n], pos + n


def parse_index(data):
    """(last number, [Record]) of a mailbox index; Fault when it is not whole and well formed."""
    try:
        last, count = struct.unpack_from("<HH", data, 0)
        pos = 4
        records = []
        for i in range(count):
            if i == 0:
                check(data[pos:pos + 11] == b"\xff\xff\x01\x00\x05\x00CMail",
                      "the first record introduces class CMail, schema 1")
                pos += 11
            else:
                check(data[pos:pos + 2] == b"\x01\x80", "a later record refers to class 1")
                pos += 2
            to, pos = _counted(data, pos)
            spare, pos = _counted(data, pos)
            subject, pos = _counted(data, pos)
            filename, pos = _counted(data, pos)
            flag, size, stamp = struct.unpack_from("<HII", data, pos)
            pos += 10
            records.append(Record(to, spare, subject, filename.decode("latin-1"), flag, size, stamp))
    except (struct.error, IndexError):
        raise Fault("the index ends before its records do")
    check(pos == len(data), "the index has no bytes after its last record")
    return last, records


def server_send_queues(port):
    """Bytes waiting in the send queue of each server-side connection on port (from
    /proc/net/tcp): a queue that stays full means the server is waiting to send."""
    queues = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, state, queue = fields[1], fields[3], fields[4]
            if state == "01" and int(local.split(":")[1], 16) == port:
                queues.append(int(queue.split(":")[0], 16))
    return queues


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# ---- the world and the daemon --------------------------------------------------------

class World:
    """A profile, a mail root and a user directory in a fresh temporary directory. A
    second daemon on the same mail root and directory (another process, or another
    machine's mount of them) is a World given that root and map: it has its own
    profile, ports and output, and its cleanup leaves the shared files alone."""

    def __init__(self, kelvrad, users_tool, name="robust", root=None, map_path=None):
        self.kelvrad = kelvrad
        self.users_tool = users_tool
        self.dir = tempfile.mkdtemp(prefix="kelvra-%s-" % name)
        self.root = root or os.path.join(self.dir, "root")
        os.makedirs(self.root, exist_ok=True)
        self.map = map_path or os.path.join(self.dir, "users.map")
        self.profile = os.path.join(self.dir, "kelvra.ini")
        self.smtp_port = free_port()
        self.pop3_port = free_port()
        self.mail_keys = {}
        self.write_profile()
        self.passwords = {}
        self.proc = None
        self.log = None

    def write_profile(self):
        with open(self.profile, "w") as f:
            f.write("[Mail]\nPath=%s\nSmtpPort=%d\nPop3Port=%d\nListenAddress=127.0.0.1\n"
                    % (self.root, self.smtp_port, self.pop3_port))
            if os.geteuid() == 0 and "User" not in self.mail_keys:
                f.write("User=root\n")       # kelvrad refuses root unless told so
            for key, value in sorted(self.mail_keys.items()):
                f.write("%s=%s\n" % (key, value))

    def set_mail_key(self, key, value):
        """Sets a key of the profile's [Mail] section (None removes it); read at the next start."""
        if value is None:
            self.mail_keys.pop(key, None)
        else:
            self.mail_keys[key] = str(value)
        self.write_profile()

    def add_user(self, user, mailbox, password):
        r = subprocess.run([self.users_tool, "--profile", self.profile, self.map, "add", user,
                            mailbox], input=(password + "\n").encode(), capture_output=True,
                           timeout=60)
        check(r.returncode == 0, "kelvra-users add %s: %s" % (user, r.stderr.decode()))
        self.passwords[user] = password

    def mailbox_dir(self, mailbox):
        return os.path.join(self.root, mailbox)

    def index(self, mailbox):
        path = os.path.join(self.root, mailbox, mailbox + ".mbx")
        if not os.path.exists(path):
            return 0, []
        return parse_index(read_file(path))

    def start(self, env=None, stack_kb=None, nofile=None, extra_args=()):
        """Starts kelvrad and waits until both ports answer; stack_kb limits its stack,
        nofile its descriptors (soft and hard, so that it cannot raise them)."""
        check(self.proc is None, "one daemon at a time")
        self.log = open(os.path.join(self.dir, "kelvrad.log"), "ab")

        def limit_stack():
            if stack_kb:
                resource.setrlimit(resource.RLIMIT_STACK, (stack_kb * 1024, stack_kb * 1024))
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen([self.kelvrad, "--profile", self.profile] + list(extra_args) + [self.map],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, preexec_fn=limit_stack)
        deadline = time.monotonic() + WAIT
        for port in (self.smtp_port, self.pop3_port):
            while True:
                check(self.proc.poll() is None, "kelvrad exited at start")
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    check(time.monotonic() < deadline, "kelvrad listens within %ss" % WAIT)
                    time.sleep(0.05)
        return self.proc.pid

    def kill(self):
        """SIGKILL, then reap. A daemon that had already ended on its own is a fault."""
        if self.proc is not None:
            rc = self.proc.poll()
            if rc is not None:
                self.proc = None
                self.log.close()
                raise Fault("kelvrad had ended by itself (status %d) before it was killed" % rc)
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=WAIT)
            self.proc = None
            self.log.close()

    def stop(self):
        """SIGTERM and a clean exit 0; SIGKILL by PID if it does not come."""
        if self.proc is None:
            return
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Fault("kelvrad ends within %ss of SIGTERM" % WAIT)
        self.proc = None
        self.log.close()
        check(rc == 0, "kelvrad exits 0 after SIGTERM (got %d)" % rc)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def proc_status(self, key):
        """A value in kB from /proc/PID/status, e.g. VmHWM or VmRSS."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return -1

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def trace(self):
        self.log.flush()
        return read_file(os.path.join(self.dir, "kelvrad.log"))

    def cleanup(self):
        if sys.exc_info()[0] is not None:
            # A failure is on its way up: show what the daemon said last.
            try:
                tail = read_file(os.path.join(self.dir, "kelvrad.log"))[-3000:]
                sys.stderr.write("---- end of kelvrad's output ----\n%s\n" % tail.decode(errors="replace"))
            except OSError:
                pass
        try:
            if self.proc is not None and self.proc.poll() is None:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=WAIT)
        finally:
            self.proc = None
            shutil.rmtree(self.dir, ignore_errors=True)


# ---- clients -------------------------------------------------------------------------

class Client:
    """One blocking loopback connection; every read is bounded by WAIT."""

    def __init__(self, port, rcvbuf=None, timeout=WAIT, quickack=True, source=None):
        # quickack: acknowledge every segment at once. The server leaves Nagle's delay
        # on, so a reply sent in several pieces would otherwise wait ~40 ms for our
        # delayed ACK each time; the tests need not pay that (the benchmark shows it).
        self.quickack = quickack
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))     # another loopback address as the client's own
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def recv(self, n=65536):
        chunk = self.sock.recv(n)
        if self.quickack:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return chunk

    def read_until(self, end):
        while end not in self.buf:
            chunk = self.recv()
            if not chunk:
                raise Fault("the server closed the connection while a reply was due")
            self.buf += chunk
        i = self.buf.index(end) + len(end)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def line(self):
        return self.read_until(b"\r\n")

    def ask(self, data):
        """Sends one command (one read for the server) and gives its one-line reply."""
        self.send(data)
        return self.line()

    def close(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def smtp_deliver(port, recipients, body, timeout=WAIT):
    """One message over its own connection; gives the final reply line. The body goes out as
    one read when it fits (the server reads up to 520 bytes at a time)."""
    c = Client(port, timeout=timeout)
    try:
        check(c.line().startswith(b"220 "), "SMTP greets with 220")
        for r in recipients:
            c.ask(b"RCPT TO:<" + r + b">\r\n")
        check(c.ask(b"DATA\r\n").startswith(b"354 "), "DATA is answered 354")
        c.send(body + b"\r\n.\r\n")
        return c.line()
    finally:
        c.close()


class Pop3:
    def __init__(self, port, user, password, timeout=WAIT, rcvbuf=None, quickack=True):
        self.c = Client(port, timeout=timeout, rcvbuf=rcvbuf, quickack=quickack)
        check(self.c.line().startswith(b"+OK vorp"), "POP3 greets with +OK")
        check(self.c.ask(b"USER " + user + b"\r\n").startswith(b"+OK"), "USER is taken")
        reply = self.c.ask(b"PASS " + password + b"\r\n")
        check(reply == b"+OK use command STAT to check mail!\r\n", "log-on succeeds: %r" % reply)

    def listing(self):
        """{number: size} from LIST."""
        self.c.send(b"LIST\r\n")
        text = self.c.read_until(b"\r\n.\r\n")
        lines = text.split(b"\r\n")[1:-2]
        return {int(a): int(b) for a, b in (l.split() for l in lines)}

    def retr(self, n):
        self.c.send(b"RETR %d\r\n" % n)
        return self.retr_reply(n)

    def retr_reply(self, n):
        """The reply to a RETR already sent: its message."""
        head = self.c.line()
        check(head.startswith(b"+OK ") and head.endswith(b" octets\r\n"), "RETR %d: %r" % (n, head))
        size = int(head.split()[1])
        while len(self.c.buf) < size + 5:
            chunk = self.c.recv(1 << 20)
            check(chunk, "the server closed the connection during RETR")
            self.c.buf += chunk
        body, tail = self.c.buf[:size], self.c.buf[size:size + 5]
        self.c.buf = self.c.buf[size + 5:]
        check(tail == b"\r\n.\r\n", "RETR ends with CR LF . CR LF")
        return body

    def ask(self, data):
        return self.c.ask(data)

    def close(self):
        self.c.close()


def exhaust_descriptors(world, seconds, greet_timeout=1.0, most=1000):
    """Against a kelvrad started with few descriptors: SMTP clients connect one at a time
    until one is not greeted within greet_timeout (its connection waits in the listen
    queue: the server has no descriptor left to accept it). Then, for the given seconds
    at the limit, the CPU time kelvrad uses and the accept failure lines it traces; then
    five greeted clients leave and the time until the waiting one is greeted. Gives a
    dict of the figures; every client is closed on the way out."""
    clients = []
    waiting = None
    try:
        for _ in range(most):
            c = Client(world.smtp_port, timeout=greet_timeout)
            try:
                check(c.line().startswith(b"220 "), "SMTP greets with 220")
            except socket.timeout:
                waiting = c
                break
            clients.append(c)
        check(waiting is not None, "the descriptors ran out within %d connections" % most)
        lines0 = world.trace().count(b"-E accept failure!")
        cpu0 = world.cpu_seconds()
        time.sleep(seconds)
        cpu1 = world.cpu_seconds()
        lines1 = world.trace().count(b"-E accept failure!")
        # Leave at a random point of the listener's pause, not in step with it.
        time.sleep(random.uniform(0, 0.3))
        for c in clients[:5]:
            c.close()
        del clients[:5]
        freed = time.monotonic()
        waiting.sock.settimeout(WAIT)
        greeting = waiting.line()
        greeted_after = time.monotonic() - freed
        check(greeting.startswith(b"220 "), "the waiting client is greeted once descriptors are free")
        return {"sessions": len(clients) + 5, "cpu_share": (cpu1 - cpu0) / seconds,
                "lines_per_s": (lines1 - lines0) / seconds, "greeted_after": greeted_after,
                "pausing_lines": world.trace().count(b"no descriptors), pausing")}
    finally:
        for c in clients:
            c.close()
        if waiting is not None:
            waiting.close()


def probe(world, user, mailbox, tag):
    """The well-behaved client: delivers one message and fetches it back. Returns its body."""
    body = b"Subject: probe " + tag + b"\r\n\r\nstill served: " + tag
    reply = smtp_deliver(world.smtp_port, [user.encode()], body)
    check(reply == b"250 Mail accepted!\r\n", "the probe's message is accepted: %r" % reply)
    p = Pop3(world.pop3_port, user.encode(), world.passwords[user].encode())
    try:
        listing = p.listing()
        check(listing, "the probe's mailbox lists its message")
        check(p.retr(max(listing)) == body, "the probe fetches its message back whole")
    finally:
        p.close()
    return body
