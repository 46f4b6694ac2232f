# bench/kelvra_bench.py
#
# What bench/load and bench/peers share for their side-by-side delivery figures: the
# disk's own write+fsync+rename+directory fsync cycle, Postfix's smtp-sink as the upper
# bound (started on a loopback port, stopped by its PID), the one statistics line
# kelvrad prints at exit when started with KELVRA_STATS=1, medians over repeated runs
# and a Markdown table that pastes as it is.
import os
import re
import shutil
import signal
import socket
import subprocess
import time

STATS_LINE = re.compile(rb"kelvrad stats: rounds=(\d+) deliveries=(\d+) maxround=(\d+)")
NOT_AVAILABLE = "n/a"


def disk_cycle(directory, size, count, deadline):
    """Files per second through write + fsync + rename + directory fsync, one after another
    on one thread: the most a store that makes each delivery durable on its own can do."""
    data = b"x" * size
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    start = time.monotonic()
    done = 0
    try:
        for i in range(count):
            if time.monotonic() > deadline:
                break
            tmp = os.path.join(directory, "probe.tmp")
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, data)
            os.fsync(fd)
            os.close(fd)
            os.rename(tmp, os.path.join(directory, "probe.%d" % i))
            os.fsync(dfd)
            done += 1
    finally:
        os.close(dfd)
    elapsed = time.monotonic() - start
    for i in range(done):
        os.unlink(os.path.join(directory, "probe.%d" % i))
    return done / elapsed if elapsed > 0 else 0.0


def parse_stats(text):
    """(rounds, deliveries, largest round) from the last statistics line in kelvrad's
    output, or None when this kelvrad prints none."""
    found = STATS_LINE.findall(text)
    if not found:
        return None
    return tuple(int(x) for x in found[-1])


def per_round(stats):
    """Mean deliveries per round of syncs, or None."""
    if not stats or stats[0] == 0:
        return None
    return stats[1] / stats[0]


def postfix_master_running():
    return subprocess.run(["pgrep", "-x", "master"], capture_output=True).returncode == 0


def have_sink():
    return shutil.which("smtp-sink") is not None


class Sink:
    """smtp-sink on a loopback port: accepts every message and discards it. Root must
    hand it a user to run as; it never touches Postfix's configuration or daemon."""

    def __init__(self, port):
        self.port = port
        args = ["smtp-sink", "-4"]
        if os.geteuid() == 0:
            args += ["-u", "nobody"]
        args += ["127.0.0.1:%d" % port, "128"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("smtp-sink did not start on port %d" % port)
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is not None:
            return
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)


def median(values):
    """The median of the values that are not None, or None when there are none."""
    have = sorted(v for v in values if v is not None)
    if not have:
        return None
    mid = len(have) // 2
    return have[mid] if len(have) % 2 else (have[mid - 1] + have[mid]) / 2


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, form="%.0f"):
    return NOT_AVAILABLE if value is None else form % value


def size_name(size):
    return "%d KB" % (size // 1024) if size % 1024 == 0 else "%d B" % size


def markdown(headers, rows):
    """A Markdown table; columns after the first two are right-aligned numbers."""
    out = ["| " + " | ".join(headers) + " |",
           "|" + "|".join("-" * (len(h) + 1) + (":" if i >= 2 else "-") for i, h in enumerate(headers)) + "|"]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(out)


def summarize(runs, keys):
    """Medians per cell over runs, a list of {(size, senders): {key: value}}; the ratios
    are medians of each run's own ratio (a shared disk's rate drifts between runs)."""
    cells = {}
    for run in runs:
        for cell, values in run.items():
            cells.setdefault(cell, []).append(values)
    return {cell: {k: median([v.get(k) for v in values]) for k in keys}
            for cell, values in cells.items()}


def add_relative(run, key):
    """Each cell's rate against 20 senders' and 1 sender's of the same size in that run."""
    for (size, senders), values in run.items():
        values["vs20"] = ratio(values[key], run.get((size, 20), {}).get(key))
        values["vs1"] = ratio(values[key], run.get((size, 1), {}).get(key))


def aims(cells, disk_what, sink_what="smtp-sink's rate"):
    """One line for each delivery aim that the cells ({(size, senders): medians}) speak to."""
    lines = []
    c = cells.get((1024, 20))
    if c and c.get("of_sink") is not None:
        lines.append("20 senders at 1 KB: %.2f of %s (aim: at least 0.50)" % (c["of_sink"], sink_what))
    for size in sorted({s for s, _ in cells}):
        c = cells.get((size, 50))
        if c and c.get("vs20") is not None:
            lines.append("50 senders at %s: %.2f of 20 senders' rate (aim: at least 1.00)"
                         % (size_name(size), c["vs20"]))
    c = cells.get((1024, 1))
    if c and c.get("of_disk") is not None:
        lines.append("1 sender at 1 KB: %.2f of %s (aim: at least 0.90)" % (c["of_disk"], disk_what))
    return lines
