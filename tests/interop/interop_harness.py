# tests/interop/interop_harness.py
#
# What the interop scripts share: one kelvrad (through the robustness tests' World) on
# free loopback ports, in the strict or the standard mode, with a self-signed
# certificate and the implicit-TLS ports when asked, one user "ann", and runners for
# real mail clients from Debian with a time limit on every run. Every client is
# pointed at 127.0.0.1 only. A script ends with 77 (skipped) when a client it needs is
# not installed; tools/install-deps installs them all.
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "robust"))
from kelvra_harness import World, check, free_port, Fault, WAIT  # noqa: E402

CLIENT_TIMEOUT = 40      # seconds for any one client run
USER, MAILBOX, PASSWORD = "ann", "annbox", "pw-ann"


def need(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        print("skipped: not installed: " + " ".join(missing))
        sys.exit(77)


class Interop:
    def __init__(self, name, standard, tls=False, extra=None):
        if len(sys.argv) < 3:
            raise SystemExit("usage: %s KELVRAD KELVRA_USERS" % sys.argv[0])
        self.world = World(sys.argv[1], sys.argv[2], name)
        self.dir = self.world.dir
        self.smtp, self.pop3 = self.world.smtp_port, self.world.pop3_port
        self.smtps = self.pop3s = None
        keys = {"Protocol": "standard" if standard else "strict"}
        if tls:
            self.cert = os.path.join(self.dir, "cert.pem")
            self.key = os.path.join(self.dir, "key.pem")
            r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.key,
                                "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
                                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                               capture_output=True, timeout=CLIENT_TIMEOUT)
            check(r.returncode == 0, "openssl makes a certificate: %r" % r.stderr)
            self.smtps, self.pop3s = free_port(), free_port()
            keys.update(TlsCertificate=self.cert, TlsKey=self.key,
                        SmtpsPort=str(self.smtps), Pop3sPort=str(self.pop3s))
        keys.update(extra or {})
        with open(self.world.profile, "a") as f:
            for k, v in keys.items():
                f.write("%s=%s\n" % (k, v))
        self.world.add_user(USER, MAILBOX, PASSWORD)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        self.env = dict(os.environ, HOME=self.home, LC_ALL="C")
        self.world.start()
        for port in (self.smtps, self.pop3s):
            if port:
                self.wait_port(port)

    def wait_port(self, port):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                check(time.monotonic() < deadline, "port %d answers" % port)
                time.sleep(0.05)

    def run(self, args, stdin=b"", ok=True, what=None):
        r = subprocess.run(args, input=stdin, capture_output=True, timeout=CLIENT_TIMEOUT,
                           env=self.env, cwd=self.dir)
        if ok:
            check(r.returncode == 0, "%s exits 0 (got %d)\nstdout: %s\nstderr: %s"
                  % (what or args[0], r.returncode, r.stdout.decode(errors="replace")[-2000:],
                     r.stderr.decode(errors="replace")[-2000:]))
        return r

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def stored(self):
        """The texts of the messages in ann's mailbox, in index order."""
        _, records = self.world.index(MAILBOX)
        out = []
        for r in records:
            with open(r.filename, "rb") as f:
                out.append(f.read())
        return out

    def deliver(self, body):
        """One message for ann, a command at a time (as both modes take it)."""
        from kelvra_harness import Client
        c = Client(self.smtp)
        try:
            check(c.line().startswith(b"220 "), "SMTP greets with 220")
            for cmd in (b"MAIL FROM:<fixture@far>\r\n", b"RCPT TO:<ann>\r\n", b"DATA\r\n"):
                c.ask(cmd)
            c.send(body + b"\r\n.\r\n")
            reply = c.line()
        finally:
            c.close()
        check(reply.startswith(b"250 "), "the fixture message is accepted: %r" % reply)

    def trace(self):
        return self.world.trace().decode(errors="replace")


def main(fn, name, standard, tls=False, extra=None):
    it = None
    try:
        it = Interop(name, standard, tls, extra)
        fn(it)
        it.world.stop()
        print("1 passed, 0 failed")
    except Fault as e:
        print("FAULT: %s" % e)
        if it is not None:
            sys.stderr.write(it.trace()[-3000:])
        sys.exit(1)
    finally:
        if it is not None:
            it.world.cleanup()
