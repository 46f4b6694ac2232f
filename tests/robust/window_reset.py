#!/usr/bin/python3
# tests/robust/window_reset.py KELVRA KELVRA_USERS
#
# The desktop window (the real kelvra program on Qt's offscreen platform) with TLS on:
# POP3S readers that reset the connection in the middle of a large RETR, after reading
# part of it or none, while the server's TLS writes to them are under way. A write to
# a reset connection raises SIGPIPE unless the process ignores it; the window must stay
# up and go on serving POP3S and plain POP3.
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvra_harness import Fault, World, check  # noqa: E402
from stalled_clients import Reader, Tls, deliver, numbered_text, start, stored  # noqa: E402

# (bytes read before the reset, the reader's receive buffer)
RESETS = [
    (0, 4096),
    (1 << 20, 256 << 10),
    (64 << 10, 4096),
]


def main():
    kelvra, users_tool = sys.argv[1], sys.argv[2]
    world = World(kelvra, users_tool, "window")
    try:
        tls = Tls(world)
        world.add_user("ann", "ann", "pw-ann")
        world.set_mail_key("Protocol", "standard")
        world.set_mail_key("MaxMessageSize", 0)
        tls.configure(world)
        start(world, tls, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        deliver(world, "ann", numbered_text(b"big", 8 << 20))
        deliver(world, "ann", numbered_text(b"small", 1000))
        big, small = stored(world, "ann", 0), stored(world, "ann", 1)
        for nbytes, rcvbuf in RESETS:
            r = Reader(world, tls.pop3s_port, b"ann", tls=tls, rcvbuf=rcvbuf)
            r.retr_head(1, nbytes)
            time.sleep(0.2)              # the server's TLS writes fill the socket
            r.close(reset=True)
            time.sleep(0.3)              # and meet the reset
            check(world.alive(), "the window survives a POP3S reader's reset after %d bytes"
                  " of RETR (status %s)" % (nbytes, world.proc.poll()))
        for port, over_tls in ((tls.pop3s_port, tls), (world.pop3_port, None)):
            r = Reader(world, port, b"ann", tls=over_tls)
            check(r.retr(2) == small, "the window serves a RETR after the resets")
            check(r.retr(1) == big, "the window serves a large RETR whole after the resets")
            r.close()
        check(world.alive(), "the window is still running")
    finally:
        world.cleanup()
    print("window: %d POP3S readers reset mid-RETR; the window stayed up and served POP3S and"
          " POP3 whole" % len(RESETS))


if __name__ == "__main__":
    try:
        main()
    except Fault as e:
        print("FAULT: %s" % e)
        sys.exit(1)
