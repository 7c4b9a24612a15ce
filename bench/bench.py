#!/usr/bin/env python3
"""The whole-system figures in one line: a selection against reading the
database files, its scaling, its system calls and peak memory, a load of
the schedules against SQLite storing the same lines, and a rebuild of the
installation's database files.

    python3 bench/bench.py --build build-bench [--count N] [--runs R] [--cache DIR]

The installations are laid out by the selection benchmark (bench/selection)
and kept under DIR (default BUILD/bench-cache), one per size, so that a later
run reuses them. Every timed figure is the median of R runs (at least 5) on a
warm cache; the system calls are counted in a run of their own under strace.
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

DATE = "2026/03/10"  # the date the selection benchmark's installations are made for
DB_FILES = ("mastsked", "mastsked.KEY", "calendars", "calendars.KEY")


def run(argv, cwd=None, stdout=subprocess.DEVNULL):
    """Runs argv and returns (status, wall seconds, peak resident MB) from wait4."""
    start = time.perf_counter()
    with open(os.devnull, "rb") as devnull:
        proc = subprocess.Popen(argv, cwd=cwd, stdin=devnull, stdout=stdout,
                                stderr=subprocess.PIPE)
        err = proc.stderr.read()
        proc.stderr.close()
        _, status, ru = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("bench: %s ended with status %d:\n%s"
                 % (" ".join(argv), proc.returncode, err.decode(errors="replace")))
    return wall, ru.ru_maxrss / 1024.0


def median_of(runs, fn):
    walls, rss = [], []
    for _ in range(runs):
        w, m = fn()
        walls.append(w)
        rss.append(m)
    return statistics.median(walls), max(rss)


def installation(build, cache, count):
    """Lays out (or reuses) the installation of COUNT generated schedules and
    returns its directory; the generator leaves the text it loaded beside it."""
    d = os.path.join(cache, str(count))
    gen = os.path.join(build, "bench", "selection", "selection_bench")
    print("bench: installation of %d schedules in %s" % (count, d), file=sys.stderr)
    proc = subprocess.run([gen, str(count), d, "mixed"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit("bench: laying out %d schedules failed:\n%s"
                 % (count, proc.stderr.decode(errors="replace")))
    for f in ("scheds.txt", "cals.txt"):
        if not os.path.exists(os.path.join(d, f)):
            sys.exit("bench: %s lacks %s" % (d, f))
    return d


def db_dir(home):
    for sub in ("kovrin", "."):
        if os.path.exists(os.path.join(home, sub, "mastsked")):
            return os.path.join(home, sub)
    sys.exit("bench: no mastsked under %s" % home)


def floor(home, runs):
    """Reading the database files once, the way cat does."""
    db = db_dir(home)
    files = [os.path.join(db, f) for f in DB_FILES]
    run(["cat"] + files)  # warm the cache
    return median_of(runs, lambda: run(["cat"] + files))[0]


def selection(home, runs, plan):
    prog = os.path.join(home, "bin", "vezerira")
    argv = [prog, "-date", DATE, "-prodsked", plan]
    run(argv, cwd=home)  # warm the cache
    return median_of(runs, lambda: run(argv, cwd=home))


def count_selected(plan):
    with open(plan, "rb") as f:
        return sum(1 for line in f if line.startswith(b"SCHEDULE "))


def syscalls(home, plan, scratch):
    """The system calls of one selection, counted by strace in a run of its own."""
    out = os.path.join(scratch, "strace.txt")
    prog = os.path.join(home, "bin", "vezerira")
    run(["strace", "-f", "-c", "-o", out, prog, "-date", DATE, "-prodsked", plan], cwd=home)
    with open(out) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                # "100.00 secs usecs/call calls [errors] total"
                return int(fields[3])
    sys.exit("bench: no total in %s" % out)


def forecast(build, home, runs, scratch):
    """A forecast of 365 days from the benchmark's date as csv into a file: the
    selection of every date from one parse of each schedule."""
    admin = os.path.join(build, "tree", "bin", "vezerira-admin")
    out_path = os.path.join(scratch, "forecast.csv")
    argv = [admin, "--home", home, "forecast", "--from", "20260310", "--to", "20270309",
            "--format", "csv"]

    def once():
        with open(out_path, "wb") as out:
            return run(argv, cwd=home, stdout=out)

    once()  # warm the cache
    result = median_of(runs, once)
    with open(out_path, "rb") as f:
        rows = sum(1 for _ in f) - 1
    os.remove(out_path)
    return result[0], rows


def load(build, inst, runs, scratch):
    """load-schedules of the generated text into a fresh installation; the
    init and the calendars before it are not timed."""
    admin = os.path.join(build, "tree", "bin", "vezerira-admin")
    scheds = os.path.join(inst, "scheds.txt")
    cals = os.path.join(inst, "cals.txt")

    def once():
        home = os.path.join(scratch, "load")
        shutil.rmtree(home, ignore_errors=True)
        run([admin, "init", "--home", home, "--cpu", "MASTER", "--dateformat", "0"])
        run([admin, "--home", home, "load-calendars", cals])
        result = run([admin, "--home", home, "load-schedules", scheds])
        shutil.rmtree(home, ignore_errors=True)
        return result

    return median_of(runs, once)


def schedule_lines(path):
    """The generated text as (workstation, schedule, line number, line) rows:
    each SCHEDULE statement's lines up to the next one."""
    rows = []
    ws = name = None
    n = 0
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("SCHEDULE "):
                ws, _, name = line[9:].strip().partition("#")
                n = 0
            if ws is None:
                continue
            n += 1
            rows.append((ws, name, n, line))
    return rows


