# tests/pkg/unit_confinement.py
#
# The confinement of kelvrad.service, checked without a running systemd:
#  1. `systemd-analyze verify` accepts the unit, and `systemd-analyze security
#     --offline=true` rates it at most 2.0;
#  2. kelvrad runs as the unit would run it (as root: as nobody with CAP_NET_BIND_SERVICE
#     as its one, ambient, capability, through setpriv; otherwise as the calling user)
#     under strace -f, with a mail root and a profile directory standing for
#     /var/lib/kelvra and /etc/kelvra, while every feature the directives could break
#     is used: two workers, STARTTLS and implicit TLS, a .map changed by kelvra-users
#     and noticed by the inotify watch, SIGHUP, the repair of a broken index, a delivery,
#     a fetch and a committed deletion, and SIGTERM;
#  3. every system call traced is one the unit's SystemCallFilter= lets through, every
#     socket is of a family RestrictAddressFamilies= allows, no mapping is writable and
#     executable at once and no mprotect adds PROT_EXEC (MemoryDenyWriteExecute=), no
#     namespace is made (RestrictNamespaces=), the personality is never changed
#     (LockPersonality=), every file written, made, renamed or removed lies under a
#     ReadWritePaths= stand-in or /tmp (ProtectSystem=strict, PrivateTmp=), and nothing
#     under /home, /root or /run/user is touched (ProtectHome=).
# A feature broken by a directive fails here as a system call, family or path outside
# what the unit allows, naming it. Under a running systemd the package test starts the
# real unit as well (tools/test-all).
#
#   unit_confinement.py KELVRAD KELVRA_USERS UNIT [--sanitized]
import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "robust"))
from kelvra_harness import check, free_port, Fault  # noqa: E402

WAIT = 15.0
MAX_EXPOSURE = 2.0


def need(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        print("skipped: not installed: " + " ".join(missing))
        sys.exit(77)


def unit_values(unit, key):
    """Every value of KEY= in the unit, in order (a line each)."""
    values = []
    with open(unit) as f:
        for line in f:
            line = line.strip()
            if line.startswith(key + "="):
                values.append(line[len(key) + 1:])
    return values


_groups = {}


def expand(name):
    """The system calls of a @group (nested groups expanded), or the call itself."""
    if not name.startswith("@"):
        return {name}
    if name not in _groups:
        out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True,
                             timeout=30, check=True).stdout
        calls = set()
        for line in out.splitlines()[1:]:
            word = line.split("#")[0].strip()
            if word and word != name:
                calls |= expand(word)
        _groups[name] = calls
    return _groups[name]


def allowed_calls(unit):
    """The allow list SystemCallFilter= builds: the first (allowing) line, then each
    later line removes (~) or adds its calls, in order, as systemd merges them."""
    allowed = set()
    for i, value in enumerate(unit_values(unit, "SystemCallFilter")):
        remove = value.startswith("~")
        calls = set()
        for word in value.lstrip("~").split():
            calls |= expand(word)
        check(i > 0 or not remove, "the first SystemCallFilter= line is an allow list")
        allowed = allowed - calls if remove else allowed | calls
    return allowed


def analyze(unit, kelvrad):
    # verify needs ExecStart's program to exist: a copy of the unit names the built one.
    copy = os.path.join(tempfile.mkdtemp(prefix="kelvra-unit-"), "kelvrad.service")
    with open(unit) as f, open(copy, "w") as out:
        out.write(re.sub(r"^ExecStart=\S+", "ExecStart=" + kelvrad, f.read(), flags=re.M))
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", copy], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and r.stderr.strip() == "", "systemd-analyze verify: %d %s" % (r.returncode, r.stderr))
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", copy], capture_output=True, text=True,
                       timeout=60)
    m = re.search(r"Overall exposure level for kelvrad\.service: ([0-9.]+) (\S+)", r.stdout)
    check(m is not None, "systemd-analyze security rates the unit:\n" + r.stdout + r.stderr)
    exposure = float(m.group(1))
    print("exposure %.1f %s (at most %.1f)" % (exposure, m.group(2), MAX_EXPOSURE))
    check(exposure <= MAX_EXPOSURE, "exposure %.1f over %.1f:\n%s" % (exposure, MAX_EXPOSURE, r.stdout))
    shutil.rmtree(os.path.dirname(copy), ignore_errors=True)


