# tests/interop/tls_handshake_timeout.py
#
# TLS handshakes have a time limit of their own (TlsHandshakeTimeout, 2 s here): peers
# that open TLS and stall at each point of the handshake are closed at it with one
# trace line each, while a client whose handshake ended is served past it and a plain
# client is served throughout. The stalls: nothing sent on the POP3S port; part of a
# ClientHello on the SMTPS port; a whole ClientHello and then nothing (the server has
# sent its answer); SMTP STARTTLS and then nothing.
import socket
import ssl
import time

from interop_harness import check, main
from kelvra_harness import Client, Fault

TIMED_OUT = "-E TLS handshake not finished in 2 s, connection closed"


def client_hello():
    """The bytes a real TLS client sends first, and the object that made them."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def closed_within(sock, seconds):
    """True when the server closes the connection within the given time (what it sends
    before, a TLS alert or its answer to a ClientHello, is read and dropped)."""
    sock.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def stall_silent(it):
    s = socket.create_connection(("127.0.0.1", it.pop3s), timeout=10)
    return s


def stall_part_of_hello(it):
    s = socket.create_connection(("127.0.0.1", it.smtps), timeout=10)
    s.sendall(client_hello()[:60])
    return s


def stall_after_hello(it):
    s = socket.create_connection(("127.0.0.1", it.pop3s), timeout=10)
    s.sendall(client_hello())
    return s


def stall_after_starttls(it):
    c = Client(it.smtp)
    check(c.line().startswith(b"220 "), "SMTP greets")
    c.send(b"EHLO pc7\r\n")
    c.read_until(b"250 HELP\r\n")
    check(c.ask(b"STARTTLS\r\n").startswith(b"220 "), "STARTTLS is taken")
    return c.sock


def run(it):
    stalls = [fn(it) for fn in (stall_silent, stall_part_of_hello, stall_after_hello, stall_after_starttls)]
    ctx = ssl.create_default_context(cafile=it.cert)
    try:
        done = ctx.wrap_socket(socket.create_connection(("127.0.0.1", it.pop3s), timeout=10),
                               server_hostname="localhost")
        greeting = done.recv(200)
    except (OSError, ssl.SSLError) as e:
        raise Fault("a handshake in time is refused: %r" % e)
    check(greeting.startswith(b"+OK vorp"), "POP3S greets after a handshake in time: %r" % greeting)
    for i, s in enumerate(stalls):
        check(closed_within(s, 8), "stalled handshake %d is closed at its time-out" % i)
        s.close()
    plain = Client(it.pop3)
    check(plain.line().startswith(b"+OK vorp"), "plain POP3 is served meanwhile")
    plain.close()
    time.sleep(2.5)                       # past the time-out of the handshake that ended
    done.sendall(b"USER ann\r\n")
    check(done.recv(200) == b"+OK ann please send PASS command.\r\n", "the TLS session goes on past it")
    done.close()
    lines = it.trace().count(TIMED_OUT)
    check(lines == len(stalls), "one trace line per stalled handshake (%d for %d)" % (lines, len(stalls)))


main(run, "interop-tls-timeout", standard=True, tls=True, extra={"TlsHandshakeTimeout": "2"})
