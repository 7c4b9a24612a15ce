#!/usr/bin/env python3
"""make crash: writers killed or failed at random instants, then recovered.

Five operations run on copies of the campaigns' installation: a large
load-schedules (schedules replaced and new ones), load-calendars (calendars
replaced and new ones), delete-schedule, delete-calendar and rebuild. Each one
is killed with SIGKILL at --per-op random instants and has a write fail with
ENOSPC or EFBIG at half as many. An instant is the N-th call of one system
call of the writer's (pwrite64, write, ftruncate, fsync, rename, unlink and
their *at forms): strace stops the process there (inject ...:signal=KILL or
:error=ENOSPC/EFBIG:when=N), N drawn up to the number of those calls that a
whole run makes, counted once per operation. A third of the failed writes
come from a file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) instead.

After each trial: vezerira runs on the database as the writer left it (it must
refuse with status 1 or select exactly what one of the two states selects),
then rebuild and check (both must pass), then dump-schedules and
dump-calendars, which must equal the state before or the state after the
operation, never a mix.

Printed at the end, one line:
  kills=K faults=F recovered=R mixed=0 lost=0 elapsed_s=S
recovered: rebuild and check passed and both dumps equal one state, and the
  selection before the rebuild refused or equalled that of one state;
mixed: every stored schedule and calendar is as one of the two states has it,
  but the whole equals neither state (part of a load or delete is there), or
  the selection before the rebuild equals neither state's selection;
lost: a schedule or calendar is missing from both states' forms or stored in
  a form neither state has (a half-stored or destroyed definition), or rebuild
  or check failed so the database is not usable.
"""
import argparse
import json
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

# The elapsed time printed at the end counts from here: the installation,
# the counting runs and the two states of each writer are part of the cost.
START = time.monotonic()

SYSCALLS = ["pwrite64", "write", "ftruncate", "fsync", "rename", "renameat", "renameat2",
            "unlink", "unlinkat"]
WRITES = ["pwrite64", "write"]


def load_schedules_text(rng):
    """The large load: 150 stored schedules in a new version, 120 new ones."""
    texts = C.schedules_text(150, random.Random(77))
    out = []
    for ws, t in texts.items():
        out.append(t.replace("# generated schedule", "# version 2 of generated schedule")
                    .replace("LIMIT", "PRIORITY 55\nLIMIT"))
    new = C.schedules_text(120, random.Random(78), first=5000)
    out += list(new.values())
    return "\n".join(out)


def load_calendars_text():
    return ("HOLIDAYS \"public holidays, new list\" 20260101 20260310 20260406 20261225\n"
            "PAYDAYS \"salary days moved\" 20260309 20260311 20260325\n"
            "AUDIT 20260310 20260609\n"
            "NEWCAL \"a new calendar\" 20260310 20260311\n"
            "BIZ03 \"business calendar 3, new\" " +
            " ".join("2026%02d%02d" % (m, d) for m in range(1, 13) for d in (3, 10, 17)) + "\n")


def operations(base_home):
    """Name -> argv (after --home) of each operation; input files under src/."""
    src = os.path.join(base_home, "src")
    p1 = os.path.join(src, "crash-load-schedules.txt")
    p2 = os.path.join(src, "crash-load-calendars.txt")
    with open(p1, "w") as f:
        f.write(load_schedules_text(random.Random(5)))
    with open(p2, "w") as f:
        f.write(load_calendars_text())
    # The deleted schedule: the first one of FTA1 that the production day
    # selects, so that the selections before and after the delete differ.
    victim = None
    for line in C.baseline(base_home).decode("latin-1").splitlines():
        if line.startswith("SCHEDULE FTA1#"):
            victim = line.split()[1]
            break
    if victim is None:
        raise SystemExit("the installation selects no schedule of FTA1")
    return {
        "load-schedules": ["load-schedules", p1],
        "load-calendars": ["load-calendars", p2],
        "delete-schedule": ["delete-schedule", victim],
        "delete-calendar": ["delete-calendar", "PAYDAYS"],
        "rebuild": ["rebuild"],
    }


def copy_state(src_home, dst):
    """A working copy of an installation: kovrin/ and the top files copied,
    bin/, catalog/, zoneinfo/ and network/ linked."""
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(dst)
    for f in os.listdir(src_home):
        p = os.path.join(src_home, f)
        if f in ("bin", "catalog", "zoneinfo", "network", "src"):
            os.symlink(os.path.realpath(p), os.path.join(dst, f))
        elif f == "kovrin":
            shutil.copytree(p, os.path.join(dst, f), symlinks=True)
        elif os.path.isfile(p) and not f.startswith((".", "prodsked")):
            shutil.copy2(p, os.path.join(dst, f))