class Run:
    """kelvrad under strace, as the unit's user, in a directory of stand-ins."""

    def __init__(self, kelvrad, users_tool):
        self.dir = tempfile.mkdtemp(prefix="kelvra-confine-")
        os.chmod(self.dir, 0o755)
        self.mail = os.path.join(self.dir, "var-lib-kelvra", "mail")
        self.etc = os.path.join(self.dir, "etc-kelvra")
        os.makedirs(self.mail)
        os.makedirs(self.etc)
        self.profile = os.path.join(self.etc, "kelvra.ini")
        self.map = os.path.join(self.etc, "users.map")
        os.makedirs(os.path.join(self.dir, "log"))
        self.trace = os.path.join(self.dir, "log", "strace.log")
        # The programs are run from copies here, as the installed ones would be from
        # /usr/bin: the unit's user need not be able to reach the build tree (a checkout
        # in a directory of mode 0700, as mktemp -d makes, is closed to it).
        os.makedirs(os.path.join(self.dir, "bin"))
        self.kelvrad = shutil.copy2(kelvrad, os.path.join(self.dir, "bin", "kelvrad"))
        self.users_tool = shutil.copy2(users_tool, os.path.join(self.dir, "bin", "kelvra-users"))
        self.smtp, self.pop3, self.pop3s = free_port(), free_port(), free_port()
        cert, key = os.path.join(self.etc, "cert.pem"), os.path.join(self.etc, "key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], capture_output=True, timeout=60)
        check(r.returncode == 0, "openssl makes a certificate: %r" % r.stderr)
        self.cert = cert
        with open(self.profile, "w") as f:
            f.write("[Mail]\nPath=%s\nSmtpPort=%d\nPop3Port=%d\nPop3sPort=%d\nListenAddress=127.0.0.1\n"
                    "Protocol=standard\nTlsCertificate=%s\nTlsKey=%s\nWorkers=2\n"
                    % (self.mail, self.smtp, self.pop3, self.pop3s, cert, key))
        # As root, everything the unit's user writes belongs to it, as the package sets up.
        self.as_user = []
        if os.geteuid() == 0:
            self.as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
            subprocess.run(["chown", "-R", "nobody:nogroup", os.path.join(self.dir, "var-lib-kelvra"), self.etc,
                            os.path.join(self.dir, "log")],
                           check=True, timeout=30)
        self.add_user("ann", "pw-ann")
        caps = ["--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"] if self.as_user else []
        self.out = open(os.path.join(self.dir, "kelvrad.out"), "wb")
        self.err = open(os.path.join(self.dir, "kelvrad.err"), "wb")
        self.proc = subprocess.Popen(self.as_user + caps + ["strace", "-f", "-qq", "-s", "256", "-o", self.trace,
                                                            self.kelvrad, "--profile", self.profile, self.map],
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
        self.wait_port(self.smtp)
        self.wait_port(self.pop3s)

    def add_user(self, user, password):
        r = subprocess.run(self.as_user + [self.users_tool, "--profile", self.profile, self.map, "add", user, user],
                           input=(password + "\n").encode(), capture_output=True, timeout=60)
        check(r.returncode == 0, "kelvra-users add %s: %r" % (user, r.stderr))

    def wait_port(self, port):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                check(self.proc.poll() is None, "kelvrad ended early: %s" % self.output())
                check(time.monotonic() < deadline, "port %d answers" % port)
                time.sleep(0.05)

    def output(self):
        self.out.flush()
        with open(os.path.join(self.dir, "kelvrad.out"), "rb") as f:
            out = f.read().decode(errors="replace")
        with open(os.path.join(self.dir, "kelvrad.err"), "rb") as f:
            return out + f.read().decode(errors="replace")

    def kelvrad_pids(self):
        """The supervisor (strace's child) and its workers, as the trace lines name them."""
        workers = [int(p) for p in re.findall(r"Worker \d of 2 started, pid (\d+)", self.output())]
        with open("/proc/%d/stat" % workers[0]) as f:
            supervisor = int(f.read().rsplit(")", 1)[1].split()[1])
        return supervisor, workers

    def tls(self):
        context = ssl.create_default_context(cafile=self.cert)
        return context

    def deliver(self, text):
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=WAIT) as s:
            s.ehlo("pc7")
            s.starttls(context=self.tls())
            s.ehlo("pc7")
            s.sendmail("bob@example.org", ["ann"], text)

    def logon(self, user, password):
        p = poplib.POP3_SSL("127.0.0.1", self.pop3s, timeout=WAIT, context=self.tls())
        p.user(user)
        p.pass_(password)
        return p

    def until(self, what, test):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                if test():
                    return
            except (OSError, poplib.error_proto, smtplib.SMTPException):
                pass
            check(time.monotonic() < deadline, what)
            time.sleep(0.1)

    def exercise(self):
        self.deliver("Subject: one\r\n\r\nfirst\r\n")
        p = self.logon("ann", "pw-ann")
        check(p.stat()[0] == 1, "one message listed")
        check(b"first" in b"\n".join(p.retr(1)[1]), "RETR gives the message")
        p.dele(1)
        p.quit()
        # A user added while it runs is served without a signal (the inotify watch).
        self.add_user("cy", "pw-cy")

        def cy_logs_on():
            self.logon("cy", "pw-cy").quit()
            return True
        self.until("cy logs on without a signal", cy_logs_on)
        supervisor, workers = self.kelvrad_pids()
        os.kill(supervisor, signal.SIGHUP)
        # A broken index is repaired by the next delivery.
        index = os.path.join(self.mail, "ann", "ann.mbx")
        with open(index, "r+b") as f:
            f.truncate(3)
        self.deliver("Subject: two\r\n\r\nsecond\r\n")
        self.until("the repair is traced", lambda: "unreadable" in self.output())
        p = self.logon("ann", "pw-ann")
        check(p.stat()[0] >= 1, "the repaired mailbox lists the new message")
        p.quit()
        os.kill(supervisor, signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Fault("kelvrad did not stop on SIGTERM")
        check(rc == 0, "kelvrad (under strace) ends with 0, got %d: %s" % (rc, self.output()))
        check(self.output().count("Startup OK") == 2, "two workers started:\n" + self.output())


SYSCALL = re.compile(r"^(\d+) +(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)")
PATH_CALLS = {
    "openat": 1, "open": 0, "creat": 0, "mkdir": 0, "mkdirat": 1, "rename": 0, "renameat": 1, "renameat2": 1,
    "unlink": 0, "unlinkat": 1, "link": 0, "linkat": 1, "symlink": 1, "symlinkat": 2, "rmdir": 0,
    "truncate": 0, "chmod": 0, "fchmodat": 1, "utimensat": 1,
}
WRITES = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC")


def audit(run, unit):
    allowed = allowed_calls(unit)
    families = set(" ".join(unit_values(unit, "RestrictAddressFamilies")).split())
    # /proc stays writable under ProtectSystem=strict (a thread's name goes to its comm
    # file); ProtectKernelTunables= takes /proc/sys, which is not on the list.
    writable = [os.path.join(run.dir, "var-lib-kelvra"), run.etc, "/tmp", "/dev/null", "/proc/self/task"]
    faults = []
    calls = set()
    with open(run.trace, errors="replace") as f:
        lines = f.readlines()
    for line in lines:
        m = SYSCALL.match(line)
        if not m:
            continue
        call = m.group(2)
        calls.add(call)
        if call not in allowed and "resumed>" not in line:
            faults.append("system call %s is outside SystemCallFilter=: %s" % (call, line.strip()))
        if call == "socket":
            fam = re.search(r"socket\((AF_[A-Z0-9]+)", line)
            if fam and fam.group(1) not in families:
                faults.append("socket family %s is outside RestrictAddressFamilies=: %s" % (fam.group(1), line.strip()))
        if call in ("mmap", "mprotect", "pkey_mprotect"):
            if "PROT_EXEC" in line and ("PROT_WRITE" in line or call != "mmap"):
                faults.append("MemoryDenyWriteExecute= refuses: " + line.strip())
        if call in ("clone", "clone3", "unshare", "setns") and "CLONE_NEW" in line:
            faults.append("RestrictNamespaces= refuses: " + line.strip())
        if call == "personality" and "0xffffffff" not in line:
            faults.append("LockPersonality= refuses: " + line.strip())
        if call in PATH_CALLS and "resumed>" not in line:
            paths = re.findall(r'"((?:[^"\\]|\\.)*)"', line)
            for path in paths:
                if re.match(r"^/(home|root|run/user)(/|$)", path):
                    faults.append("ProtectHome= hides: " + line.strip())
            if call in ("open", "openat") and not any(w in line for w in WRITES):
                continue
            for path in paths:
                if path.startswith("/") and not any(path == w or path.startswith(w + "/") for w in writable):
                    faults.append("ProtectSystem=strict makes this read-only: " + line.strip())
    print("%d distinct system calls traced, %d lines" % (len(calls), len(lines)))
    check(not faults, "\n".join(faults[:40]))


def main():
    if "--sanitized" in sys.argv[4:]:
        print("skipped: a sanitizer build's runtime makes system calls of its own; the unit runs the plain build")
        sys.exit(77)
    if len(sys.argv) != 4:
        raise SystemExit("usage: unit_confinement.py KELVRAD KELVRA_USERS UNIT [--sanitized]")
    need("systemd-analyze", "strace", "openssl", "setpriv")
    kelvrad, users_tool, unit = sys.argv[1:]
    analyze(unit, kelvrad)
    run = Run(kelvrad, users_tool)
    try:
        run.exercise()
        audit(run, unit)
    except Fault:
        print(run.output())
        raise
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait()
    shutil.rmtree(run.dir, ignore_errors=True)
    print("confinement holds for TLS, workers, the .map watch, SIGHUP and index repair")


if __name__ == "__main__":
    try:
        main()
    except Fault as e:
        print("FAIL: %s" % e)
        sys.exit(1)
