#!/usr/bin/python3
# fuzz/make_corpus.py: writes the hand-made starting inputs of every fuzz target into
# fuzz/corpus/<target>/. Run it again after changing a case; the files are committed.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def counted(b):
    if isinstance(b, str):
        b = b.encode("latin-1")
    n = len(b)
    if n < 255:
        return bytes([n]) + b
    if n < 0xFFFE:
        return b"\xff" + struct.pack("<H", n) + b
    return b"\xff\xff\xff" + struct.pack("<I", n) + b


def wide(s):
    units = s.encode("utf-16-le")
    return b"\xff\xfe\xff" + bytes([len(units) // 2]) + units


def map_file(stamp, mailboxes, passwords):
    out = struct.pack("<I", stamp) + struct.pack("<H", len(mailboxes))
    for user, box in mailboxes:
        out += counted(user) + counted(box)
    out += struct.pack("<H", len(passwords))
    for user, pw in passwords:
        out += counted(user) + counted(pw)
    return out


def record(to, subject, name, size, stamp, spare=b"", flag=1):
    return (counted(to) + counted(spare) + counted(subject) + counted(name) +
            struct.pack("<HII", flag, size, stamp))


def index_file(last, records, first_tag=b"\xff\xff\x01\x00\x05\x00CMail", later=b"\x01\x80"):
    out = struct.pack("<HH", last, len(records))
    for i, rec in enumerate(records):
        out += (first_tag if i == 0 else later) + rec
    return out


def steps(*reads):
    """A session input: each read as a length byte and its bytes; None is a timer tick."""
    out = b""
    for r in reads:
        if r is None:
            out += b"\x00"
            continue
        if isinstance(r, str):
            r = r.encode("latin-1")
        while len(r) > 255:
            out += b"\xff" + r[:255]
            r = r[255:]
        out += bytes([len(r)]) + r
    return out


HASH = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2g"

CORPUS = {
    "map_reader": {
        "empty_directory": map_file(0x2f8a1b3c, [], []),
        "two_users": map_file(800000000, [("ann", "ann"), ("bob", "shared")],
                              [("ann", HASH), ("bob", HASH)]),
        "shared_mailbox": map_file(1, [("a", "box"), ("b", "box"), ("c", "box")], [("a", HASH)]),
        "duplicate_user": map_file(2, [("ann", "one"), ("ann", "two")], []),
        "missing_password": map_file(3, [("ann", "ann")], []),
        "long_name_255": map_file(4, [("u" * 255, "m" * 254)], []),
        "wide_string": struct.pack("<IH", 5, 1) + wide("ann") + counted("ann") + b"\x00\x00",
        "cut_in_pair": map_file(6, [("ann", "ann"), ("bob", "bob")], [])[:-5],
        "count_beyond_end": struct.pack("<IH", 7, 9) + counted("ann") + counted("ann"),
        "huge_length": struct.pack("<IH", 8, 1) + b"\xff\xff\xff\xff\xff\xff\x7f",
        "bytes_00_ff": map_file(9, [("a\x00b", "\xff\xfe"), ("../etc", "../../x")], []),
    },
    "index_reader": {
        "empty": struct.pack("<HH", 7, 0),
        "one_message": index_file(1, [record("ann", "", "/Pelorin/ann/ann.1", 5, 800000000)]),
        "three_messages": index_file(3, [
            record("ann@host", " Hi", "/Pelorin/ann/ann.1", 120, 1),
            record("ann", "", "/Pelorin/ann/ann.2", 30, 2),
            record("ann", " long " + "s" * 300, "/Pelorin/ann/ann.3", 2000, 3)]),
        "wrapped_number": index_file(0, [record("ann", "", "/Pelorin/ann/ann.999", 1, 4)]),
        "spare_kept": index_file(1, [record("ann", "", "r/ann/ann.1", 1, 5, spare=b"spare")]),
        "bad_first_tag": index_file(1, [record("ann", "", "r/ann/ann.1", 1, 6)],
                                    first_tag=b"\x01\x80"),
        "bad_class_name": index_file(1, [record("ann", "", "r/ann/ann.1", 1, 6)],
                                     first_tag=b"\xff\xff\x01\x00\x05\x00CMaiX"),
        "bad_schema": index_file(1, [record("ann", "", "r/ann/ann.1", 1, 6)],
                                 first_tag=b"\xff\xff\x02\x00\x05\x00CMail"),
        "bad_later_tag": index_file(2, [record("a", "", "r/a/a.1", 1, 6),
                                        record("a", "", "r/a/a.2", 1, 6)], later=b"\x02\x80"),
        "cut_record": index_file(1, [record("ann", "", "/Pelorin/ann/ann.1", 5, 7)])[:-3],
        "count_beyond_end": struct.pack("<HH", 1, 40000),
        "forty_messages": index_file(40, [record("ann", "", "r/ann/ann.%d" % n, n, n)
                                          for n in range(1, 41)]),
    },
    "profile_reader": {
        "typical": b"[Mail]\nPath=/var/mail/kelvra\nMailAda=$argon2id$v=19$x\n"
                   b"SmtpPort=2525\nPop3Port=1110\n[SerialNo]\nk=7\n",
        "crlf_and_comments": b"; comment\r\n[Mail]\r\nPath = /x \r\n# other\r\n[SerialNo]\r\n",
        "empty": b"",
        "duplicate_sections": b"[Mail]\nPath=a\n[Mail]\nPath=b\n[SerialNo]\nk=1\nk=2\n",
        "case_variants": b"[mail]\npath=a\n[SERIALNO]\nK=3\n",
        "no_final_newline": b"[Mail]\nPath=a",
        "broken_lines": b"[Mail\n=novalue\nkey\n[]\n[SerialNo]x\nk==1\n",
        "binary": b"\x00[Mail]\x00\nPath=\xff\xfe\n\n\n[Serial\x00No]\n",
    },
    "smtp_session": {
        "one_message": steps("HELO pc7\r\n", "MAIL FROM:<zed@far>\r\n", "RCPT TO:<ann>\r\n",
                             "DATA\r\n", "Subject: Hi\r\n\r\nHello\r\n.\r\n", "QUIT\r\n"),
        "two_recipients_split_end": steps("RCPT TO:<ann>\r\n", "RCPT TO:<bob@host>\r\n",
                                          "DATA\r\n", "Body\r\n", ".", "\r", "\n"),
        "unknown_last": steps("RCPT TO:<ann>\r\n", "RCPT TO:<nobody>\r\n", "DATA\r\n",
                              "x\r\n.\r\n"),
        "serial_header": steps("RCPT TO:<ann>\r\n", "DATA\r\n",
                               "x-serial_no: \r\nSubject: s\r\n\r\nbody\r\n.\r\n"),
        "closed_mid_data": steps("RCPT TO:<ann>\r\n", "DATA\r\n", "half a message\r\n"),
        "timer_mid_data": steps("RCPT TO:<ann>\r\n", "DATA\r\n", "text\r\n",
                                None, None, None, None, None, None, None, None, None, None,
                                ".\r\n"),
        "long_and_unknown": steps("X" * 81, "helo\r\n", "RC", "PT TO:<ann>\r\n", "MAIL x\r\n",
                                  "RCPT TO:ann\r\n", "RCPT TO:<ann\r\n", "RSET\r\n", "\r\n"),
        "hostile_names": steps("RCPT TO:<../ann>\r\n", "RCPT TO:<a/b@c>\r\n",
                               "RCPT TO:<\x00\xff>\r\n", "MAIL FROM:<\xff\x00>\r\n",
                               "DATA\r\n", "\x00\xff\r\n.\r\n"),
        "dot_lines": steps("RCPT TO:<ann>\r\n", "DATA\r\n", "..two dots\r\n.x\r\n",
                           ".\r\nQUIT\r\n", "\r\n.\r\n", "RSET\r\n"),
        "empty_data": steps("DATA\r\n", ".\r\n", "RCPT TO:<ann>\r\n", "DATA\r\n", ".\r\n"),
        # A first read of 128 bytes or more (its length byte has the high bit) talks to
        # the standard mode.
        "standard_pipelined": steps("EHLO pc7\r\nmail from: <zed@far> SIZE=20 BODY=8BITMIME\r\n"
                                    "RCPT TO:<ann>\r\nrcpt to: <nobody>\r\nDATA\r\nSubject: p\r\n\r\n"
                                    "..dot\r\nbody\r\n.\r\nMAIL FROM:<>\r\nRCPT TO:<bob@host>\r\nDATA\r\n",
                                    "x\r\n.", "\r\nNOOP\r\nVRFY ann\r\nQUIT\r\nHELO late\r\n"),
        "standard_long_lines": steps("HELO x\r\nNOOP " + "y" * 140, "y" * 400, "\r\nMAIL FROM:<a>\r\n"
                                     "RCPT TO:<ann>\r\nDATA\r\n" + "z" * 200, "z" * 900 + ".", "\r\nok\r\n.\r\n",
                                     "DATA\r\nRSET\r\nSTARTTLS\r\nXYZ\r\n\r\n"),
    },
    "pop3_session": {
        "logon_list_retr": steps("USER ann\r\n", "PASS secret\r\n", "STAT\r\n", "LIST\r\n",
                                 "RETR 1\r\n", "TOP 2 1\r\n", "QUIT\r\n"),
        "dele_quit": steps("USER ann\r\n", "PASS secret\r\n", "DELE 1\r\n", "DELE 3\r\n",
                           "LIST\r\n", "QUIT\r\n", "USER ann\r\n", "PASS secret\r\n",
                           "LIST\r\n"),
        "dele_rset_close": steps("USER ann\r\n", "PASS secret\r\n", "DELE 2\r\n", "RSET\r\n",
                                 "RSET\r\n", "DELE 2\r\n"),
        "bad_arguments": steps("USER ann\r\n", "PASS secret\r\n", "RETR\r\n", "RETR -1\r\n",
                               "RETR 99999999999\r\n", "TOP 1\r\n", "TOP 1 -5\r\n",
                               "TOP x y\r\n", "LIST 02\r\n", "DELE 0\r\n", "TOP\r\n"),
        "wrong_logons": steps("PASS secret\r\n", "USER Ann\r\n", "PASS secret\r\n",
                              "USER ann\r\n", "PASS SECRET\r\n", "STAT\r\n", "USER ann\r\n",
                              "PASS secret\r\n", "USER bob\r\n"),
        "hostile_names": steps("USER ../ann\r\n", "PASS secret\r\n", "USER a/b\r\n",
                               "PASS x\r\n", "USER \x00\xff\r\n", "PASS \xff\r\n"),
        "long_and_split": steps("USER " + "a" * 90 + "\r\n", "US", "ER ann\r\n", "user ann\r\n",
                                "USER ann", "PASS secret"),
        "timer_logged_on": steps("USER ann\r\n", "PASS secret\r\n", "DELE 1\r\n",
                                 None, None, None, None, None, None, None, None, None, None,
                                 "QUIT\r\n"),
        "other_user": steps("USER bob\r\n", "PASS pw\r\n", "STAT\r\n", "LIST 1\r\n",
                            "RETR 1\r\n", "QUIT\r\n"),
        # A first read of 128 bytes or more (its length byte has the high bit) talks to
        # the standard mode.
        "standard_pipelined": steps("CAPA\r\nuser ann\r\npass secret\r\nSTAT\r\nUIDL\r\nLIST\r\nRETR 1\r\n"
                                    "TOP 2 0\r\nDELE 1\r\nRSET\r\nNOOP\r\nDELE 3\r\nuidl 2\r\nuidl 3\r\n"
                                    "NOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\n", "STLS\r\nQU", "IT\r\nSTAT\r\n"),
        "standard_long_line": steps("USER " + "a" * 200, "a" * 100 + "\r\nUSER ann\r\n",
                                    "PASS secret\r\nLIST\r\nQUIT\r\n"),
    },
}

for target, cases in CORPUS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
