# tests/transcript/dialogues.py
#
# The dialogues of the transcript test, one table per group of daemons. A dialogue is a
# list of steps (action, replies): the action is bytes to send, a Connect (a new
# connection, its greeting read; the one before it is closed), or StartTls (the client's
# handshake on the connection). The replies say what the step waits for, one letter per
# reply: "1" one reply (an SMTP reply runs to its line whose code is followed by a
# blank), "L" a POP3 listing (its +OK line and the lines up to "."; an -ERR line alone),
# "D" lines up to a "." line (the rest of a message whose text holds one),
# "0" nothing: the step waits until the server has been quiet for a moment and keeps
# what came, "C" the server's close. In the strict mode every step is one read for the
# server, sent once the step before it has been answered; in the standard mode one step
# may carry a pipelined batch, answered in order.
#
# Each POP3 dialogue logs on as a user of its own, whose mailbox holds only what the
# dialogue's fill delivered and what its own SMTP steps sent. A wrong password is
# answered after a delay that doubles with each failure from one client address, so
# the dialogues that guess wrongly come from loopback addresses of their own and guess
# once or twice.
#
# A dialogue with `changed` set behaves differently now on purpose, for the reason
# given; its golden file was recorded from the present build, every other one from
# commit 887d44f, before the sessions were rewritten onto a shared base. A dialogue
# with `regression` set does not send its golden bytes at present, for the reason
# given: what it sends instead is pinned in its .regressed.txt file beside the golden
# one, and the mark goes once the golden bytes come back.


class Connect:
    def __init__(self, service, source=None):
        self.service = service           # "smtp", "pop3", "smtps", "pop3s"
        self.source = source             # the client's own loopback address


class StartTls:
    pass


class Dialogue:
    def __init__(self, group, name, title, steps, fill=(), changed=None, regression=None):
        self.group, self.name, self.title = group, name, title
        self.steps, self.fill, self.changed = steps, list(fill), changed
        self.regression = regression
        self.key = group + "/" + name

    def origin(self):
        if self.changed:
            return "changed on purpose (%s): recorded from commit 618f9d2, which changed it" % self.changed
        return "recorded from commit 887d44f"


# The daemons: the [Mail] keys of each group's profile. The groups of TLS_GROUPS have TLS
# set up as well (a certificate, STARTTLS/STLS and the implicit-TLS ports); the plain
# ones keep the default size limit.
GROUPS = {
    "strict": {"Protocol": "strict", "MaxMessageSize": 3000},
    "standard": {"Protocol": "standard", "MaxMessageSize": 3000},
    "standard-plain": {"Protocol": "standard"},
    "strict-plain": {"Protocol": "strict"},
}
TLS_GROUPS = {"strict", "standard"}

# Every group's directory; each user's mailbox is the name + "box", the password "pw-" + name.
USERS = ["ann", "bob", "sd", "sp", "st", "sw", "sl", "td", "tp", "tf", "tw", "ts", "tx", "tl", "ty",
         "sa", "sb", "ta", "tb", "tc"]


def user_pass(user):
    return [(b"USER " + user.encode() + b"\r\n", "1"), (b"PASS pw-" + user.encode() + b"\r\n", "1")]


def text_of(size, head=b"Subject: big\r\n\r\n"):
    """A text of exactly size bytes as stored: lines of 60 bytes with CR LF."""
    out = head
    while len(out) + 62 <= size:
        out += b"x" * 60 + b"\r\n"
    return out + b"y" * (size - len(out))


LONG_HEADER = b"X-Long: " + b"h" * 142                       # a header line of 150 characters
FIXTURE = [
    b"Subject: one\r\n" + LONG_HEADER + b"\r\n\r\nbody 1\r\nbody 2\r\n..dotted\r\nbody 4",
    b"Subject: two\r\n\r\nshort",
    b"Subject: three\r\nFrom: zed@far\r\n\r\nonly line",
]

# ---- the strict mode -----------------------------------------------------------------

