#!/usr/bin/python3
# tests/robust/session_faults.py KELVRAD KELVRA_USERS
#
# Session faults a hostile or a careless client could use, against the real kelvrad on
# loopback, with what is stored read back from the mailbox and over POP3:
#   smuggling   a text with "\n.\r\n", "\n.\n" or "\r\n.\n" inside, followed by the
#               commands and text of a forged second message, all in one send: one
#               message stored, the forged part as its text, nothing after it run as
#               commands; the standard mode stores the odd end line as a CR LF line,
#               dot-stuffed, the strict mode the text as sent
#   lf file     a file with LF line ends sent as a text (by curl -T without --crlf when
#               curl is installed): stored whole with CR LF line ends and its "." lines
#               stuffed, fetched whole over POP3
#   recipients  one address named 1,000 times stores one copy; three addresses of one
#               mailbox (two of one user) keep a copy each; the 101st distinct address is answered "452 too
#               many recipients" (strict and standard)
#   tls         USER before STLS is forgotten (PASS inside TLS fails, USER again
#               logs on); MAIL before STARTTLS is forgotten (RCPT inside TLS is 503)
# Prints what it found; exits non-zero with the fault on the first failure.
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import Client, Fault, World, check, read_file  # noqa: E402
from stalled_clients import LOGON_ERROR, LOGON_OK, Reader, Tls, start  # noqa: E402

ACCEPTED = b"250 Mail accepted!\r\n"
TOO_MANY = b"452 too many recipients\r\n"
NEED_MAIL = b"503 Need MAIL before RCPT\r\n"

FORGED = b"MAIL FROM:<ceo@bank>\r\nRCPT TO:<ann>\r\nDATA\r\nSubject: forged\r\n\r\nforged text"

# (the line end and end-like line inside the text, how the standard mode stores it; the
# strict mode stores every text as sent)
SMUGGLING = [
    (b"\n.\r\n", b"\r\n..\r\n"),
    (b"\n.\n", b"\r\n..\r\n"),
    (b"\r\n.\n", b"\r\n..\r\n"),
]


def records(world):
    return world.index("ann")[1]


def smtp_session(world):
    c = Client(world.smtp_port)
    check(c.line().startswith(b"220 "), "SMTP greets with 220")
    return c


def ehlo(c):
    c.send(b"EHLO client.test\r\n")
    while True:
        line = c.line()
        check(line.startswith(b"250"), "EHLO is answered 250: %r" % line)
        if line.startswith(b"250 "):
            return


def scenario_smuggling(world, mode):
    for inside, standard_form in SMUGGLING:
        stored_as = standard_form if mode == "standard" else inside
        before = len(records(world))
        c = smtp_session(world)
        for cmd in (b"MAIL FROM:<zed@far>\r\n", b"RCPT TO:<ann>\r\n"):
            check(c.ask(cmd).startswith(b"250 "), "%r is answered 250" % cmd)
        check(c.ask(b"DATA\r\n").startswith(b"354 "), "DATA is answered 354")
        c.send(b"Subject: real\r\n\r\nfirst part" + inside + FORGED + b"\r\n.\r\n")
        reply = c.line()
        check(reply == ACCEPTED, "%s: %r inside a text: the text is accepted once, got %r"
              % (mode, inside, reply))
        quit_reply = c.ask(b"QUIT\r\n")
        check(quit_reply.startswith(b"221 "), "%s: %r inside a text: nothing after it ran as a"
              " command (the reply after the text's is %r)" % (mode, inside, quit_reply))
        c.close()
        after = records(world)
        check(len(after) == before + 1, "%s: %r inside a text: %d messages stored, want one"
              % (mode, inside, len(after) - before))
        got = read_file(after[-1].filename)
        want = b"Subject: real\r\n\r\nfirst part" + stored_as + FORGED
        check(got == want, "%s: %r inside a text is stored as %r: %r" % (mode, inside, stored_as, got[:80]))
    print("smuggling (%s): %d end-like lines inside a text each stored one message with the forged"
          " commands as its text" % (mode, len(SMUGGLING)))


