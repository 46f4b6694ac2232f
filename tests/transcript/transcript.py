# tests/transcript/transcript.py
#
# The transcript test: every dialogue of dialogues.py is run against a real kelvrad (one
# daemon per group of dialogues: each protocol mode with TLS and a small size limit, and
# without either) and what the server sent after each step, byte for byte, is compared with
# the golden file of that dialogue under golden/. The trace lines kelvrad printed during
# the dialogue are compared too. Only what must vary between runs is normalised: the
# time stamp of each trace line, the host name, ports and the ids of UIDL.
#
#   transcript.py KELVRAD KELVRA_USERS                 run and compare (ctest)
#   transcript.py KELVRAD KELVRA_USERS --record DIR    write what this build sends to DIR
#   ... [--only NAME[,NAME...]]                        just these dialogues ("group/name")
#   ... --record DIR --regressed                       write NAME.regressed.txt files instead
#
# A golden file is literal bytes: for each step a line "> " + what was sent + " [n]",
# then the n bytes the server sent after it, then one LF; at the end "= trace [n]" and
# the n bytes of the dialogue's trace lines. The byte counts let a reply hold anything,
# a lone "." line or a line that looks like a step, without being misread.
import os
import re
import socket
import ssl
import subprocess
import sys
import time

sys.dont_write_bytecode = True       # nothing of a test run lands in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "robust"))
from kelvra_harness import World, Fault, check, free_port, WAIT  # noqa: E402
import dialogues  # noqa: E402
from dialogues import Connect, StartTls  # noqa: E402

QUIET = 0.25          # seconds without a byte after which a step that expects nothing is over
SETTLE = 0.12         # seconds the trace must stay unchanged before a dialogue's lines are taken


# ---- one connection ------------------------------------------------------------------

