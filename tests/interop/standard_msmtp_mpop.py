# tests/interop/standard_msmtp_mpop.py
#
# The standard mode with msmtp and mpop: msmtp sends over STARTTLS and over the
# implicit-TLS port, verifying the certificate; mpop fetches with pipelining on and
# keep on, over STLS, twice: the second poll knows every message by its UIDL and
# fetches nothing.
from interop_harness import check, main, need


def run(it):
    need("msmtp", "mpop")
    rc = it.write("msmtprc", (
        "defaults\ntls on\ntls_trust_file %s\nauth off\nfrom zed@far\nsyslog off\n"
        "account starttls\nhost 127.0.0.1\nport %d\ntls_starttls on\n"
        "account smtps\nhost 127.0.0.1\nport %d\ntls_starttls off\n") % (it.cert, it.smtp, it.smtps))
    for account in ("starttls", "smtps"):
        it.run(["msmtp", "-C", rc, "-a", account, "ann"],
               stdin=("Subject: msmtp %s\r\n\r\n.dot\r\nbody\r\n" % account).encode(), what="msmtp " + account)
    check(len(it.stored()) == 2, "msmtp delivered two messages")
    it.deliver(b"Subject: third\r\n\r\nfrom the fixture")

    mbox = it.write("mpop.mbox", "")
    rc = it.write("mpoprc", (
        "account k\nhost 127.0.0.1\nport %d\nuser ann\npassword pw-ann\nauth user\n"
        "tls on\ntls_starttls on\ntls_trust_file %s\npipelining on\nkeep on\n"
        "delivery mbox %s\nuidls_file %s/mpop.uidls\n") % (it.pop3, it.cert, mbox, it.dir))
    r = it.run(["mpop", "-C", rc, "-q", "k"], what="mpop first poll")
    with open(mbox) as f:
        first = f.read()
    check(first.count("\nFrom ") + first.startswith("From ") == 3, "three messages fetched: %r" % first[:400])
    check("\n.dot\n" in first, "the dot line arrives unstuffed")
    r = it.run(["mpop", "-C", rc, "k"], what="mpop second poll")
    with open(mbox) as f:
        check(f.read() == first, "the second poll fetches nothing")
    check(b"new: no messages" in r.stdout, "mpop says nothing is new: %r" % r.stdout)
    check(len(it.stored()) == 3, "keep leaves the messages on the server")


main(run, "interop-msmtp-mpop", standard=True, tls=True)