def lf_file():
    """About 2.8 MB of LF-ended lines, with lines that begin with "." and a line that is
    only "." among them."""
    lines = []
    for i in range(40000):
        if i % 1000 == 7:
            lines.append(b".leading dot line %d" % i)
        elif i % 5000 == 11:
            lines.append(b".")
        else:
            lines.append(b"line %06d of a file written with LF line ends only, as editors do" % i)
    return b"Subject: lf file\n\n" + b"\n".join(lines) + b"\n"


def unstuff(text):
    """What a POP3 reader makes of a message: CR LF lines, a leading "." removed."""
    return b"\r\n".join(l[1:] if l.startswith(b".") else l for l in text.split(b"\r\n"))


def scenario_lf_file(world):
    data = lf_file()
    path = os.path.join(world.dir, "lf.txt")
    with open(path, "wb") as f:
        f.write(data)
    before = len(records(world))
    curl = shutil.which("curl")
    if curl:
        r = subprocess.run([curl, "-sS", "--max-time", "60", "--noproxy", "*",
                            "smtp://127.0.0.1:%d" % world.smtp_port, "--mail-from", "zed@far",
                            "--mail-rcpt", "ann", "-T", path], capture_output=True, timeout=90)
        check(r.returncode == 0, "curl -T exits 0: %r" % r.stderr)
        how = "curl -T"
    else:
        c = smtp_session(world)
        for cmd in (b"MAIL FROM:<zed@far>\r\n", b"RCPT TO:<ann>\r\n", b"DATA\r\n"):
            c.ask(cmd)
        c.send(data + b"\r\n.\r\n")          # as curl ends a text whose last line has no CR
        check(c.line() == ACCEPTED, "the LF file is accepted")
        c.close()
        how = "a raw socket"
    after = records(world)
    check(len(after) == before + 1, "the LF file is stored as one message (%d)" % (len(after) - before))
    got = read_file(after[-1].filename)
    # Every LF a CR LF, and every line that then begins with "." stuffed once more; the
    # CR LF . CR LF that ends the text follows the file's own last line end.
    lines = data.split(b"\n")
    want = b"\r\n".join(b"." + l if l.startswith(b".") else l for l in lines)
    check(len(got) == len(want), "the LF file is stored whole: %d bytes, want %d" % (len(got), len(want)))
    check(got == want, "the LF file is stored with CR LF line ends and its dot lines stuffed")
    p = Reader(world, world.pop3_port, b"ann")
    fetched = p.retr(len(after))
    p.close()
    check(fetched == got, "the LF file is fetched whole over POP3")
    check(unstuff(fetched) == data.replace(b"\n", b"\r\n"),
          "a POP3 reader gets back the file with CR LF line ends")
    print("lf file: %d bytes with LF line ends sent by %s, stored and fetched whole (%d bytes)"
          % (len(data), how, len(got)))


RECIPIENTS = [
    # (recipients named in one transaction, messages stored, the reply to the last RCPT)
    ([b"ann"] * 1000, 1, b"250 <ann>..Recipient Okay\r\n"),
    ([b"ann", b"ann@kelvra.test", b"ann", b"dora", b"ann@kelvra.test"], 3,
     b"250 <ann@kelvra.test>..Recipient Okay\r\n"),
    ([b"ann@h%d.test" % i for i in range(101)], 100, TOO_MANY),
]