class Conn:
    def __init__(self, port, source=None, tls=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(WAIT)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        self.closed = False
        if tls:
            self.start_tls()

    def start_tls(self):
        check(self.buf == b"", "no bytes wait unread when TLS begins")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
        self.sock.settimeout(WAIT)

    def send(self, data):
        self.sock.sendall(data)

    def _more(self, timeout):
        """Reads what comes within timeout; False on a quiet timeout or the peer's close."""
        if self.closed:
            return False
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return False
        except (ConnectionResetError, ssl.SSLError):
            chunk = b""
        finally:
            if not self.closed:
                self.sock.settimeout(WAIT)
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def line(self, what):
        while b"\r\n" not in self.buf:
            if not self._more(WAIT):
                raise Fault("%s: no whole reply line (got %r%s)"
                            % (what, self.buf, ", then the connection closed" if self.closed else ""))
        i = self.buf.index(b"\r\n") + 2
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def smtp_reply(self, what):
        """One SMTP reply: lines up to the one whose code is followed by a blank."""
        out = b""
        while True:
            line = self.line(what)
            out += line
            if len(line) < 6 or line[3:4] != b"-":
                return out

    def pop3_reply(self, what, listing):
        """One POP3 reply; a listing's +OK line is followed by lines up to "."."""
        out = self.line(what)
        if listing and out.startswith(b"+OK"):
            out += self.dot_lines(what)
        return out

    def dot_lines(self, what):
        out = b""
        while True:
            line = self.line(what)
            out += line
            if line == b".\r\n":
                return out

    def quiet(self, seconds=QUIET):
        """Whatever arrives until nothing has come for the given time (or the close)."""
        while self._more(seconds):
            pass
        out, self.buf = self.buf, b""
        return out

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---- running a dialogue --------------------------------------------------------------

def read_shapes(conn, service, shapes, what):
    """The replies a step expects, in order. "1" one reply, "L" a POP3 listing (or its one
    -ERR line), "D" lines up to a "." line, "0" none: the step waits for quiet and keeps
    whatever came, "C" the close."""
    out = b""
    for shape in shapes:
        if shape == "0":
            out += conn.quiet()
        elif shape == "C":
            out += conn.quiet(WAIT)
            if not conn.closed:
                raise Fault("%s: the server was to close the connection" % what)
        elif shape == "D":
            out += conn.dot_lines(what)
        elif service.startswith("smtp"):
            out += conn.smtp_reply(what)
        else:
            out += conn.pop3_reply(what, shape == "L")
    return out


def label(action):
    if isinstance(action, Connect):
        return "connect %s%s" % (action.service, " from " + action.source if action.source else "")
    if isinstance(action, StartTls):
        return "tls handshake"
    text = repr(action)[1:]          # b'...' without the b
    if len(text) > 200:
        text = text[:160] + "...(%d bytes)" % len(action)
    return text


def run_dialogue(world, ports, d):
    """[(label, bytes)] of every step and of each connection's end, and the trace."""
    steps = []
    conn = None
    service = None
    mark = len(world.trace())
    try:
        for action, shapes in d.steps:
            what = "%s step %d (%s)" % (d.key, len(steps) + 1, label(action))
            if isinstance(action, Connect):
                if conn is not None:
                    steps.append(end_of(conn))
                    conn.close()
                service = action.service
                conn = Conn(ports[service], action.source, tls=service.endswith("s"))
            elif isinstance(action, StartTls):
                conn.start_tls()
            else:
                conn.send(action)
            steps.append((label(action), read_shapes(conn, service, shapes, what)))
        steps.append(end_of(conn))
    finally:
        if conn is not None:
            conn.close()
    return steps, settled_trace(world, mark)


def end_of(conn):
    """What came after a connection's last step, and "<closed>" when the server closed it."""
    data = conn.quiet()
    return ("end of connection", data + (b"<closed>" if conn.closed else b""))


def settled_trace(world, mark):
    """The trace lines printed since mark, once the trace has stopped growing."""
    last = world.trace()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        time.sleep(SETTLE)
        now = world.trace()
        if now == last:
            break
        last = now
    return last[mark:]


# ---- normalising ---------------------------------------------------------------------

def normalise(steps, trace, ports):
    host = re.escape(socket.gethostname()[:29].encode())
    ids = {}

    def fix(data):
        # The host name stands in the greeting lines of HELO and EHLO and in QUIT's reply.
        data = re.sub(rb"(?m)^(250[ -]|221 )" + host + rb" ", rb"\1<HOST> ", data)
        for name, port in ports.items():
            data = re.sub(rb"(?<![0-9])%d(?![0-9])" % port, b"<PORT:" + name.encode() + b">", data)

        def uid(m):
            return ids.setdefault(m.group(0), b"<ID%d>" % (len(ids) + 1))
        return re.sub(rb"\bk[0-9]+\.[0-9]+\b", uid, data)

    steps = [(lbl, fix(data)) for lbl, data in steps]
    # Each trace line begins with its local time, "dd/HH:MM:SS,".
    trace = re.sub(rb"(?m)^[0-9]{2}/[0-9]{2}:[0-9]{2}:[0-9]{2},", b"", trace)
    return steps, fix(trace)


# ---- golden files --------------------------------------------------------------------

def encode(d, steps, trace, origin):
    out = b"# %s: %s\n# %s\n" % (d.key.encode(), d.title.encode(), origin.encode())
    for lbl, data in steps:
        out += b"> %s [%d]\n%s\n" % (lbl.encode(), len(data), data)
    out += b"= trace [%d]\n%s\n" % (len(trace), trace)
    return out


def decode(blob):
    """([(label, bytes)], trace) of a golden file."""
    pos = 0
    steps = []
    trace = None
    while pos < len(blob):
        end = blob.index(b"\n", pos)
        head = blob[pos:end]
        pos = end + 1
        if head.startswith(b"#"):
            continue
        m = re.match(rb"^(>|=) (.*) \[([0-9]+)\]$", head)
        check(m is not None, "a golden file's line %r is a step, the trace or a comment" % head)
        n = int(m.group(3))
        data = blob[pos:pos + n]
        check(blob[pos + n:pos + n + 1] == b"\n", "a golden step's bytes end with one LF")
        pos += n + 1
        if m.group(1) == b">":
            steps.append((m.group(2).decode(), data))
        else:
            trace = data
    return steps, trace


def golden_path(base, d):
    return os.path.join(base, d.group, d.name + ".txt")


def compare(d, steps, trace, golden):
    """The first difference as a text, or None."""
    want_steps, want_trace = golden
    for i in range(max(len(steps), len(want_steps))):
        got = steps[i] if i < len(steps) else ("(no step)", b"")
        want = want_steps[i] if i < len(want_steps) else ("(no step)", b"")
        if got != want:
            return ("%s: step %d differs\n  sent     %s (golden: %s)\n  expected %r\n  got      %r"
                    % (d.key, i + 1, got[0], want[0], want[1], got[1]))
    if trace != want_trace:
        return "%s: trace differs\n  expected %r\n  got      %r" % (d.key, want_trace, trace)
    return None


def check_golden(golden_dir, d, steps, trace, notes):
    """The fault of a dialogue against its golden file, or None. A dialogue marked with a
    regression must send what its .regressed file holds (so that nothing else moves
    meanwhile); once it sends its golden bytes again, the mark must go."""
    path = golden_path(golden_dir, d)
    if not os.path.exists(path):
        return "%s: no golden file %s" % (d.key, path)
    with open(path, "rb") as f:
        diff = compare(d, steps, trace, decode(f.read()))
    if not d.regression:
        return diff
    if diff is None:
        return "%s: sends its golden bytes again: remove its regression mark and %s" % (d.key, regressed_path(path))
    with open(regressed_path(path), "rb") as f:
        now = compare(d, steps, trace, decode(f.read()))
    if now:
        return "%s: differs from its golden file and from the regression recorded for it\n%s" % (d.key, now)
    notes.append("%s: %s\n%s" % (d.key, d.regression, diff))
    return None


def regressed_path(path):
    return path[:-len(".txt")] + ".regressed.txt"


# ---- the daemons ---------------------------------------------------------------------

def make_world(kelvrad, users_tool, group):
    world = World(kelvrad, users_tool, "transcript-" + group)
    ports = {"smtp": world.smtp_port, "pop3": world.pop3_port}
    for key, value in dialogues.GROUPS[group].items():
        world.set_mail_key(key, value)
    if group in dialogues.TLS_GROUPS:
        cert, key = os.path.join(world.dir, "cert.pem"), os.path.join(world.dir, "key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=localhost"], capture_output=True, timeout=60)
        check(r.returncode == 0, "openssl makes a certificate: %r" % r.stderr)
        ports["smtps"], ports["pop3s"] = free_port(), free_port()
        world.set_mail_key("TlsCertificate", cert)
        world.set_mail_key("TlsKey", key)
        world.set_mail_key("SmtpsPort", ports["smtps"])
        world.set_mail_key("Pop3sPort", ports["pop3s"])
    for user in dialogues.USERS:
        world.add_user(user, user + "box", "pw-" + user)
    world.start()
    for name in ("smtps", "pop3s"):
        if name in ports:
            deadline = time.monotonic() + WAIT
            while True:
                try:
                    socket.create_connection(("127.0.0.1", ports[name]), timeout=1).close()
                    break
                except OSError:
                    check(time.monotonic() < deadline, "the %s port answers" % name)
                    time.sleep(0.05)
    # The listeners' own start lines are not any dialogue's.
    settled_trace(world, 0)
    return world, ports


