"""Pieces shared by the fault campaigns: the programs under test, running them
with a time limit, the realistic installation, and readers for the keyed data
files, their index files and the production schedule file.

Standard library only: the campaigns run from a clean clone with python3.
"""
import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The production day of every campaign: a Tuesday, written month/day/year as
# the installation's default date format reads it.
PROD_DATE = "03/10/2026"

SAN_WORDS = ("AddressSanitizer", "runtime error:", "LeakSanitizer", "UndefinedBehaviorSanitizer")

# Sanitizer options of every child: stop at the first report with a status
# that cannot be mistaken for the programs' own 0, 1 and 2.
SAN_ENV = {
    "ASAN_OPTIONS": "abort_on_error=0:exitcode=86:detect_leaks=1:allocator_may_return_null=1:malloc_context_size=4",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:exitcode=87",
    "LSAN_OPTIONS": "exitcode=86",
}


def tree_dir(build):
    """The installation tree of a build directory (bin/, catalog/, zoneinfo/)."""
    t = os.path.join(os.path.abspath(build), "tree")
    for prog in ("vezerira", "vezerira-admin"):
        if not os.access(os.path.join(t, "bin", prog), os.X_OK):
            raise SystemExit("no %s in %s/bin: build first (make build, or pass --build)" % (prog, t))
    return t


class Scratch:
    """Where the variants and trials lie while their programs run: a directory
    of its own on a memory file system (/dev/shm) when there is one, else
    under the campaign's work directory; removed at the end. The programs'
    fsyncs cost nothing there, and they were most of a variant's wall time on
    a disk shared with other work; no campaign tests what reaches the disk
    (a kill leaves the same files on either). `--scratch DIR` chooses."""

    def __init__(self, chosen, work):
        if chosen:
            root = os.path.abspath(chosen)
        elif os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK | os.X_OK):
            root = "/dev/shm"
        else:
            root = work
        os.makedirs(root, exist_ok=True)
        import tempfile
        self.path = tempfile.mkdtemp(prefix="vezerira-faults-", dir=root)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        return False


def child_env(home):
    env = dict(os.environ)
    env.update(SAN_ENV)
    env["TARVELHOME"] = home
    env["LC_ALL"] = "C"
    for k in ("NLSPATH", "LC_MESSAGES", "CCCTEST", "SCHDEBUG", "TARDATESTRIP"):
        env.pop(k, None)
    return env


class Result:
    """One program run: status (negative: killed by that signal), hang, output."""

    def __init__(self, argv, status, hang, out, err, seconds):
        self.argv, self.status, self.hang = argv, status, hang
        self.out, self.err, self.seconds = out, err, seconds

    @property
    def crash(self):
        # A sanitizer ends the process with its own exit code; a signal is a crash.
        return not self.hang and self.status is not None and self.status < 0

    @property
    def sanitizer(self):
        text = self.err.decode("latin-1", "replace")
        return any(w in text for w in SAN_WORDS) or self.status in (86, 87)

    def brief(self):
        return "%s -> %s%s" % (" ".join(self.argv), "HANG" if self.hang else self.status,
                               " (sanitizer)" if self.sanitizer else "")


