# tests/interop/standard_curl.py
#
# The standard mode with curl: SMTP over STARTTLS (--ssl-reqd) and over the implicit
# TLS port, POP3 over STLS and over the POP3S port, listing and fetching.
from interop_harness import check, main, need


def run(it):
    need("curl")
    msg = it.write("message.txt", "Subject: curl\r\n\r\n.dotted\r\nline\r\n")
    base = ["curl", "-sS", "--max-time", "20", "--cacert", it.cert, "--noproxy", "*"]
    it.run(base + ["--ssl-reqd", "smtp://127.0.0.1:%d" % it.smtp, "--mail-from", "zed@far",
                   "--mail-rcpt", "ann", "--upload-file", msg], what="curl smtp STARTTLS")
    it.run(base + ["smtps://127.0.0.1:%d" % it.smtps, "--mail-from", "zed@far", "--mail-rcpt", "ann",
                   "--upload-file", msg], what="curl smtps")
    check(len(it.stored()) == 2, "two messages stored")
    r = it.run(base + ["--ssl-reqd", "pop3://127.0.0.1:%d/" % it.pop3, "-u", "ann:pw-ann"],
               what="curl pop3 STLS")
    # 31: the stored form keeps the stuffed dot and drops the last CR LF
    check(r.stdout == b"1 31\r\n2 31\r\n", "listing: %r" % r.stdout)
    r = it.run(base + ["pop3s://127.0.0.1:%d/2" % it.pop3s, "-u", "ann:pw-ann"], what="curl pop3s")
    check(r.stdout == b"Subject: curl\r\n\r\n.dotted\r\nline\r\n", "message: %r" % r.stdout)


main(run, "interop-curl", standard=True, tls=True)