def scenario_recipients(world, mode):
    for names, copies, last_reply in RECIPIENTS:
        before = len(records(world))
        c = smtp_session(world)
        c.ask(b"MAIL FROM:<zed@far>\r\n")
        replies = [c.ask(b"RCPT TO:<" + n + b">\r\n") for n in names]
        check(all(r.startswith(b"250 ") for r in replies[:-1]), "%s: every RCPT but the last is"
              " answered 250: %r" % (mode, sorted(set(replies[:-1]))))
        check(replies[-1] == last_reply, "%s: the last of %d RCPTs is answered %r, got %r"
              % (mode, len(names), last_reply, replies[-1]))
        check(c.ask(b"DATA\r\n").startswith(b"354 "), "DATA is answered 354")
        reply = c.ask(b"Subject: copies\r\n\r\nhow many\r\n.\r\n")
        check(reply == ACCEPTED, "%s: the text is accepted, got %r" % (mode, reply))
        c.close()
        stored = len(records(world)) - before
        check(stored == copies, "%s: %d RCPTs (%d distinct) stored %d copies, want %d"
              % (mode, len(names), len(set(names)), stored, copies))
    print("recipients (%s): 1,000 RCPTs of one address store one copy, three addresses of one"
          " mailbox three, the 101st distinct address is answered 452" % mode)


def scenario_stls(world, tls):
    c = Client(world.pop3_port)
    check(c.line().startswith(b"+OK vorp"), "POP3 greets with +OK")
    check(c.ask(b"USER ann\r\n").startswith(b"+OK"), "USER is taken in clear text")
    check(c.ask(b"STLS\r\n") == b"+OK Begin TLS negotiation\r\n", "STLS is offered")
    c.sock = tls.context.wrap_socket(c.sock, server_hostname="localhost")
    got = c.ask(b"PASS pw-ann\r\n")
    check(got == LOGON_ERROR, "PASS inside TLS after a USER before it fails, got %r" % got)
    check(c.ask(b"USER ann\r\n").startswith(b"+OK"), "USER is taken inside TLS")
    check(c.ask(b"PASS pw-ann\r\n") == LOGON_OK, "USER and PASS inside TLS log on")
    c.close()


def scenario_starttls(world, tls):
    c = Client(world.smtp_port)
    check(c.line().startswith(b"220 "), "SMTP greets with 220")
    ehlo(c)
    check(c.ask(b"MAIL FROM:<zed@far>\r\n").startswith(b"250 "), "MAIL is taken in clear text")
    check(c.ask(b"STARTTLS\r\n") == b"220 Ready to start TLS\r\n", "STARTTLS is offered")
    c.sock = tls.context.wrap_socket(c.sock, server_hostname="localhost")
    # No EHLO first: its own reset would hide a transaction kept across the handshake.
    got = c.ask(b"RCPT TO:<ann>\r\n")
    check(got == NEED_MAIL, "RCPT inside TLS after a MAIL before it is answered %r, got %r"
          % (NEED_MAIL, got))
    check(c.ask(b"MAIL FROM:<zed@far>\r\n").startswith(b"250 "), "MAIL is taken inside TLS")
    check(c.ask(b"RCPT TO:<ann>\r\n").startswith(b"250 "), "RCPT follows it")
    c.close()
    print("tls: USER before STLS and MAIL before STARTTLS are forgotten")


def main():
    kelvrad, users_tool = sys.argv[1], sys.argv[2]
    world = World(kelvrad, users_tool, "sessions")
    try:
        tls = Tls(world)
        world.add_user("ann", "ann", "pw-ann")
        world.add_user("dora", "ann", "pw-dora")       # another user of ann's mailbox
        tls.configure(world)
        start(world, tls)
        scenario_recipients(world, "strict")
        scenario_smuggling(world, "strict")
        world.stop()
        world.set_mail_key("Protocol", "standard")
        start(world, tls)
        scenario_recipients(world, "standard")
        scenario_smuggling(world, "standard")
        scenario_lf_file(world)
        scenario_stls(world, tls)
        scenario_starttls(world, tls)
        world.stop()
    finally:
        world.cleanup()
    print("session faults: no fault")


if __name__ == "__main__":
    try:
        main()
    except Fault as e:
        print("FAULT: %s" % e)
        sys.exit(1)