STRICT = [
    Dialogue("strict", "smtp_words", "greeting, HELO forms, unknown words and their help reply, QUIT", [
        (Connect("smtp"), "1"),
        (b"HELO pc7\r\n", "1"),
        (b"HELO\r\n", "1"),
        (b"HELOX there\r\n", "1"),
        (b"O MAIL\r\n", "1"),                 # the key "O MA" lies in HELO's place
        (b"helo pc7\r\n", "1"),               # lower case: unknown, the command list
        (b"\r\n", "1"),                       # a lone CR LF is unknown too
        (b"NOOP\r\n", "1"),
        (b"EHLO pc7\r\n", "1"),
        (b"STARTTLS\r\n", "1"),
        (b"-E fake trace line\r\n", "1"),     # an unknown line the trace shows
        (b"QUIT\r\n", "1"),                   # answered; the connection stays
        (b"HELO after\r\n", "1"),
        (b"QUIT\r\n", "1"),
    ]),
    Dialogue("strict", "smtp_mail_rcpt", "MAIL and RCPT good and malformed, RSET, DATA without recipients", [
        (Connect("smtp"), "1"),
        (b"MAIL FROM:<zed@far>\r\n", "1"),
        (b"MAIL FROM: <zed@far>\r\n", "0"),   # a blank before "<": no reply
        (b"MAIL from:<zed@far>\r\n", "0"),
        (b"mail from:<zed@far>\r\n", "1"),    # unknown word
        (b"MAIL FROM:<open\r\n", "1"),
        (b"RCPT TO:<ann>\r\n", "1"),
        (b"RCPT TO:<ann@elsewhere.example>\r\n", "1"),
        (b"RCPT TO:<Ann>\r\n", "1"),          # names match exactly
        (b"RCPT TO:<nobody>\r\n", "1"),
        (b"RCPT TO: <ann>\r\n", "0"),
        (b"RCPT to:<ann>\r\n", "0"),
        (b"RCPT TO:<>\r\n", "1"),
        (b"RCPT TO:<bob\r\n", "1"),
        (b"RSET\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b".\r\n", "1"),                      # RSET left no recipient
        (b"RSET\r\n", "1"),
    ]),
    Dialogue("strict", "smtp_data", "texts in one read, split over reads, dot-stuffed and empty, then fetched", [
        (Connect("smtp"), "1"),
        (b"MAIL FROM:<zed@far>\r\n", "1"),
        (b"RCPT TO:<sd>\r\n", "1"),
        (b"RCPT TO:<nobody>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b"Subject: a\r\n\r\n..two dots\r\n.one dot\r\nlast\r\n.\r\n", "1"),
        (b"RCPT TO:<sd>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b"Hello\r\n", "0"),                  # the end line split over reads
        (b".", "0"),
        (b"\r\n", "1"),
        (b"RCPT TO:<sd>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b".\r\n", "1"),                      # the end line alone: an empty text
        (b"RCPT TO:<sd>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b"QUIT\r\nRSET\r\n", "0"),           # commands in the data state are text
        (b"line\r\n.\r\nQUIT\r\n", "0"),      # an end line that does not end the read
        (b"\r\n.\r\n", "1"),
        (b"QUIT\r\n", "1"),
        (Connect("pop3"), "1"),
        *user_pass("sd"),
        (b"STAT\r\n", "1"),
        (b"LIST\r\n", "L"),
        (b"RETR 1\r\n", "L"),
        (b"RETR 2\r\n", "L"),
        (b"RETR 3\r\n", "L"),
        (b"RETR 4\r\n", "LD"),                # its text holds a "." line
        (b"TOP 1 1\r\n", "L"),
        (b"QUIT\r\n", "1"),
    ]),
    Dialogue("strict", "smtp_limits", "command reads of 80 and 81 bytes, two commands in one read, the size limit", [
        (Connect("smtp"), "1"),
        (b"HELO " + b"a" * 73 + b"\r\n", "1"),            # 80 bytes: taken
        (b"HELO " + b"a" * 74 + b"\r\n", "0"),            # 81 bytes: no reply
        (b"RCPT TO:<ann>" + b" " * 69 + b"\r\n", "0"),
        (b"HELO one\r\nMAIL FROM:<two>\r\n", "1"),       # only the first is carried out
        (b"RCPT TO:<ann>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (text_of(3001) + b"\r\n.\r\n", "1"),             # one byte over: 552
        (b"RCPT TO:<nobody>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b".\r\n", "1"),                                 # the 552 left no recipient
        (b"RCPT TO:<ann>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (text_of(3000) + b"\r\n.\r\n", "1"),             # at the limit: stored
        (b"QUIT\r\n", "1"),
    ]),
    Dialogue("strict", "smtp_recipient_twice", "the same recipient twice: one message", [
        (Connect("smtp"), "1"),
        (b"RCPT TO:<sw>\r\n", "1"),
        (b"RCPT TO:<sw>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b"Subject: twice\r\n\r\nonce\r\n.\r\n", "1"),
        (Connect("pop3"), "1"),
        *user_pass("sw"),
        (b"STAT\r\n", "1"),
        (b"QUIT\r\n", "1"),
    ], changed="a recipient named twice is kept once, so one message is stored, not two"),
    Dialogue("strict", "smtp_recipient_limit", "101 distinct recipients: the last refused", [
        (Connect("smtp"), "1"),
        *[(b"RCPT TO:<ann@d%d>\r\n" % i, "1") for i in range(1, 102)],
        (b"RSET\r\n", "1"),
    ], changed="a text takes at most 100 distinct recipients; the 101st is answered 452"),
    Dialogue("strict", "pop3_authorization", "the authorization state: refusals, USER forms, unknown words, QUIT", [
        (Connect("pop3", "127.0.0.2"), "1"),
        (b"STAT\r\n", "1"),
        (b"LIST\r\n", "1"),
        (b"RETR 1\r\n", "1"),
        (b"DELE 1\r\n", "1"),
        (b"RSET\r\n", "1"),
        (b"TOP 1 1\r\n", "1"),
        (b"UIDL\r\n", "1"),
        (b"TOP\r\n", "1"),                    # TOP without its blank is unknown
        (b"user sp\r\n", "1"),
        (b"NOOP\r\n", "1"),
        (b"CAPA\r\n", "1"),
        (b"STLS\r\n", "1"),
        (b"PASS pw-sp\r\n", "1"),             # no USER before it
        (b"USER\r\n", "1"),                   # an empty user name
        (b"USER sp\r\n", "1"),
        (b"QUIT\r\n", "1"),                   # state 1: nothing to commit
        (b"QUIT\r\n", "1"),
    ]),
    Dialogue("strict", "pop3_logon", "a wrong password, the right one, USER and PASS refused, the name used up", [
        (Connect("pop3", "127.0.0.3"), "1"),
        (b"USER sl\r\n", "1"),
        (b"PASS PW-sl\r\n", "1"),             # passwords match exactly
        (b"PASS pw-sl\r\n", "1"),             # the user name stayed
        (b"USER sl\r\n", "1"),
        (b"PASS pw-sl\r\n", "1"),
        (b"QUIT\r\n", "1"),
        (b"PASS pw-sl\r\n", "1"),             # the name went with the log-on
        (b"USER sl\r\n", "1"),
        (b"PASS pw-sl\r\n", "1"),
        (b"STAT\r\n", "1"),
        (b"QUIT\r\n", "1"),
    ]),
    Dialogue("strict", "pop3_transaction", "STAT, LIST, RETR, TOP, DELE, RSET, UIDL with their errors, and QUIT's commit", [
        (Connect("pop3"), "1"),
        *user_pass("st"),
        (b"RSET\r\n", "1"),                   # nothing marked
        (b"STAT\r\n", "1"),
        (b"LIST\r\n", "L"),
        (b"LIST \r\n", "L"),
        (b"LIST 2\r\n", "1"),
        (b"LIST 02\r\n", "1"),
        (b"LIST 4\r\n", "1"),
        (b"LIST 0\r\n", "1"),
        (b"LIST x\r\n", "1"),
        (b"RETR\r\n", "1"),
        (b"RETR 1\r\n", "L"),
        (b"RETR 0\r\n", "1"),
        (b"RETR -1\r\n", "1"),
        (b"RETR x\r\n", "1"),
        (b"RETR 4\r\n", "1"),
        (b"TOP 1 0\r\n", "L"),
        (b"TOP 1 2\r\n", "L"),
        (b"TOP 1 99\r\n", "L"),
        (b"TOP 3 1\r\n", "L"),
        (b"TOP 1\r\n", "1"),
        (b"TOP 1x2\r\n", "1"),
        (b"TOP 4 1\r\n", "1"),
        (b"UIDL\r\n", "L"),
        (b"UIDL 2\r\n", "1"),
        (b"UIDL 4\r\n", "1"),
        (b"DELE\r\n", "1"),
        (b"DELE 2\r\n", "1"),
        (b"DELE 2\r\n", "1"),                 # marked again: still +OK
        (b"DELE 4\r\n", "1"),
        (b"STAT\r\n", "1"),
        (b"LIST\r\n", "L"),
        (b"LIST 2\r\n", "1"),
        (b"RETR 2\r\n", "1"),
        (b"TOP 2 1\r\n", "1"),
        (b"UIDL\r\n", "L"),
        (b"RSET\r\n", "1"),
        (b"RSET\r\n", "1"),
        (b"DELE 1\r\n", "1"),
        (b"DELE 3\r\n", "1"),
        (b"QUIT\r\n", "1"),                   # commits
        (b"STAT\r\n", "1"),
        *user_pass("st"),
        (b"STAT\r\n", "1"),
        (b"LIST\r\n", "L"),
        (b"UIDL\r\n", "L"),
        (b"DELE 1\r\n", "1"),
        (Connect("pop3"), "1"),               # left without QUIT: nothing removed
        *user_pass("st"),
        (b"LIST\r\n", "L"),
        (b"QUIT\r\n", "1"),
    ], fill=[("st", FIXTURE)]),
    Dialogue("strict", "pop3_limits", "reads of 80 and 81 bytes, two commands in one read", [
        (Connect("pop3"), "1"),
        (b"USER " + b"u" * 73 + b"\r\n", "1"),            # 80 bytes: taken
        (b"USER " + b"u" * 74 + b"\r\n", "0"),            # 81 bytes: no reply
        (b"USER one\r\nUSER two\r\n", "1"),               # only the first is carried out
        (b"QUIT\r\n", "1"),
    ]),
    Dialogue("strict", "smtp_short_keys", "reads shorter than a word: DA is DATA, LO is HELO", [
        (Connect("smtp"), "1"),
        (b"RCPT TO:<sa>\r\n", "1"),
        (b"LO", "1"),                         # a piece of the list: the word it begins in
        (b"DA", "1"),
        (b"Subject: short\r\n\r\nkeys\r\n.\r\n", "1"),
        (b"TA", "1"),                         # "TA" begins in DATA
        (b".\r\n", "1"),                     # no recipient left: nothing stored
        (Connect("pop3"), "1"),
        *user_pass("sa"),
        (b"LIST\r\n", "L"),
        (b"RETR 1\r\n", "L"),
        (b"QUIT\r\n", "1"),
    ]),
    Dialogue("strict", "pop3_empty_and_odd", "an empty mailbox; TOP with odd counts; DELE, RSET and QUIT on one message", [
        (Connect("pop3"), "1"),
        *user_pass("sb"),
        (b"STAT\r\n", "1"),
        (b"LIST\r\n", "L"),
        (b"UIDL\r\n", "L"),
        (b"RETR 1\r\n", "1"),
        (b"RSET\r\n", "1"),
        (b"QUIT\r\n", "1"),
        (Connect("smtp"), "1"),
        (b"RCPT TO:<sb>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b"Subject: odd\r\n\r\nb1\r\nb2\r\nb3\r\n.\r\n", "1"),
        (Connect("pop3"), "1"),
        *user_pass("sb"),
        (b"TOP 1 -1\r\n", "L"),
        (b"TOP 1 1 2\r\n", "L"),
        (b"TOP  1 1\r\n", "L"),
        (b"TOP 1  1\r\n", "L"),
        (b"LIST 1 2\r\n", "1"),
        (b"LIST  1\r\n", "1"),
        (b"DELE 1\r\n", "1"),
        (b"TOP 1 1\r\n", "1"),
        (b"UIDL 1\r\n", "1"),
        (b"QUIT\r\n", "1"),
        *user_pass("sb"),
        (b"STAT\r\n", "1"),
        (b"QUIT\r\n", "1"),
    ]),
]

# ---- the standard mode ---------------------------------------------------------------

STANDARD = [
    Dialogue("standard", "smtp_words", "EHLO, HELO, NOOP, VRFY, HELP, unknown and over-long commands, QUIT", [
        (Connect("smtp"), "1"),
        (b"EHLO pc7\r\n", "1"),
        (b"ehlo pc7\r\n", "1"),
        (b"HELO pc7\r\n", "1"),
        (b"helo\r\n", "1"),
        (b"NOOP\r\n", "1"),
        (b"noop anything\r\n", "1"),
        (b"VRFY ann\r\n", "1"),
        (b"HELP\r\n", "1"),
        (b"help me\r\n", "1"),
        (b"FOO bar\r\n", "1"),
        (b"\r\n", "1"),
        (b"HELO " + b"a" * 505 + b"\r\n", "1"),          # 512 octets: taken
        (b"HELO " + b"a" * 506 + b"\r\n", "1"),          # 513: too long
        (b"HELO " + b"a" * 3000 + b"\r\n", "1"),
        (b"HELO pc7\r", "0"),                             # no line yet
        (b"\n", "1"),
        (b"QUIT\r\n", "1C"),
    ]),
    Dialogue("standard", "smtp_sequence", "the order of MAIL, RCPT and DATA, syntax errors, RSET", [
        (Connect("smtp"), "1"),
        (b"RCPT TO:<ann>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b"MAIL FROM\r\n", "1"),
        (b"MAIL FROM:\r\n", "1"),
        (b"MAIL FROM:<open\r\n", "1"),
        (b"MAIL FROM:<a b>\r\n", "1"),
        (b"mail from: <zed@far>\r\n", "1"),
        (b"MAIL FROM:<other@far>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (b"RCPT TO:\r\n", "1"),
        (b"RCPT TO:<>\r\n", "1"),
        (b"RCPT TO <ann>\r\n", "1"),
        (b"RCPT TO:<nobody>\r\n", "1"),
        (b"RCPT TO:<Ann>\r\n", "1"),
        (b"RCPT TO:<ann> NOTIFY=NEVER\r\n", "1"),
        (b"rcpt to: <ann@elsewhere.example>\r\n", "1"),
        (b"RCPT TO:bob\r\n", "1"),
        (b"RSET\r\n", "1"),
        (b"RCPT TO:<ann>\r\n", "1"),          # RSET dropped the sender
        (b"MAIL FROM:<>\r\n", "1"),
        (b"HELO again\r\n", "1"),             # HELO starts again too
        (b"RCPT TO:<ann>\r\n", "1"),
        (b"QUIT\r\n", "1C"),
    ]),
    Dialogue("standard", "smtp_mail_parameters", "SIZE= and BODY= on MAIL, unknown parameters", [
        (Connect("smtp"), "1"),
        (b"MAIL FROM:<a@far> SIZE=100 BODY=8BITMIME\r\n", "1"),
        (b"RSET\r\n", "1"),
        (b"MAIL FROM:<a@far> size=3000 body=7bit\r\n", "1"),
        (b"RSET\r\n", "1"),
        (b"MAIL FROM:<a@far> SIZE=3001\r\n", "1"),
        (b"MAIL FROM:<a@far> SIZE=99999999999999999999\r\n", "1"),
        (b"MAIL FROM:<a@far> SIZE=\r\n", "1"),
        (b"MAIL FROM:<a@far> SIZE=12x\r\n", "1"),
        (b"MAIL FROM:<a@far> BODY=BINARYMIME\r\n", "1"),
        (b"MAIL FROM:<a@far> AUTH=<>\r\n", "1"),
        (b"MAIL FROM:a@far\r\n", "1"),
        (b"QUIT\r\n", "1C"),
    ]),
    Dialogue("standard", "smtp_pipelined", "pipelined transactions, a dot-stuffed and an empty text, then fetched", [
        (Connect("smtp"), "1"),
        (b"EHLO pc7\r\nMAIL FROM:<zed@far>\r\nRCPT TO:<td>\r\nRCPT TO:<nobody>\r\nDATA\r\n", "11111"),
        (b"Subject: p\r\n\r\n..two dots\r\n.one dot\r\nend\r\n.\r\n"
         b"MAIL FROM:<zed@far>\r\nRCPT TO:<td>\r\nDATA\r\n", "1111"),
        (b".\r\n", "1"),                      # an empty text
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<td>\r\nDATA\r\nHello\r\n", "111"),
        (b".\r", "0"),                        # the end line split over reads
        (b"\nNOOP\r\nRSET\r\nQUIT\r\n", "1111C"),
        (Connect("pop3"), "1"),
        (b"USER td\r\nPASS pw-td\r\nSTAT\r\nLIST\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n", "111LLLL1C"),
    ]),
    Dialogue("standard", "smtp_text_lines", "text lines over 1000 octets, a text over the size limit, then a good one", [
        (Connect("smtp"), "1"),
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<tl>\r\nDATA\r\n", "111"),
        (b"short\r\n" + b"L" * 999 + b"\r\nafter\r\n.\r\n", "1"),
        (b"RCPT TO:<tl>\r\n", "1"),           # the refusal ended the transaction
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<tl>\r\nDATA\r\n", "111"),
        (b"L" * 998 + b"\r\n.\r\n", "1"),     # 1000 octets with the CR LF: taken
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<tl>\r\nDATA\r\n", "111"),
        (text_of(3001) + b"\r\n.\r\n", "1"),
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<tl>\r\nDATA\r\n", "111"),
        (text_of(3000) + b"\r\n.\r\n", "1"),
        (b"QUIT\r\n", "1C"),
        (Connect("pop3"), "1"),
        (b"USER tl\r\nPASS pw-tl\r\nLIST\r\nQUIT\r\n", "11L1C"),
    ]),
    Dialogue("standard", "smtp_bare_lf", "bare LF lines in a text, a '.' line after one, then fetched", [
        (Connect("smtp"), "1"),
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<tx>\r\nDATA\r\n", "111"),
        (b"Subject: lf\r\n\r\nline one\n.\r\n.dot after LF\nlast\r\n.\r\n", "1"),
        (b"QUIT\r\n", "1C"),
        (Connect("pop3"), "1"),
        (b"USER tx\r\nPASS pw-tx\r\nLIST\r\nRETR 1\r\nQUIT\r\n", "11LL1C"),
    ], changed="only CR LF . CR LF ends a text: a '.' line after a bare-LF line is text, "
               "and a bare LF is stored as CR LF"),
    Dialogue("standard", "smtp_recipient_twice", "the same recipient twice: one message", [
        (Connect("smtp"), "1"),
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<tw>\r\nRCPT TO:<tw>\r\nDATA\r\n", "1111"),
        (b"Subject: twice\r\n\r\nonce\r\n.\r\n", "1"),
        (b"QUIT\r\n", "1C"),
        (Connect("pop3"), "1"),
        (b"USER tw\r\nPASS pw-tw\r\nSTAT\r\nQUIT\r\n", "1111C"),
    ], changed="a recipient named twice is kept once, so one message is stored, not two"),
    Dialogue("standard", "smtp_recipient_limit", "101 distinct recipients pipelined: the last refused", [
        (Connect("smtp"), "1"),
        # In batches of fewer than 32 commands, one turn of the loop each (smtp_long_batch
        # has the longer batch).
        (b"MAIL FROM:<zed@far>\r\n" + b"".join(b"RCPT TO:<ann@d%d>\r\n" % i for i in range(1, 31)), "1" * 31),
        *[(b"".join(b"RCPT TO:<ann@d%d>\r\n" % i for i in range(k, k + 31)), "1" * 31) for k in (31, 62)],
        (b"".join(b"RCPT TO:<ann@d%d>\r\n" % i for i in range(93, 102)) + b"RSET\r\n", "1" * 10),
        (b"QUIT\r\n", "1C"),
    ], changed="a text takes at most 100 distinct recipients; the 101st is answered 452"),
    Dialogue("standard", "smtp_long_batch", "a batch of 40 pipelined commands, more than one turn of the loop takes", [
        (Connect("smtp"), "1"),
        (b"NOOP\r\n" * 39 + b"QUIT\r\n", "1" * 40 + "C"),
    ]),
    Dialogue("standard", "pop3_long_batch", "a batch of 40 pipelined commands, more than one turn of the loop takes", [
        (Connect("pop3"), "1"),
        (b"USER tp\r\nPASS pw-tp\r\n" + b"STAT\r\n" * 37 + b"QUIT\r\n", "1" * 40 + "C"),
    ]),
    Dialogue("standard", "smtp_starttls", "STARTTLS: the transaction before it forgotten, EHLO after it, a second STARTTLS", [
        (Connect("smtp"), "1"),
        (b"EHLO pc7\r\n", "1"),
        (b"MAIL FROM:<zed@far>\r\n", "1"),
        (b"STARTTLS\r\n", "1"),
        (StartTls(), ""),
        (b"RCPT TO:<ts>\r\n", "1"),
        (b"EHLO pc7\r\n", "1"),
        (b"STARTTLS\r\n", "1"),
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<ts>\r\nDATA\r\n", "111"),
        (b"Subject: tls\r\n\r\nover TLS\r\n.\r\nQUIT\r\n", "11C"),
        (Connect("smtps"), "1"),
        (b"EHLO pc7\r\nSTARTTLS\r\nQUIT\r\n", "111C"),
    ]),
    Dialogue("standard", "pop3_authorization", "the authorization state: CAPA, refusals, unknown and over-long lines", [
        (Connect("pop3", "127.0.0.4"), "1"),
        (b"CAPA\r\n", "L"),
        (b"capa\r\n", "L"),
        (b"NOOP\r\n", "1"),
        (b"STAT\r\n", "1"),
        (b"LIST\r\n", "1"),
        (b"RETR 1\r\n", "1"),
        (b"DELE 1\r\n", "1"),
        (b"RSET\r\n", "1"),
        (b"TOP 1 1\r\n", "1"),
        (b"UIDL\r\n", "1"),
        (b"FOO\r\n", "1"),
        (b"\r\n", "1"),
        (b"USER " + b"u" * 248 + b"\r\n", "1"),          # 255 octets: taken
        (b"USER " + b"u" * 249 + b"\r\n", "1"),          # 256: too long
        (b"USER\r\n", "1"),
        (b"user tp\r\n", "1"),
        (b"PASS wrong\r\n", "1"),
        (b"pass pw-tp\r\n", "1"),
        (b"CAPA\r\n", "L"),                   # no STLS once logged on
        (b"STLS\r\n", "1"),
        (b"USER tp\r\n", "1"),
        (b"PASS pw-tp\r\n", "1"),
        (b"NOOP\r\n", "1"),
        (b"QUIT\r\n", "1C"),
    ]),
    Dialogue("standard", "pop3_pipelined", "pipelined transaction commands, RSET always +OK, QUIT's commit", [
        (Connect("pop3"), "1"),
        (b"USER tf\r\nPASS pw-tf\r\nSTAT\r\nLIST\r\nUIDL\r\n", "111LL"),
        (b"RETR 1\r\nTOP 1 0\r\nTOP 1 1\r\nRETR 9\r\nLIST 3\r\nUIDL 2\r\nTOP 2\r\nRETR\r\n", "LLL11111"),
        (b"DELE 1\r\nDELE 1\r\nRSET\r\nRSET\r\nDELE 2\r\nDELE\r\nDELE 7\r\nSTAT\r\nLIST\r\nUIDL\r\n", "11111111LL"),
        (b"QUIT\r\n", "1C"),
        (Connect("pop3"), "1"),
        (b"user tf\r\npass pw-tf\r\nstat\r\nlist\r\nuidl\r\ndele 1\r\n", "111LL1"),
    ], fill=[("tf", FIXTURE)]),
    Dialogue("standard", "pop3_stls", "STLS: a USER before it forgotten, CAPA after it, a second STLS", [
        (Connect("pop3", "127.0.0.5"), "1"),
        (b"CAPA\r\n", "L"),
        (b"USER ty\r\n", "1"),
        (b"STLS\r\n", "1"),
        (StartTls(), ""),
        (b"PASS pw-ty\r\n", "1"),
        (b"CAPA\r\n", "L"),
        (b"STLS\r\n", "1"),
        (b"USER ty\r\nPASS pw-ty\r\nSTAT\r\nQUIT\r\n", "1111C"),
    ], changed="a USER given before STLS is forgotten, so the PASS after the handshake fails"),
    Dialogue("standard", "pop3s", "the implicit-TLS port: greeting after the handshake, CAPA without STLS", [
        (Connect("pop3s"), "1"),
        (b"CAPA\r\nSTLS\r\nUSER ty\r\nPASS pw-ty\r\nSTAT\r\nQUIT\r\n", "L11111C"),
    ]),
    Dialogue("standard", "smtp_text_in_batch", "a whole transaction, its text and QUIT in one write; EHLO alone; bare CR", [
        (Connect("smtp"), "1"),
        (b"EHLO\r\n", "1"),
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<ta>\r\nDATA\r\nSubject: batch\r\n\r\nbare\rCR\r\n.\r\n"
         b"MAIL FROM:<zed@far>\r\nRCPT TO:<ta>\r\nDATA\r\n.\r\nQUIT\r\n", "11111111C"),
        (Connect("smtps"), "1"),
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<ta>\r\nDATA\r\nSubject: smtps\r\n\r\nover TLS\r\n.\r\nQUIT\r\n",
         "11111C"),
        (Connect("pop3"), "1"),
        (b"USER ta\r\nPASS pw-ta\r\nLIST\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n", "11LLLL1C"),
    ]),
    Dialogue("standard", "starttls_pipelined", "commands sent in clear behind STARTTLS and STLS are not taken", [
        (Connect("smtp"), "1"),
        (b"STARTTLS\r\nMAIL FROM:<zed@far>\r\n", "1"),
        (StartTls(), ""),
        (b"RCPT TO:<tb>\r\nQUIT\r\n", "11C"),
        (Connect("pop3"), "1"),
        (b"STLS\r\nUSER tb\r\n", "1"),
        (StartTls(), ""),
        (b"USER tb\r\nPASS pw-tb\r\nSTAT\r\nQUIT\r\n", "1111C"),
    ]),
    Dialogue("standard", "pop3_odd_arguments", "TOP with odd counts, LIST with extra arguments, DELE of all, QUIT", [
        (Connect("pop3"), "1"),
        (b"USER tc\r\nPASS pw-tc\r\n", "11"),
        (b"TOP 1 -1\r\nTOP 1 1 2\r\nTOP  1 1\r\nLIST 1 2\r\nUIDL 0\r\n", "LLL11"),
        (b"DELE 1\r\nDELE 2\r\nDELE 3\r\nLIST\r\nUIDL\r\nSTAT\r\nQUIT\r\n", "111LL1" + "1C"),
        (Connect("pop3"), "1"),
        (b"USER tc\r\nPASS pw-tc\r\nSTAT\r\nLIST\r\nQUIT\r\n", "111L1C"),
    ], fill=[("tc", FIXTURE)]),
]

STANDARD_PLAIN = [
    Dialogue("standard-plain", "large_message", "a message of 100 KB: its text over many reads, RETR and TOP of it", [
        (Connect("smtp"), "1"),
        (b"MAIL FROM:<zed@far>\r\nRCPT TO:<sl>\r\nDATA\r\n", "111"),
        (text_of(100000, b"Subject: large\r\n\r\n..dotted first\r\n") + b"\r\n.\r\n", "1"),
        (b"QUIT\r\n", "1C"),
        (Connect("pop3"), "1"),
        (b"USER sl\r\nPASS pw-sl\r\nLIST\r\nRETR 1\r\nTOP 1 2\r\nSTAT\r\nQUIT\r\n", "11LLL11C"),
    ]),
    Dialogue("standard-plain", "smtp_no_tls", "EHLO without STARTTLS and with the default size, STARTTLS refused", [
        (Connect("smtp"), "1"),
        (b"EHLO pc7\r\n", "1"),
        (b"STARTTLS\r\n", "1"),
        (b"QUIT\r\n", "1C"),
    ]),
    Dialogue("standard-plain", "pop3_no_tls", "CAPA without STLS, STLS refused", [
        (Connect("pop3"), "1"),
        (b"CAPA\r\n", "L"),
        (b"STLS\r\n", "1"),
        (b"QUIT\r\n", "1C"),
    ]),
]

STRICT_PLAIN = [
    Dialogue("strict-plain", "large_message", "a message of 100 KB: its text over many reads, RETR and TOP of it", [
        (Connect("smtp"), "1"),
        (b"RCPT TO:<sl>\r\n", "1"),
        (b"DATA\r\n", "1"),
        (text_of(100000, b"Subject: large\r\n\r\n..dotted first\r\n") + b"\r\n.\r\n", "1"),
        (b"QUIT\r\n", "1"),
        (Connect("pop3"), "1"),
        *user_pass("sl"),
        (b"LIST\r\n", "L"),
        (b"RETR 1\r\n", "L"),
        (b"TOP 1 2\r\n", "L"),
        (b"STAT\r\n", "1"),
        (b"QUIT\r\n", "1"),
    ]),
]

DIALOGUES = STRICT + STANDARD + STANDARD_PLAIN + STRICT_PLAIN
