# tests/robust/linked_files.py
#
# Symbolic links in a mailbox are refused, never followed: a mailbox's index (M.mbx),
# its ids file (M.uid) or the mailbox directory itself replaced by a link to somewhere
# outside the mail root, or the mailbox directory replaced by a link to another mailbox
# inside the root. Each delivery to that mailbox is answered 451 with an "-E" trace, a
# POP3 session's deletions write nothing through the link, and nothing the link leads
# to changes (kelvrad running as root would otherwise overwrite the link's target with
# the index or the ids list, or deliver into the other mailbox). Another mailbox is
# served throughout.
import os
import shutil
import sys

from kelvra_harness import Pop3, World, check, smtp_deliver

ACCEPTED = b"250 Mail accepted!\r\n"
REFUSED = b"451 SMTP resource lock,please try later\r\n"


def snapshot(top):
    out = {}
    for root, _, files in os.walk(top):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), top)] = f.read()
    return out


def link_away(world, which, outside):
    """Makes the link; gives the directory it leads to."""
    box = world.mailbox_dir("annbox")
    if which == "directory inside":
        shutil.copytree(box, os.path.join(outside, "annbox"))
        shutil.rmtree(box)
        os.symlink(world.mailbox_dir("bobbox"), box)
        return world.mailbox_dir("bobbox")
    if which == "directory":
        shutil.copytree(box, os.path.join(outside, "annbox"))
        shutil.rmtree(box)
        os.symlink(os.path.join(outside, "annbox"), box)
        return outside
    path = os.path.join(box, which)
    target = os.path.join(outside, "target")
    shutil.copy(path, target)
    os.unlink(path)
    os.symlink(target, path)
    return outside


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: linked_files.py KELVRAD KELVRA_USERS")
    cases = ("annbox.mbx", "annbox.uid", "directory", "directory inside")
    for which in cases:
        world = World(sys.argv[1], sys.argv[2], "links")
        try:
            world.add_user("ann", "annbox", "pw-ann")
            world.add_user("bob", "bobbox", "pw-bob")
            world.start()
            check(smtp_deliver(world.smtp_port, [b"ann"], b"Subject: first\r\n\r\nfirst") == ACCEPTED,
                  "the first message is accepted")
            check(smtp_deliver(world.smtp_port, [b"bob"], b"Subject: bob\r\n\r\nbob") == ACCEPTED,
                  "bob's first message is accepted")
            outside = os.path.join(world.dir, "outside")
            os.mkdir(outside)
            reached = link_away(world, which, outside)
            before = snapshot(reached)
            reply = smtp_deliver(world.smtp_port, [b"ann"], b"Subject: again\r\n\r\nagain")
            check(reply == REFUSED, "%s as a link: the delivery is answered %r, not %r" % (which, reply, REFUSED))
            check(b"-E mail store error for ann" in world.trace() or b"-E mail index not saved for ann" in world.trace(),
                  "%s as a link: the refusal is traced" % which)
            p = Pop3(world.pop3_port, b"ann", b"pw-ann")
            try:
                p.ask(b"DELE 1\r\n")
                p.ask(b"QUIT\r\n")
            except (AssertionError, OSError):
                pass                     # closed after "-ERR mail read error" (a QUIT sent after it may meet a reset)
            finally:
                p.close()
            check(snapshot(reached) == before, "%s as a link: nothing the link leads to changed" % which)
            check(smtp_deliver(world.smtp_port, [b"bob"], b"Subject: bob\r\n\r\nbob") == ACCEPTED,
                  "another mailbox is served")
            world.stop()
        finally:
            world.cleanup()
    print("%d passed, 0 failed" % len(cases))


if __name__ == "__main__":
    main()
