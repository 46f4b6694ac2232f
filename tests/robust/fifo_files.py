# tests/robust/fifo_files.py
#
# A FIFO in the place of a mailbox's files must not hang the server: opened blocking,
# it would wait for a writer, and with it the one loop thread, every session and
# SIGTERM. A FIFO as the ids file or as the index makes that mailbox's deliveries
# answer 451 with an "-E" trace, and the FIFO stays; a FIFO as a message file makes its
# RETR and TOP answer "-ERR mail read error". Every other mailbox is served throughout,
# and the daemon stops on SIGTERM.
import os
import sys

from kelvra_harness import Pop3, World, check, smtp_deliver

ACCEPTED = b"250 Mail accepted!\r\n"
REFUSED = b"451 SMTP resource lock,please try later\r\n"


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: fifo_files.py KELVRAD KELVRA_USERS")
    cases = [("annbox.uid", REFUSED, False), ("annbox.mbx", REFUSED, False)]
    for name, wanted, replaced in cases:
        world = World(sys.argv[1], sys.argv[2], "fifo")
        try:
            world.add_user("ann", "annbox", "pw-ann")
            world.add_user("bob", "bobbox", "pw-bob")
            world.start()
            check(smtp_deliver(world.smtp_port, [b"ann"], b"Subject: first\r\n\r\nfirst") == ACCEPTED,
                  "the first message is accepted")
            path = os.path.join(world.mailbox_dir("annbox"), name)
            os.unlink(path)
            os.mkfifo(path)
            for i in range(2):
                reply = smtp_deliver(world.smtp_port, [b"ann"], b"Subject: again\r\n\r\nagain %d" % i)
                check(reply == wanted, "%s as a FIFO: delivery %d answered %r, not %r" % (name, i, reply, wanted))
            check(smtp_deliver(world.smtp_port, [b"bob"], b"Subject: bob\r\n\r\nbob") == ACCEPTED,
                  "another mailbox is served")
            check(os.path.isfile(path) == replaced, "%s is %s" % (name, "a file now" if replaced else "left alone"))
            if not replaced:
                check(b"-E mail store error for ann" in world.trace(), "the refusal is traced")
            world.stop()
        finally:
            world.cleanup()
    message_file_fifo(sys.argv[1], sys.argv[2])
    print("3 passed, 0 failed")


def message_file_fifo(kelvrad, users):
    world = World(kelvrad, users, "fifo")
    try:
        world.add_user("ann", "annbox", "pw-ann")
        world.add_user("bob", "bobbox", "pw-bob")
        world.start()
        check(smtp_deliver(world.smtp_port, [b"ann"], b"Subject: first\r\n\r\nfirst") == ACCEPTED,
              "the first message is accepted")
        path = os.path.join(world.mailbox_dir("annbox"), "annbox.1")
        os.unlink(path)
        os.mkfifo(path)
        pop = Pop3(world.pop3_port, b"ann", b"pw-ann")
        for command in (b"RETR 1\r\n", b"TOP 1 0\r\n"):
            reply = pop.ask(command)
            check(reply == b"-ERR mail read error\r\n", "%r of a FIFO answered %r" % (command, reply))
        pop.close()
        check(smtp_deliver(world.smtp_port, [b"bob"], b"Subject: bob\r\n\r\nbob") == ACCEPTED,
              "another mailbox is served")
        world.stop()
    finally:
        world.cleanup()


if __name__ == "__main__":
    main()