class State:
    """What a database state shows: both dumps and the selection."""

    def __init__(self, home):
        s = C.must(C.admin(home, "dump-schedules"), "dump-schedules")
        c = C.must(C.admin(home, "dump-calendars"), "dump-calendars")
        self.sched, self.cal = s.out, c.out
        r = C.select(home, "prodsked.state")
        self.select_status = r.status
        self.prodsked = open(os.path.join(home, "prodsked.state"), "rb").read() if r.status == 0 else b""


def split_dump(text, schedules):
    """A dump as {name: text}: schedules from SCHEDULE to END, calendars by
    their first line's name with their continuation lines."""
    out = {}
    if schedules:
        for name, t in C.parse_prodsked(text):
            out[name] = out.get(name, "") + t
        return out
    cur = None
    for line in text.decode("latin-1").split("\n"):
        if not line or line.startswith(("#", "*")):
            continue
        if not line[0].isspace():
            cur = line.split()[0]
            out[cur] = out.get(cur, "") + line + "\n"
        elif cur:
            out[cur] += line + "\n"
    return out


def judge(before, after, sched, cal):
    """'before', 'after', 'mixed' or 'lost' for the dumps of a recovered database."""
    if sched == before.sched and cal == before.cal:
        return "before"
    if sched == after.sched and cal == after.cal:
        return "after"
    for got, b, a, is_s in ((sched, before.sched, after.sched, True), (cal, before.cal, after.cal, False)):
        g, bb, aa = split_dump(got, is_s), split_dump(b, is_s), split_dump(a, is_s)
        for name in set(bb) | set(aa):
            if name not in g and name in bb and name in aa:
                return "lost"
        for name, t in g.items():
            if t != bb.get(name) and t != aa.get(name):
                return "lost"
    return "mixed"


def traced_env(home):
    """LeakSanitizer cannot work under ptrace: the traced writer runs without
    it (every run after the trial has it)."""
    env = C.child_env(home)
    env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0")
    return env


def trace_counts(home, argv):
    """The number of calls of each traced system call in one whole run."""
    log = os.path.join(home, "strace.count")
    r = C.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=" + ",".join(SYSCALLS)]
              + [os.path.join(home, "bin", "vezerira-admin"), "--home", home] + argv, home, timeout=300,
              env=traced_env(home))
    C.must(r, "counting run of " + " ".join(argv))
    counts = {}
    for line in open(log, encoding="latin-1"):
        m = re.match(r"\d+\s+(\w+)\(", line)
        if m and m.group(1) in SYSCALLS:
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return counts


def pick_instant(rng, counts, names):
    pool = [(s, counts.get(s, 0)) for s in names if counts.get(s, 0) > 0]
    total = sum(c for _, c in pool)
    i = rng.randrange(total)
    for s, c in pool:
        if i < c:
            return s, i + 1
        i -= c
    raise AssertionError


def trial_plan(seed, op, kind, n, counts, sizes):
    rng = random.Random("%d/%s/%s/%d" % (seed, op, kind, n))
    if kind == "kill":
        s, when = pick_instant(rng, counts, SYSCALLS)
        return {"op": op, "kind": "kill", "syscall": s, "when": when}
    if n % 3 == 2 and sizes[1] > sizes[0]:
        return {"op": op, "kind": "fsize", "limit": rng.randrange(sizes[0], sizes[1])}
    s, when = pick_instant(rng, counts, WRITES if rng.random() < 0.8 else ["ftruncate", "fsync"])
    return {"op": op, "kind": "fault", "syscall": s, "when": when,
            "errno": rng.choice(["ENOSPC", "EFBIG"]) if s in WRITES else "ENOSPC"}


def _limit(limit):
    def f():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return f


