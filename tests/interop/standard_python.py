# tests/interop/standard_python.py
#
# The standard mode with Python's smtplib and poplib: smtplib speaks lowercase words,
# EHLO and pipelining-free dialogues, plainly and after STARTTLS, and over the
# implicit-TLS port; poplib logs on after STLS and over the POP3S port, lists with
# UIDL, fetches and deletes. A line that begins with "." survives the round trip.
import poplib
import smtplib
import ssl

from interop_harness import check, main


def body(tag):
    return ("Subject: %s\r\n\r\n.dot line of %s\r\nend\r\n" % (tag, tag)).encode()


def run(it):
    ctx = ssl.create_default_context(cafile=it.cert)
    ctx.check_hostname = False
    s = smtplib.SMTP("127.0.0.1", it.smtp, timeout=20)
    code, text = s.ehlo("pc7")
    check(code == 250 and b"PIPELINING" in text and b"STARTTLS" in text and b"SIZE" in text,
          "EHLO lists the extensions: %r" % text)
    check(s.sendmail("zed@far", ["ann"], body("plain")) == {}, "plain delivery")
    s.starttls(context=ctx)
    code, text = s.ehlo("pc7")
    check(b"STARTTLS" not in text, "no STARTTLS once TLS is on")
    check(s.sendmail("zed@far", ["ann", "nobody"], body("starttls")) == {"nobody": (550, b"<nobody>..Unknown This User")},
          "delivery after STARTTLS, the unknown recipient refused")
    s.quit()
    s = smtplib.SMTP_SSL("127.0.0.1", it.smtps, timeout=20, context=ctx)
    s.sendmail("zed@far", ["ann"], body("smtps"))
    s.quit()
    stored = it.stored()
    check(len(stored) == 3, "three messages stored, got %d" % len(stored))
    check(stored[1] == b"Subject: starttls\r\n\r\n..dot line of starttls\r\nend", "stored stuffed: %r" % stored[1])

    p = poplib.POP3("127.0.0.1", it.pop3, timeout=20)
    caps = p.capa()
    check("STLS" in caps and "UIDL" in caps and "PIPELINING" in caps, "CAPA: %r" % caps)
    p.stls(context=ctx)
    p.user("ann")
    p.pass_("pw-ann")
    _, uidls, _ = p.uidl()
    check(len(uidls) == 3 and len(set(u.split()[1] for u in uidls)) == 3, "three distinct ids: %r" % uidls)
    _, lines, _ = p.retr(2)
    check(lines == [b"Subject: starttls", b"", b".dot line of starttls", b"end"], "RETR 2: %r" % lines)
    p.dele(1)
    p.quit()
    p = poplib.POP3_SSL("127.0.0.1", it.pop3s, timeout=20, context=ctx)
    p.user("ann")
    p.pass_("pw-ann")
    check(p.stat()[0] == 2, "one message deleted")
    _, uidls2, _ = p.uidl()
    check([u.split()[1] for u in uidls2] == [u.split()[1] for u in uidls[1:]], "ids follow their messages")
    p.quit()


main(run, "interop-python", standard=True, tls=True)
