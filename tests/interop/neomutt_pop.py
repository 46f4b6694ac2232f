# tests/interop/neomutt_pop.py
#
# neomutt sends a message over smtp:// in batch mode, then opens a pop:// folder (it
# needs UIDL for that), driven through a pseudo terminal by script(1): it lists the
# messages and quits. In the strict mode it is told that TLS is not to be had
# (ssl_starttls=no: with its default it asks for STARTTLS, which EHLO never offered
# there, and waits); with --standard it negotiates STARTTLS and STLS and checks the
# certificate.
import sys

from interop_harness import check, main, need

STANDARD = "--standard" in sys.argv


def run(it):
    need("neomutt", "script")
    for n in range(2):
        it.deliver(b"Subject: neomutt sees %d\r\n\r\nbody" % n)
    tls = ("set ssl_starttls=yes\nset ssl_force_tls=yes\nset ssl_ca_certificates_file=%s\n" % it.cert
           if STANDARD else "set ssl_starttls=no\nset ssl_force_tls=no\n")
    sender = it.write("muttrc-send", (
        "set smtp_url=\"smtp://127.0.0.1:%d\"\n%sset from=zed@far\nset use_domain=no\n"
        "set record=\"\"\nset copy=no\n") % (it.smtp, tls))
    it.run(["neomutt", "-n", "-F", sender, "-s", "neomutt sends", "ann"], stdin=b"sent by neomutt\n",
           what="neomutt sends over SMTP")
    check(any(b"Subject: neomutt sends" in m and b"sent by neomutt" in m for m in it.stored()),
          "neomutt's message is stored: %r" % it.stored())
    rc = it.write("muttrc", (
        "set pop_user=ann\nset pop_pass=pw-ann\nset pop_authenticators=\"user\"\n%s"
        "set header_cache=\"\"\nset message_cachedir=\"\"\nset spoolfile=\"\"\nset record=\"\"\n"
        "set folder=%s\nset quit=yes\nset index_format=\"%%s\"\n") % (tls, it.dir))
    screen = it.dir + "/screen"
    command = "TERM=xterm neomutt -n -F %s -f pop://ann@127.0.0.1:%d/ -e 'push <quit>'" % (rc, it.pop3)
    it.run(["script", "-qec", command, screen], what="neomutt under script")
    with open(screen, errors="replace") as f:
        text = f.read()
    check("neomutt sees 0" in text and "neomutt sees 1" in text, "neomutt lists both messages: %r" % text[-800:])
    check("+I (POP3) ann Logon!" in it.trace(), "neomutt logged on")


main(run, "interop-neomutt", standard=STANDARD, tls=STANDARD)