def sqlite_load(inst, runs, scratch):
    """SQLite storing the same lines in one transaction, in a table keyed by
    workstation, schedule and line number; reading and splitting the text is
    timed too, as the load reads its file."""
    scheds = os.path.join(inst, "scheds.txt")
    db = os.path.join(scratch, "lines.db")

    def once():
        for suffix in ("", "-journal", "-wal"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        start = time.perf_counter()
        rows = schedule_lines(scheds)
        con = sqlite3.connect(db, isolation_level=None)
        con.execute("CREATE TABLE lines (ws TEXT, sched TEXT, n INTEGER, text TEXT,"
                    " PRIMARY KEY (ws, sched, n)) WITHOUT ROWID")
        con.execute("BEGIN")
        con.executemany("INSERT INTO lines VALUES (?, ?, ?, ?)", rows)
        con.execute("COMMIT")
        con.close()
        wall = time.perf_counter() - start
        os.remove(db)
        return wall, 0.0

    return median_of(runs, once)[0]


# A child forked from this process starts with this process's peak memory as
# its own (the kernel keeps it across the exec), and the SQLite step leaves
# this process hundreds of megabytes large. So the rebuild is started by a
# small interpreter of its own, which reports its wall time and peak memory.
FRESH = """
import os, subprocess, sys, time
start = time.perf_counter()
proc = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
_, status, ru = os.wait4(proc.pid, 0)
print(time.perf_counter() - start, ru.ru_maxrss, os.waitstatus_to_exitcode(status))
"""


def run_fresh(argv):
    """run(argv), but from a new interpreter; (wall seconds, peak resident MB)."""
    proc = subprocess.run([sys.executable, "-c", FRESH] + argv, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fields = proc.stdout.split()
    if proc.returncode != 0 or len(fields) != 3 or fields[2] != b"0":
        sys.exit("bench: %s failed:\n%s" % (" ".join(argv), proc.stderr.decode(errors="replace")))
    return float(fields[0]), int(fields[1]) / 1024.0


def rebuild(build, home, runs, scratch):
    """vezerira-admin rebuild of a copy of the installation's database as the
    loads left it (records in load order, not key order). Each run gets a
    fresh copy, forced to disk before the timed rebuild so that writing the
    copy back is not counted; the rebuild's own forcing of its new files is."""
    admin = os.path.join(build, "tree", "bin", "vezerira-admin")
    copy = os.path.join(scratch, "rebuild")

    def once():
        shutil.rmtree(copy, ignore_errors=True)
        os.makedirs(copy)
        for f in os.listdir(home):
            p = os.path.join(home, f)
            if f == "kovrin":
                shutil.copytree(p, os.path.join(copy, f))
            elif os.path.isdir(p):
                os.symlink(os.path.realpath(p), os.path.join(copy, f))
            else:
                shutil.copy2(p, os.path.join(copy, f))
        os.sync()
        result = run_fresh([admin, "--home", copy, "rebuild"])
        shutil.rmtree(copy, ignore_errors=True)
        return result

    once()  # warm the cache
    return median_of(runs, once)


def rebuild_figures(rebuild_s, rebuild_rss):
    return " rebuild_s=%.3f rebuild_rss_mb=%.1f" % (rebuild_s, rebuild_rss)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--count", type=int, default=int(os.environ.get("BENCH_COUNT", 100000)))
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", 5)))
    ap.add_argument("--cache", default=None)
    a = ap.parse_args()
    if a.runs < 5:
        sys.exit("bench: at least 5 runs are needed for a median")
    if a.count < 10:
        sys.exit("bench: at least 10 schedules are needed (the count and a tenth of it)")
    build = os.path.abspath(a.build)
    cache = os.path.abspath(a.cache or os.path.join(build, "bench-cache"))
    os.makedirs(cache, exist_ok=True)

    big = installation(build, cache, a.count)
    small = installation(build, cache, a.count // 10)
    big_home, small_home = os.path.join(big, "inst"), os.path.join(small, "inst")

    scratch = tempfile.mkdtemp(prefix="vz-bench-")
    try:
        plan = os.path.join(scratch, "prodsked")
        floor_s = floor(big_home, a.runs)
        select_s, peak_rss = selection(big_home, a.runs, plan)
        selected = count_selected(plan)
        small_s, _ = selection(small_home, a.runs, os.path.join(scratch, "prodsked.small"))
        calls = syscalls(big_home, os.path.join(scratch, "prodsked.strace"), scratch)
        forecast_s, forecast_rows = forecast(build, big_home, a.runs, scratch)
        load_s, load_rss = load(build, big, a.runs, scratch)
        sqlite_s = sqlite_load(big, a.runs, scratch)
        rebuild_s, rebuild_rss = rebuild(build, big_home, a.runs, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print("schedules=%d selected=%d floor_s=%.3f select_s=%.3f ratio=%.1f scaling=%.2f"
          " peak_rss_mb=%.1f syscalls=%d load_s=%.3f sqlite_load_s=%.3f load_ratio=%.2f"
          " load_rss_mb=%.1f forecast_s=%.3f forecast_rows=%d forecast_ratio=%.1f"
          % (a.count, selected, floor_s, select_s, select_s / floor_s, select_s / small_s,
             peak_rss, calls, load_s, sqlite_s, load_s / sqlite_s, load_rss,
             forecast_s, forecast_rows, forecast_s / select_s)
          + rebuild_figures(rebuild_s, rebuild_rss))


if __name__ == "__main__":
    main()
