# tests/interop/strict_clients.py
#
# The strict mode (the default) with the clients that work with it as it is: curl
# (SMTP and POP3), swaks, msmtp and Perl's Net::SMTP send; curl, Perl's Net::POP3,
# Python's poplib and fetchmail with "fetchall" fetch. None of them may need more than
# the strict subset, so the replies they see are the strict ones.
import poplib

from interop_harness import check, main, need

PERL_SMTP = r'''
use strict; use Net::SMTP;
my $s = Net::SMTP->new("127.0.0.1", Port => $ARGV[0], Timeout => 20) or die "connect";
$s->mail("zed\@far") or die "MAIL: " . $s->message;
$s->to("ann") or die "RCPT: " . $s->message;
$s->data("Subject: perl\r\n\r\n.dot\r\nfrom Net::SMTP\r\n") or die "DATA: " . $s->message;
$s->quit;
'''
PERL_POP3 = r'''
use strict; use Net::POP3;
my $p = Net::POP3->new("127.0.0.1", Port => $ARGV[0], Timeout => 20) or die "connect";
defined($p->login("ann", "pw-ann")) or die "login";
my $list = $p->list or die "list";
my $uidl = $p->uidl or die "uidl";
for my $n (sort keys %$list) {
    my $lines = $p->get($n) or die "get $n";
    print "$n $list->{$n} $uidl->{$n} ", scalar(@$lines), "\n";
}
$p->quit;
'''


def run(it):
    need("curl", "swaks", "msmtp", "perl", "fetchmail")
    msg = it.write("message.txt", "Subject: curl\r\n\r\n.dotted\r\n")
    it.run(["curl", "-sS", "--max-time", "20", "--noproxy", "*", "smtp://127.0.0.1:%d" % it.smtp,
            "--mail-from", "zed@far", "--mail-rcpt", "ann", "--upload-file", msg], what="curl smtp")
    it.run(["swaks", "--server", "127.0.0.1", "--port", str(it.smtp), "--from", "zed@far", "--to", "ann",
            "--header", "Subject: swaks", "--body", "from swaks", "--timeout", "20"], what="swaks")
    rc = it.write("msmtprc", "account k\nhost 127.0.0.1\nport %d\nfrom zed@far\ntls off\nauth off\nsyslog off\n"
                  % it.smtp)
    it.run(["msmtp", "-C", rc, "-a", "k", "ann"], stdin=b"Subject: msmtp\r\n\r\nfrom msmtp\r\n", what="msmtp")
    it.run(["perl", it.write("smtp.pl", PERL_SMTP), str(it.smtp)], what="perl Net::SMTP")
    stored = it.stored()
    check(len(stored) == 4, "four messages stored, got %d" % len(stored))
    check(stored[0] == b"Subject: curl\r\n\r\n..dotted", "curl's text stored as sent: %r" % stored[0])
    check(b"Subject: swaks" in stored[1] and b"Subject: msmtp" in stored[2], "swaks and msmtp")
    check(stored[3] == b"Subject: perl\r\n\r\n..dot\r\nfrom Net::SMTP", "Net::SMTP: %r" % stored[3])

    r = it.run(["curl", "-sS", "--max-time", "20", "--noproxy", "*", "pop3://127.0.0.1:%d/1" % it.pop3,
                "-u", "ann:pw-ann"], what="curl pop3")
    check(r.stdout == b"Subject: curl\r\n\r\n.dotted\r\n", "curl RETR: %r" % r.stdout)
    r = it.run(["perl", it.write("pop3.pl", PERL_POP3), str(it.pop3)], what="perl Net::POP3")
    rows = r.stdout.decode().split("\n")[:-1]
    check(len(rows) == 4 and len(set(row.split()[2] for row in rows)) == 4, "Net::POP3 lists four ids: %r" % rows)
    p = poplib.POP3("127.0.0.1", it.pop3, timeout=20)
    p.user("ann")
    p.pass_("pw-ann")
    _, lines, _ = p.retr(4)
    check(lines == [b"Subject: perl", b"", b".dot", b"from Net::SMTP"], "poplib RETR: %r" % lines)
    p.quit()

    mbox = it.write("fetchmail.mbox", "")
    rc = it.write("fetchmailrc", (
        "set no syslog\npoll 127.0.0.1 service %d protocol pop3\n"
        "  user \"ann\" password \"pw-ann\" is \"ann\" here\n  fetchall sslproto ''\n"
        "  mda \"/bin/sh -c 'cat >> %s'\"\n") % (it.pop3, mbox))
    it.run(["fetchmail", "-f", rc, "-i", it.dir + "/fetchids", "--pidfile", it.dir + "/fetchmail.pid"],
           what="fetchmail fetchall")
    with open(mbox) as f:
        got = f.read()
    check(all(s in got for s in ("Subject: curl", "Subject: swaks", "Subject: msmtp", "Subject: perl")),
          "fetchmail fetched all four")
    check(it.stored() == [], "fetchmail without keep deleted them")


main(run, "interop-strict", standard=False)
