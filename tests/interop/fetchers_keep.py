# tests/interop/fetchers_keep.py
#
# fetchmail and getmail in "keep mail on the server" mode, polled twice: the second
# poll must fetch nothing, which only UIDL can tell them. Run in both modes: in the
# standard mode fetchmail negotiates STLS, in the strict mode it is told not to.
import sys

from interop_harness import check, main, need

STANDARD = "--standard" in sys.argv


def fetchmail_rc(it, mbox, extra):
    return it.write("fetchmailrc", (
        "set no syslog\nset postmaster \"ann\"\n"
        "poll 127.0.0.1 service %d protocol pop3 uidl\n"
        "  user \"ann\" password \"pw-ann\" is \"ann\" here\n"
        "  keep %s\n  mda \"/bin/sh -c 'cat >> %s'\"\n") % (it.pop3, extra, mbox))


def run(it):
    need("fetchmail", "getmail")
    for n in range(3):
        it.deliver(b"Subject: keep %d\r\n\r\nbody %d" % (n, n))
    # fetchmail: exit 0 when mail came, 1 when there was none.
    mbox = it.write("fetchmail.mbox", "")
    tls = ("sslproto tls1.2+ sslcertck sslcertfile %s sslcommonname localhost" % it.cert) if STANDARD else "sslproto ''"
    rc = fetchmail_rc(it, mbox, tls)
    args = ["fetchmail", "-f", rc, "-i", it.dir + "/fetchids", "--pidfile", it.dir + "/fetchmail.pid"]
    it.run(args, what="fetchmail first poll")
    with open(mbox) as f:
        first = f.read()
    check(all(("Subject: keep %d" % n) in first for n in range(3)), "fetchmail fetched all three")
    r = it.run(args, ok=False)
    check(r.returncode == 1, "fetchmail's second poll finds no new mail (exit %d): %s"
          % (r.returncode, r.stderr.decode(errors="replace")[-1500:]))
    with open(mbox) as f:
        check(f.read() == first, "fetchmail's second poll fetched nothing")

    # getmail with its default retriever, which needs UIDL.
    gdir = it.dir + "/getmail"
    import os
    os.mkdir(gdir, 0o700)
    gbox = gdir + "/inbox.mbox"
    # The external delivery: getmail refuses its own mbox and maildir writers as root.
    rc = it.write("getmail/getmailrc", (
        "[retriever]\ntype = %s\nserver = 127.0.0.1\nport = %d\nusername = ann\npassword = pw-ann\n%s"
        "[destination]\ntype = MDA_external\npath = /bin/sh\n"
        "arguments = (\"-c\", \"cat >> %s; echo >> %s\")\nallow_root_commands = true\n"
        "[options]\nread_all = false\ndelete = false\nverbose = 1\n")
        % ("SimplePOP3SSLRetriever" if STANDARD else "SimplePOP3Retriever", it.pop3s if STANDARD else it.pop3,
           ("ca_certs = %s\n" % it.cert) if STANDARD else "", gbox, gbox))
    args = ["getmail", "--getmaildir", gdir, "--rcfile", "getmailrc"]
    r = it.run(args, what="getmail first poll")
    check(b"3 messages" in r.stdout, "getmail fetched three: %r" % r.stdout)
    r = it.run(args, what="getmail second poll")
    check(b"0 messages" in r.stdout, "getmail's second poll fetched nothing: %r" % r.stdout)
    with open(gbox) as f:
        got = f.read()
    check(all(("Subject: keep %d" % n) in got for n in range(3)), "getmail delivered three: %r" % got[:300])
    check(len(it.stored()) == 3, "keep leaves the messages on the server")


main(run, "interop-keep", standard=STANDARD, tls=STANDARD)