def run_trial(ctx, plan, home):
    copy_state(ctx["base"], home)
    argv = [os.path.join(home, "bin", "vezerira-admin"), "--home", home] + ctx["ops"][plan["op"]]
    env = C.child_env(home)
    if plan["kind"] != "fsize":
        env = traced_env(home)
    if plan["kind"] == "fsize":
        p = subprocess.run(argv, cwd=home, env=env, capture_output=True, preexec_fn=_limit(plan["limit"]),
                           timeout=300)
        op_status = p.returncode
    else:
        what = "signal=KILL" if plan["kind"] == "kill" else "error=" + plan["errno"]
        p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                            "trace=" + plan["syscall"], "-e",
                            "inject=%s:%s:when=%d" % (plan["syscall"], what, plan["when"])] + argv,
                           cwd=home, env=env, capture_output=True, timeout=300)
        op_status = p.returncode
        if plan["kind"] == "kill" and b"+++ killed by SIGKILL" not in p.stderr:
            # strace reports the tracee's death on its stderr with -qq off only;
            # the status tells: strace exits 128+9 for a killed tracee.
            pass
    # The files as the writer left them, kept as evidence of a failed trial.
    left = os.path.join(home, "left-by-writer")
    shutil.copytree(os.path.join(home, "kovrin"), left)
    sel = C.select(home, "prodsked.crash")
    ps = open(os.path.join(home, "prodsked.crash"), "rb").read() if sel.status == 0 else b""
    rb = C.admin(home, "rebuild")
    ck = C.admin(home, "check")
    ds = C.admin(home, "dump-schedules")
    dc = C.admin(home, "dump-calendars")
    before, after = ctx["states"][plan["op"]]
    rec = dict(plan)
    rec.update(op_status=op_status, select=sel.status, rebuild=rb.status, check=ck.status,
               op_err=p.stderr.decode("latin-1")[-600:])
    bad = [r for r in (sel, rb, ck, ds, dc) if r.hang or r.crash or r.sanitizer]
    if sel.status == 0:
        sel_state = "before" if ps == before.prodsked else "after" if ps == after.prodsked else "neither"
    else:
        sel_state = "refused" if sel.status == 1 else "status %s" % sel.status
    rec["select_state"] = sel_state
    if bad or rb.status != 0 or ck.status != 0 or ds.status != 0 or dc.status != 0:
        verdict = "lost"
        rec["why"] = "; ".join(r.brief() for r in (rb, ck, ds, dc) if r.status != 0 or r.sanitizer) + \
            (" " + (rb.out + rb.err + ck.out).decode("latin-1")[-1500:])
    else:
        verdict = judge(before, after, ds.out, dc.out)
        if verdict in ("before", "after") and sel_state in ("before", "after", "refused"):
            verdict = "recovered:" + verdict
        elif verdict in ("before", "after"):
            rec["why"] = "the selection before the rebuild %s" % sel_state
            verdict = "mixed"
    rec["verdict"] = verdict
    rec["sanitizer"] = any(r.sanitizer for r in (sel, rb, ck, ds, dc))
    return rec


_CTX = None


def _init(ctx):
    global _CTX
    _CTX = ctx
    # The states are rebuilt from their dumps in each worker (cheap to pickle).