def run(argv, home, cwd=None, timeout=60, stdin=None, env=None):
    """Runs a program of the installation `home` with a time limit. A hang kills
    the whole process group so that no child (the rebuild's sort) is left."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd or home, env=env or child_env(home),
                         stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = p.communicate(stdin, timeout=timeout)
        return Result(argv, p.returncode, False, out, err, time.monotonic() - t0)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, err = p.communicate()
        return Result(argv, None, True, out, err, time.monotonic() - t0)


def admin(home, *args, timeout=60, wrap=()):
    return run(list(wrap) + [os.path.join(home, "bin", "vezerira-admin"), "--home", home] + list(args),
               home, timeout=timeout)


def select(home, prodsked="prodsked.out", timeout=60, date=PROD_DATE):
    """vezerira for the production day, started by a relative path so that the
    home comes from TARVELHOME (bin/ of a variant may be a link)."""
    return run(["bin/vezerira", "-date", date, "-prodsked", prodsked], home, timeout=timeout)


# ---------------------------------------------------------------------------
# The realistic installation.

WORKSTATIONS = ["MASTER", "FTA1", "FTA2", "BATCH-01", "LNX_WEB", "DBSRV"]
GENERATOR_VERSION = "4"


def ymd(y, m, d):
    return "%04d%02d%02d" % (y, m, d)


def days_in_month(y, m):
    if m == 2:
        return 29 if (y % 4 == 0 and y % 100 != 0) or y % 400 == 0 else 28
    return 30 if m in (4, 6, 9, 11) else 31


def calendars_text(rng):
    lines = ["# calendars of the fault campaigns' installation"]
    hol = ["HOLIDAYS \"public holidays\""]
    for y in (2025, 2026, 2027):
        hol.append(" " + " ".join(str(y) + md for md in ("0101", "0406", "0501", "0525", "0704",
                                                         "0901", "1126", "1225", "1226")))
    lines += hol
    lines.append("MONTHEND \"last day of the month\"")
    for y in (2025, 2026, 2027):
        lines.append(" " + " ".join(ymd(y, m, days_in_month(y, m)) for m in range(1, 13)))
    lines.append("PAYDAYS \"salary days, \\\"10th\\\" and 25th\"")
    for y in (2025, 2026, 2027):
        lines.append(" " + " ".join(ymd(y, m, d) for m in range(1, 13) for d in (10, 25)))
    lines.append("QUARTER \"quarter ends\" 03/31/2026 06/30/2026 09/30/2026 12/31/2026")
    lines.append("OFFDAYS \"plant shut\"")
    lines.append(" " + " ".join(ymd(2026, 3, d) for d in range(9, 14)))
    lines.append("AUDIT")
    lines.append(" 20260311 20260609")
    for c in range(12):
        dates = sorted({ymd(2026, m, rng.randint(1, days_in_month(2026, m))) for m in range(1, 13)
                        for _ in range(3)})
        if c % 3 == 0:
            dates.append("20260310")
        lines.append("BIZ%02d \"business calendar %d\"" % (c, c))
        lines.append(" " + " ".join(dates))
    return "\n".join(lines) + "\n"


CYCLES = [
    "ON EVERYDAY",
    "ON WEEKDAYS",
    "ON WORKDAYS",
    "ON MO, TU, FR",
    "ON TU, TH\nEXCEPT HOLIDAYS",
    "ON PAYDAYS",
    "ON PAYDAYS +1 WORKDAYS",
    "ON MONTHEND -1 WORKDAYS",
    "ON QUARTER +3 WEEKDAYS",
    "ON 03/07/2026, 03/10/2026 FDNEXT",
    "FREEDAYS OFFDAYS -SA\nON WORKDAYS",
    "FREEDAYS OFFDAYS -SA -SU\nON 03/11/2026 FDPREV",
    "ON WORKDAYS\nEXCEPT MONTHEND FDPREV",
    "ON REQUEST",
    "ON FREEDAYS",
    "ON AUDIT -1 WORKDAYS",
    "ON BIZ@@",
    "ON BIZ@@ +1 WORKDAYS\nEXCEPT 03/11/2026",
    "ON WEEKDAYS FDIGNORE\nEXCEPT BIZ@@ -2 DAYS",
]


def sched_name(i):
    return "S%05d" % i


def schedule_text(i, ws, rng, prev):
    cycle = rng.choice(CYCLES).replace("@@", "%02d" % rng.randrange(12))
    out = ["SCHEDULE %s#%s" % (ws, sched_name(i)),
           "# generated schedule %d of the fault campaigns" % i, cycle]
    if rng.random() < 0.6:
        out.append("AT %02d%02d%s" % (rng.randrange(24), rng.randrange(0, 60, 5),
                                       " + 1 DAYS" if rng.random() < 0.1 else ""))
    if rng.random() < 0.2:
        out.append("PRIORITY %d" % rng.randrange(100))
    if prev and rng.random() < 0.3:
        out.append("FOLLOWS " + rng.choice(prev))
    out.append("LIMIT %d" % rng.randint(5, 25))
    out.append(":")
    for j in range(1, rng.randint(2, 4)):
        if rng.random() < 0.08:
            # A line of more than 128 characters: stored in 127-character pieces.
            args = " ".join("--opt%d=%s" % (k, "x" * rng.randint(5, 20)) for k in range(rng.randint(8, 16)))
            out.append('%s#J%d SCRIPTNAME "/opt/app/bin/long.sh %s" STREAMLOGON batch' % (ws, j, args))
        else:
            out.append('%s#J%d SCRIPTNAME "/opt/app/bin/step%d.sh %s" STREAMLOGON batch'
                       % (ws, j, j, sched_name(i)))
        if rng.random() < 0.3:
            out.append(' DESCRIPTION "step %d of %s"' % (j, sched_name(i)))
        if j > 1:
            out.append(" FOLLOWS J%d" % (j - 1))
    out.append("END")
    return "\n".join(out) + "\n"


def schedules_text(n, rng, first=0, wss=WORKSTATIONS):
    """n schedules spread over the workstations, each file a workstation."""
    files = {ws: [] for ws in wss}
    prev = []
    for i in range(first, first + n):
        ws = wss[i % len(wss)]
        files[ws].append(schedule_text(i, ws, rng, prev[-40:]))
        prev.append("%s#%s" % (ws, sched_name(i)))
    return {ws: "\n".join(v) for ws, v in files.items() if v}


SECURITY_TEXT = """# the campaigns' security: the installing user and root, and the ops group
USER operators
  CPU=@ LOGON=root,%s
  CPU=@ GROUP=ops
