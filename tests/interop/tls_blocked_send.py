# tests/interop/tls_blocked_send.py
#
# The nested wait of a blocked send, through TLS: a POP3S client asks for a message of
# several megabytes and does not read, so the server's TLS writes would block and its
# RETR waits inside Send; meanwhile another client over STARTTLS sends a message and a
# third over plain POP3 is served. Then the first client reads the whole message, which
# must arrive whole and end with its terminator line.
import socket
import ssl
import time

from interop_harness import check, main

SIZE = 6 * 1024 * 1024


def run(it):
    line = b"x" * 78 + b"\r\n"
    text = b"Subject: big\r\n\r\n" + line * (SIZE // len(line))
    it.deliver(text)
    stored_size = len(it.stored()[0])

    ctx = ssl.create_default_context(cafile=it.cert)
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(20)
    raw.connect(("127.0.0.1", it.pop3s))
    slow = ctx.wrap_socket(raw, server_hostname="localhost")
    buf = b""

    def line_of(sock):
        nonlocal buf
        while b"\r\n" not in buf:
            chunk = sock.recv(65536)
            check(chunk, "the connection stays open")
            buf += chunk
        i = buf.index(b"\r\n") + 2
        out, buf = buf[:i], buf[i:]
        return out

    check(line_of(slow).startswith(b"+OK vorp"), "POP3S greets after the handshake")
    for cmd in (b"USER ann\r\n", b"PASS pw-ann\r\n"):
        slow.sendall(cmd)
        check(line_of(slow).startswith(b"+OK"), "log-on over TLS: %r" % cmd)
    slow.sendall(b"RETR 1\r\n")
    time.sleep(0.5)                      # the server fills the socket and waits
    from kelvra_harness import server_send_queues
    check(max(server_send_queues(it.pop3s) or [0]) > 0, "the server's send waits for the reader")

    import smtplib
    import poplib
    s = smtplib.SMTP("127.0.0.1", it.smtp, timeout=20)
    s.starttls(context=ctx)
    check(s.sendmail("zed@far", ["ann"], b"Subject: meanwhile\r\n\r\nserved") == {}, "SMTP is served meanwhile")
    s.quit()
    p = poplib.POP3("127.0.0.1", it.pop3, timeout=20)
    p.user("ann")
    p.pass_("pw-ann")
    check(p.stat()[0] == 2, "POP3 is served meanwhile: %r" % (p.stat(),))
    p.quit()

    head = line_of(slow)
    check(head == b"+OK %d octets\r\n" % stored_size, "RETR answers with the size: %r" % head)
    while len(buf) < stored_size + 5:
        chunk = slow.recv(1 << 20)
        check(chunk, "the message arrives whole")
        buf += chunk
    check(buf[:stored_size] == it.stored()[0] and buf[stored_size:stored_size + 5] == b"\r\n.\r\n",
          "the message and its end line, byte for byte")
    buf = buf[stored_size + 5:]
    slow.sendall(b"QUIT\r\n")
    check(line_of(slow).startswith(b"+OK"), "QUIT over TLS")
    slow.close()


main(run, "interop-tls-wait", standard=True, tls=True)