def _work(plan):
    home = os.path.join(_CTX["scratch"], "c%d" % os.getpid())
    rec = run_trial(_CTX, plan, home)
    if not rec["verdict"].startswith("recovered"):
        ev = os.path.join(_CTX["results"], "%s-%s-%d" % (plan["op"], plan["kind"], plan["n"]))
        shutil.rmtree(ev, ignore_errors=True)
        shutil.copytree(os.path.join(home, "left-by-writer"), os.path.join(ev, "left-by-writer"))
        shutil.copytree(os.path.join(home, "kovrin"), os.path.join(ev, "after-rebuild"))
        if os.path.exists(os.path.join(home, "prodsked.crash")):
            shutil.copy(os.path.join(home, "prodsked.crash"), ev)
        with open(os.path.join(ev, "trial.json"), "w") as f:
            json.dump(rec, f, indent=1)
    return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(C.ROOT, "build"))
    ap.add_argument("--work", default=None, help="the installation and evidence (default BUILD/faults)")
    ap.add_argument("--scratch", default=None,
                    help="where the trials run (default: a directory of its own in /dev/shm)")
    ap.add_argument("--per-op", type=int, default=100, help="kills per operation (failed writes: half)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--ops", default="load-schedules,load-calendars,delete-schedule,delete-calendar,rebuild")
    ap.add_argument("--only", default=None, help="OP:KIND:N, one trial, left in WORK/crash-only")
    a = ap.parse_args()
    if shutil.which("strace") is None:
        raise SystemExit("strace is needed (apt-get install strace)")
    tree = C.tree_dir(a.build)
    work = os.path.abspath(a.work or os.path.join(a.build, "faults"))
    results = os.path.join(work, "crash-results")
    base = C.make_installation(tree, work)
    ops = operations(base)
    wanted = a.ops.split(",")
    t0 = START
    states, counts, sizes = {}, {}, {}
    before = State(base)
    for op in wanted:
        home = os.path.join(work, "crash-after-" + op)
        copy_state(base, home)
        size0 = max(os.path.getsize(os.path.join(home, "kovrin", f)) for f in os.listdir(os.path.join(home, "kovrin")))
        counts[op] = trace_counts(home, ops[op])
        size1 = max(os.path.getsize(os.path.join(home, "kovrin", f)) for f in os.listdir(os.path.join(home, "kovrin")))
        sizes[op] = (min(size0, size1), max(size0, size1))
        states[op] = (before, State(home))
        print("%s: %s" % (op, " ".join("%s=%d" % kv for kv in sorted(counts[op].items()))), file=sys.stderr)
    plans = []
    for op in wanted:
        for n in range(a.per_op):
            plans.append(trial_plan(a.seed, op, "kill", n, counts[op], sizes[op]) | {"n": n})
        for n in range(max(1, a.per_op // 2)):
            plans.append(trial_plan(a.seed, op, "fault", n, counts[op], sizes[op]) | {"n": n})
    ctx = {"base": base, "ops": ops, "states": states, "work": work, "results": results}
    if a.only:
        op, kind, n = a.only.split(":")
        plan = [p for p in plans if p["op"] == op and (p["kind"] == kind or (kind == "fault" and p["kind"] == "fsize"))
                and p["n"] == int(n)][0]
        rec = run_trial(ctx, plan, os.path.join(work, "crash-only"))
        print(json.dumps(rec, indent=1))
        return 0
    shutil.rmtree(results, ignore_errors=True)
    os.makedirs(results)
    tally = {"kills": 0, "faults": 0, "recovered": 0, "mixed": 0, "lost": 0}
    # How many writers the kill actually ended, and how many a failed write
    # made stop with status 1 (a writer may also finish its work despite it).
    hit = {"killed": 0, "refused": 0}
    detail = {}
    with C.Scratch(a.scratch, work) as scratch, \
            multiprocessing.Pool(a.jobs, _init, (dict(ctx, scratch=scratch),)) as pool:
        for done, rec in enumerate(pool.imap_unordered(_work, plans), 1):
            if done % 50 == 0:
                print("... %d of %d trials, %.0f s" % (done, len(plans), time.monotonic() - t0),
                      file=sys.stderr, flush=True)
            hit["killed"] += rec["kind"] == "kill" and rec["op_status"] == -9
            hit["refused"] += rec["kind"] != "kill" and rec["op_status"] == 1
            tally["kills" if rec["kind"] == "kill" else "faults"] += 1
            v = rec["verdict"]
            tally["recovered" if v.startswith("recovered") else v] += 1
            d = detail.setdefault(rec["op"], {})
            key = "%s %s, selection before rebuild %s" % (rec["kind"], v, rec["select_state"])
            d[key] = d.get(key, 0) + 1
            if not v.startswith("recovered") or rec["sanitizer"]:
                print("%s %s %d (%s %s): %s %s" % (rec["op"], rec["kind"], rec["n"], rec.get("syscall", "fsize"),
                                                  rec.get("when", rec.get("limit")), v, rec.get("why", "")[:300]),
                      file=sys.stderr, flush=True)
    elapsed = time.monotonic() - t0
    with open(os.path.join(results, "summary.json"), "w") as f:
        json.dump({"seed": a.seed, "per_op": a.per_op, "seconds": round(elapsed), "counts": counts,
                   "tally": tally, "hit": hit, "detail": detail}, f, indent=1, sort_keys=True)
    for op, d in sorted(detail.items()):
        for k, v in sorted(d.items()):
            print("  %-16s %-60s %d" % (op, k, v), file=sys.stderr)
    print("writers killed: %d of %d; writers stopped by the failed write: %d of %d" % (
        hit["killed"], tally["kills"], hit["refused"], tally["faults"]), file=sys.stderr)
    print("evidence: %s (%.0f s)" % (results, elapsed), file=sys.stderr)
    print("kills=%d faults=%d recovered=%d mixed=%d lost=%d elapsed_s=%d" % (
        tally["kills"], tally["faults"], tally["recovered"], tally["mixed"], tally["lost"],
        round(elapsed)))
    return 0 if tally["mixed"] == tally["lost"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
