#!/usr/bin/env python3
"""Selections while other processes write: every production schedule file
must be the selection of one database state between two writes.

Three writers loop until the selections are done: one loads ten schedules
alternately in two versions (one load file each), one deletes a schedule and
loads it again, one loads a calendar alternately with and without the
production date (five schedules run on it). The database therefore only ever
holds one of 2 x 2 x 2 states; the selection of each is computed first, one
state after the other, and every concurrent selection must equal one of them
byte for byte. vezerira waits for the locks, so each of its runs must end with
status 0; the admin tool never waits, so a write may be refused, but only with
the update-lock refusal. check must pass at the end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

LOCK_REFUSAL = b"the update lock could not be obtained"


def versioned(v):
    out = []
    for i in range(10):
        out.append("SCHEDULE MASTER#VER%02d\n# version %d of a schedule loaded over and over\n"
                   "ON %s\n%sPRIORITY %d\n:\nMASTER#J1 DOCOMMAND \"step %d\" STREAMLOGON batch\nEND\n"
                   % (i, v, "EVERYDAY" if v == 1 else "WEEKDAYS", "AT 0700\n" if v == 2 else "",
                      10 + i * v, v))
    return "\n".join(out)


DELME = ("SCHEDULE FTA1#DELME\n# deleted and loaded again\nON EVERYDAY\nAT 0615\n:\n"
         "FTA1#J1 DOCOMMAND \"true\" STREAMLOGON batch\nEND\n")


def calendar(v):
    dates = "20260309 20260310 20260311" if v == 1 else "20260309 20260311"
    return "CONC \"the calendar loaded over and over, version %d\" %s\n" % (v, dates)


ON_CONC = "".join("SCHEDULE FTA2#ONCONC%d\nON CONC\n:\nFTA2#J1 DOCOMMAND \"x\" STREAMLOGON batch\nEND\n" % i
                  for i in range(5))


def setup(tree, home):
    shutil.rmtree(home, ignore_errors=True)
    C.must(C.run([os.path.join(tree, "bin", "vezerira-admin"), "init", "--home", home, "--cpu", "MASTER"],
                 os.path.dirname(home)), "init")
    src = os.path.join(home, "src")
    os.makedirs(src)
    files = {}
    import random
    rng = random.Random(3)
    texts = {"calendars.txt": C.calendars_text(rng), "base.txt": "\n".join(C.schedules_text(60, rng).values()),
             "v1.txt": versioned(1), "v2.txt": versioned(2), "delme.txt": DELME,
             "cal1.txt": calendar(1), "cal2.txt": calendar(2), "onconc.txt": ON_CONC}
    for name, text in texts.items():
        files[name] = os.path.join(src, name)
        with open(files[name], "w") as f:
            f.write(text)
    for args in (["load-calendars", files["calendars.txt"]], ["load-calendars", files["cal1.txt"]],
                 ["load-schedules", files["base.txt"]], ["load-schedules", files["onconc.txt"]],
                 ["load-schedules", files["v1.txt"]], ["load-schedules", files["delme.txt"]]):
        C.must(C.admin(home, *args), " ".join(args[:1]))
    return files


def state_selections(home, files):
    """The selection of each of the eight states, reached one after the other."""
    out = {}
    for v in (1, 2):
        C.must(C.admin(home, "load-schedules", files["v%d.txt" % v]), "load")
        for d in (True, False):
            if d:
                C.must(C.admin(home, "load-schedules", files["delme.txt"]), "load")
            else:
                C.must(C.admin(home, "delete-schedule", "FTA1#DELME"), "delete")
            for c in (1, 2):
                C.must(C.admin(home, "load-calendars", files["cal%d.txt" % c]), "load")
                C.must(C.select(home, "prodsked.state"), "vezerira")
                with open(os.path.join(home, "prodsked.state"), "rb") as f:
                    out[f.read()] = "schedules v%d, DELME %s, calendar v%d" % (v, "in" if d else "out", c)
    C.must(C.admin(home, "load-schedules", files["delme.txt"]), "load")
    return out


class Writer(threading.Thread):
    def __init__(self, home, steps, stop):
        super().__init__(daemon=True)
        self.home, self.steps, self.stop = home, steps, stop
        self.done = self.refused = 0
        self.failures = []

    def run(self):
        i = 0
        while not self.stop.is_set():
            args = self.steps[i % len(self.steps)]
            r = C.admin(self.home, *args, timeout=120)
            if r.status == 0 and not r.sanitizer:
                self.done += 1
                i += 1  # a refused step is tried again, so the states stay the eight
            elif r.status == 1 and LOCK_REFUSAL in r.err and not r.sanitizer:
                self.refused += 1
                time.sleep(0.01)
            else:
                self.failures.append("%s\n%s" % (r.brief(), r.err.decode("latin-1")[-2000:]))
                return


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(C.ROOT, "build"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--selections", type=int, default=200)
    a = ap.parse_args()
    tree = C.tree_dir(a.build)
    work = os.path.abspath(a.work or os.path.join(a.build, "faults"))
    os.makedirs(work, exist_ok=True)
    home = os.path.join(work, "concurrency")
    files = setup(tree, home)
    states = state_selections(home, files)
    if len(states) != 8:
        print("the eight states do not select eight different files (%d)" % len(states))
        return 1
    stop = threading.Event()
    writers = [Writer(home, [["load-schedules", files["v2.txt"]], ["load-schedules", files["v1.txt"]]], stop),
               Writer(home, [["delete-schedule", "FTA1#DELME"], ["load-schedules", files["delme.txt"]]], stop),
               Writer(home, [["load-calendars", files["cal2.txt"]], ["load-calendars", files["cal1.txt"]]], stop)]
    for w in writers:
        w.start()
    bad = []
    seen = {}
    t0 = time.monotonic()
    for n in range(a.selections):
        out = "prodsked.%d" % (n % 4)
        r = C.select(home, out, timeout=120)
        if r.status != 0 or r.sanitizer:
            bad.append("selection %d: %s\n%s" % (n, r.brief(), r.err.decode("latin-1")[-2000:]))
            continue
        with open(os.path.join(home, out), "rb") as f:
            got = f.read()
        if got not in states:
            keep = os.path.join(home, "mismatch.%d" % n)
            shutil.copy(os.path.join(home, out), keep)
            bad.append("selection %d: the production schedule file (kept as %s) is the selection of no "
                       "database state" % (n, keep))
        else:
            seen[states[got]] = seen.get(states[got], 0) + 1
        if any(w.failures for w in writers):
            break
    stop.set()
    for w in writers:
        w.join()
        bad += w.failures
    chk = C.admin(home, "check")
    if chk.status != 0:
        bad.append("check afterwards: %s\n%s%s" % (chk.brief(), chk.out.decode("latin-1")[-3000:],
                                                   chk.err.decode("latin-1")[-1000:]))
    print("%d selections in %.0f s; writes done %s, refused for the lock %s; states seen: %d" % (
        a.selections, time.monotonic() - t0, [w.done for w in writers], [w.refused for w in writers], len(seen)))
    for k, v in sorted(seen.items()):
        print("  %-45s %d" % (k, v))
    if sum(w.done for w in writers) < 3:
        bad.append("the writers stored almost nothing: the runs did not overlap")
    for b in bad[:20]:
        print("FAIL " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