BEGIN
  FILE NAME=PRODSKED ACCESS=BUILD,DISPLAY
  SCHEDULE CPU=@ NAME=@ ACCESS=@
  CALENDAR NAME=@ ACCESS=@
END
"""


def _fingerprint(tree):
    h = hashlib.sha256(GENERATOR_VERSION.encode())
    for prog in ("vezerira", "vezerira-admin"):
        st = os.stat(os.path.join(tree, "bin", prog))
        h.update(("%s %d %d" % (prog, st.st_size, st.st_mtime_ns)).encode())
    with open(__file__, "rb") as f:
        h.update(f.read())
    return h.hexdigest()[:16]


def must(r, what):
    if r.status != 0 or r.sanitizer:
        raise SystemExit("%s failed (%s):\n%s%s" % (what, r.brief(), r.out.decode(errors="replace"),
                                                 r.err.decode(errors="replace")))
    return r


def make_installation(tree, work, schedules=520, seed=1, deleted=200):
    """The campaigns' installation under work/base (cached by the programs and
    this generator): calendars, `schedules` schedules on six workstations, a
    security file and option files, all stored by the real vezerira-admin. A
    seventh workstation's `deleted` schedules are loaded and deleted again so
    that mastsked holds deleted records and its index has free pages."""
    base = os.path.join(work, "base")
    stamp = os.path.join(base, ".stamp")
    fp = "%s %d %d %d" % (_fingerprint(tree), schedules, seed, deleted)
    if os.path.exists(stamp) and open(stamp).read() == fp:
        return base
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(work, exist_ok=True)
    must(run([os.path.join(tree, "bin", "vezerira-admin"), "init", "--home", base, "--cpu", "MASTER"],
             work), "init")
    rng = random.Random(seed)
    src = os.path.join(base, "src")
    os.makedirs(src)

    def put(name, text):
        p = os.path.join(src, name)
        with open(p, "w") as f:
            f.write(text)
        return p

    must(admin(base, "load-calendars", put("calendars.txt", calendars_text(rng))), "load-calendars")
    gone = "".join("SCHEDULE TEMPWS#%s\nON EVERYDAY\n:\nTEMPWS#J1 DOCOMMAND \"true\" STREAMLOGON batch\nEND\n"
                   % sched_name(i) for i in range(90000, 90000 + deleted))
    must(admin(base, "load-schedules", put("tempws.txt", gone)), "load-schedules TEMPWS")
    files = [put(ws.lower() + ".txt", t) for ws, t in schedules_text(schedules, rng).items()]
    must(admin(base, "load-schedules", *files), "load-schedules")
    for i in range(90000, 90000 + deleted):
        must(admin(base, "delete-schedule", "TEMPWS#" + sched_name(i)), "delete-schedule")
    user = os.environ.get("USER") or os.environ.get("LOGNAME") or "root"
    import pwd
    try:
        user = pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        pass
    must(admin(base, "compile-security", put("security.txt", SECURITY_TEXT % user)), "compile-security")
    must(admin(base, "check"), "check of the new installation")
    with open(stamp, "w") as f:
        f.write(fp)
    return base


def baseline(home, date=PROD_DATE):
    """The undamaged installation's selection: prodsked text and dumps."""
    r = must(select(home, "prodsked.base", date=date), "vezerira on the installation")
    with open(os.path.join(home, "prodsked.base"), "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# Readers of the stored formats.

HDR = 94


def hexnum(b):
    try:
        return int(b.decode("ascii"), 16) if b and all(c in b"0123456789ABCDEF" for c in b) else None
    except UnicodeDecodeError:
        return None


class DataFile:
    """A keyed data file as it lies: header fields and its records by position."""

    def __init__(self, data):
        self.data = data
        self.nalt = hexnum(data[26:30]) or 0
        self.keys = []
        for k in range(self.nalt + 1):
            at = 30 + 12 * k
            self.keys.append(tuple(hexnum(data[at + 4 * f:at + 4 * f + 4]) or 0 for f in range(3)))
        self.records = []  # (pos, length, marker, links, body)
        pos = HDR
        while pos < len(data):
            nl = data.find(b"\n", pos)
            if nl < 0:
                break
            line = data[pos:nl + 1]
            links = [hexnum(line[2 + 8 * s:10 + 8 * s]) for s in range(self.nalt)]
            self.records.append((pos, len(line), line[:2], links, line[2 + 8 * self.nalt:-1]))
            pos = nl + 1
        self.by_pos = {r[0]: r for r in self.records}

    def link_at(self, pos, slot):
        return pos + 2 + 8 * slot

    def masters(self):
        """Live masters with their chains: {key: [(pos, len) of master and details]}."""
        out = {}
        k0 = self.keys[0]
        for pos, ln, mk, links, body in self.records:
            if mk != b"DM":
                continue
            key = body[k0[1]:k0[1] + k0[2]]
            recs = [(pos, ln)]
            for slot in range(self.nalt):
                p, steps = links[slot], 0
                while p and p in self.by_pos and steps < len(self.records):
                    r = self.by_pos[p]
                    recs.append((r[0], r[1]))
                    p = r[3][0] if r[3] else 0
                    steps += 1
            out[key] = recs
        return out


PAGE = 8192


class Index:
    """An index file: super block fields and its pages classified."""

    def __init__(self, data):
        self.data = data
        self.sup = struct.unpack(">7i", data[:28]) if len(data) >= 28 else None
        self.pages = []  # (offset, kind) kind: leaf, inner, free
        for off in range(PAGE, len(data) - PAGE + 1, PAGE):
            left, right, high, n, kb = struct.unpack(">5i", data[off:off + 20])
            kind = "free" if high == -2 else "leaf" if high == -1 else "inner"
            self.pages.append((off, kind, n, kb))


def parse_prodsked(text):
    """The schedules of a production schedule file in order: [(name, text)]."""
    out = []
    cur = None
    for line in text.decode("latin-1").split("\n"):
        if line.startswith("SCHEDULE "):
            if cur:
                out.append(cur)
            cur = [line.split()[1] if len(line.split()) > 1 else "?", [line]]
            continue
        if cur is None:
            continue
        if line.startswith("* Workstation ") or (line == "*" and cur[1][-1].startswith("END")):
            out.append(cur)
            cur = None
            continue
        cur[1].append(line)
        if line.rstrip() == "END":
            out.append(cur)
            cur = None
    if cur:
        out.append(cur)
    return [(n, "\n".join(t)) for n, t in out]


def schedule_records(data):
    """mastsked's schedules: {"WS#NAME": [(pos, len)...]} of each one's records."""
    df = DataFile(data)
    width = df.keys[0][2] // 2 if df.keys and df.keys[0][2] else 16
    out = {}
    for key, recs in df.masters().items():
        name = "%s#%s" % (key[:width].decode("latin-1").strip(), key[width:].decode("latin-1").strip())
        out[name] = recs
    return out