def fill(world, ports, d):
    """Delivers a dialogue's fixture messages, one connection each, MAIL FROM first so
    that both modes take them."""
    for user, texts in d.fill:
        for text in texts:
            c = Conn(ports["smtp"])
            try:
                c.line("fixture greeting")
                for cmd in (b"MAIL FROM:<fixture@far>\r\n", b"RCPT TO:<" + user.encode() + b">\r\n",
                            b"DATA\r\n"):
                    c.send(cmd)
                    c.smtp_reply("fixture " + cmd.decode().strip())
                c.send(text + b"\r\n.\r\n")
                reply = c.smtp_reply("fixture text")
                check(reply == b"250 Mail accepted!\r\n", "%s: a fixture message is accepted: %r" % (d.key, reply))
            finally:
                c.close()


def main():
    args = sys.argv[1:]
    record = only = None
    if "--record" in args:
        i = args.index("--record")
        record = args[i + 1]
        del args[i:i + 2]
    regressed = "--regressed" in args
    if regressed:
        args.remove("--regressed")
    if "--only" in args:
        i = args.index("--only")
        only = set(args[i + 1].split(","))
        del args[i:i + 2]
    if len(args) != 2:
        raise SystemExit("usage: transcript.py KELVRAD KELVRA_USERS [--record DIR] [--only GROUP/NAME,...]")
    kelvrad, users_tool = args
    golden_dir = os.path.join(HERE, "golden")
    faults = []
    notes = []
    ran = 0
    for group in dialogues.GROUPS:
        chosen = [d for d in dialogues.DIALOGUES if d.group == group and (not only or d.key in only)]
        if not chosen:
            continue
        world, ports = make_world(kelvrad, users_tool, group)
        try:
            for d in chosen:
                fill(world, ports, d)
                settled_trace(world, 0)
                steps, trace = normalise(*run_dialogue(world, ports, d), ports)
                ran += 1
                if record:
                    path = golden_path(record, d)
                    if regressed:
                        path = regressed_path(path)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(encode(d, steps, trace, "what commit 618f9d2 sends instead, with its regression"
                                       if regressed else d.origin()))
                    continue
                diff = check_golden(golden_dir, d, steps, trace, notes)
                if diff:
                    faults.append(diff)
            check(world.alive(), "kelvrad (%s) still runs after its dialogues" % group)
            world.stop()
        finally:
            world.cleanup()
    for text in notes:
        print("KNOWN REGRESSION: " + text)
    for text in faults:
        print("FAULT: " + text)
    print("%d dialogues, %d differ" % (ran, len(faults)))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    try:
        main()
    except Fault as e:
        print("FAULT: %s" % e)
        sys.exit(1)
