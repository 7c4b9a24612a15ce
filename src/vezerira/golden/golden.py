#!/usr/bin/python3
"""The golden comparison of the selection: vezerira's exit status, standard
output, standard error and production schedule file, for every run below,
against the expectations recorded in expected/ beside this script.

The installations are laid out by the real admin tool of the tree under test
(init, load-calendars, load-schedules) in a temporary directory:
  main   a few hundred generated schedules on three workstations (every day
         word, dates, calendars, REQUEST, offsets of each unit both ways, free-day
         rules, several ON and EXCEPT groups, FREEDAYS calendars with -SA/-SU, AT
         with day offsets and zones, PRIORITY numbers and HI/GO, FOLLOWS within
         and across workstations, to schedules that do not exist or do not run,
         calendars that do not exist), year/month/day dates;
  v0     a version-0 database (8-character names), month/day/year dates;
  demo   the installation of examples/demo.
The groups of runs, one expectation file each:
  dates    main on 45 production dates (weekends, holidays, month, quarter and
           year ends, the leap day, the days around the free-day calendars);
  scheds   main with -scheds lists (requested, unknown, ON REQUEST, wildcards,
           standard input) with a date and with -date 0, and a few command lines;
  syntax   main with a syntax error patched into one schedule's stored text (the
           loader refuses bad text), at many positions, each on three dates;
  damage   main with its records or index damaged in fixed ways, each on two dates;
  stale    main with an index older than its data file and the other way round;
  v0, demo their installations on a few dates and lists.

Each run records the exit status, standard output and standard error (the
temporary directory's path and the installation owner's name in the banner
made neutral), and the production schedule file: whole when small, otherwise
its size, sha256 and its "*" and SCHEDULE lines in order.

  golden.py --check --tree BUILD/tree     compare (what CTest runs)
  golden.py --record --tree BUILD/tree    write the expectations again

Record only when the program's behaviour is meant to change.
Standard library only.
"""
import argparse
import concurrent.futures
import difflib
import hashlib
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
EXPECTED = os.path.join(HERE, "expected")
DEMO = os.path.join(ROOT, "examples", "demo")

# A prodsked file up to this size is recorded whole.
WHOLE_FILE = 3000


# ---------------------------------------------------------------------------
# A random source of our own (splitmix64), so that the generated text does not
# depend on the Python release.

class Rng:
    def __init__(self, seed):
        self.s = seed & 0xFFFFFFFFFFFFFFFF

    def next(self):
        self.s = (self.s + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def choice(self, seq):
        return seq[self.below(len(seq))]

    def chance(self, percent):
        return self.below(100) < percent


SEED = 20261228


# ---------------------------------------------------------------------------
# Dates.

def leap(y):
    return (y % 4 == 0 and y % 100 != 0) or y % 400 == 0


def days_in_month(y, m):
    if m == 2:
        return 29 if leap(y) else 28
    return 30 if m in (4, 6, 9, 11) else 31


def ymd(y, m, d):
    return "%04d%02d%02d" % (y, m, d)


def weekday(y, m, d):
    """0 Monday .. 6 Sunday."""
    t = [0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4]
    yy = y - 1 if m < 3 else y
    return (yy + yy // 4 - yy // 100 + yy // 400 + t[m - 1] + d + 6) % 7


class DateFmt:
    def __init__(self, order):
        self.order = order  # "ymd" or "mdy"

    def __call__(self, y, m, d):
        if self.order == "ymd":
            return "%04d/%02d/%02d" % (y, m, d)
        return "%02d/%02d/%04d" % (m, d, y)


YEARS = (2025, 2026, 2027, 2028)


def calendars_text(rng, fmt):
    """Calendars over 2025-2028 (dates as year, month, day, which every
    installation reads, and some in the installation's own format)."""
    cals = []
    hol = []
    for y in YEARS:
        hol += [ymd(y, 1, 1), ymd(y, 4, 6), ymd(y, 5, 1), ymd(y, 5, 25), ymd(y, 7, 4),
                ymd(y, 9, 1), ymd(y, 11, 26), ymd(y, 12, 25), ymd(y, 12, 26)]
    cals.append(("HOLIDAYS", "public holidays", hol))
    cals.append(("MONTHEND", "last day of the month",
                 [ymd(y, m, days_in_month(y, m)) for y in YEARS for m in range(1, 13)]))
    cals.append(("MONTHBEG", "", [ymd(y, m, 1) for y in YEARS for m in range(1, 13)]))
    cals.append(("PAYDAYS", "salary days, \\\"10th\\\" and 25th",
                 [ymd(y, m, d) for y in YEARS for m in range(1, 13) for d in (10, 25)]))
    cals.append(("QUARTER", "quarter ends",
                 [ymd(y, m, days_in_month(y, m)) for y in YEARS for m in (3, 6, 9, 12)]))
    cals.append(("YEAREND", "", [fmt(y, 12, 31) for y in YEARS]))
    # The free-day calendars: a plant shut over the year end and in March 2026
    # (weekend days included), a summer shut, and a calendar of Saturdays.
    off = [ymd(y, 12, d) for y in YEARS for d in range(20, 32)]
    off += [ymd(2026, 3, d) for d in range(7, 14)]
    cals.append(("OFFDAYS", "plant shut", sorted(off)))
    cals.append(("SHUTDOWN", "", [ymd(2026, 7, d) for d in range(1, 11)]))
    sats = [ymd(y, m, d) for y in (2026,) for m in (3, 4) for d in range(1, days_in_month(y, m) + 1)
            if weekday(y, m, d) == 5]
    cals.append(("SATCAL", "some Saturdays", sats))
    cals.append(("AUDIT", "", [ymd(2026, 3, 11), ymd(2026, 6, 9), ymd(2026, 12, 29)]))
    cals.append(("ONEDAY", "", [ymd(2026, 3, 10)]))
    # Names that begin like the words of days: the rules read some of them
    # as those words away from the production date.
    cals.append(("WEEKDAYX", "", [ymd(2026, 3, 9), ymd(2026, 3, 14), ymd(2026, 12, 28)]))
    cals.append(("WORKDAYZ", "", [ymd(2026, 3, 10), ymd(2026, 3, 15)]))
    cals.append(("FREEDAYZ", "", [ymd(2026, 3, 10), ymd(2026, 3, 14)]))
    cals.append(("DAYTIME", "", [ymd(2026, 3, 13), ymd(2026, 3, 16)]))
    for c in range(8):
        dates = set()
        while len(dates) < 40:
            y = YEARS[rng.below(len(YEARS))]
            m = 1 + rng.below(12)
            dates.add(ymd(y, m, 1 + rng.below(days_in_month(y, m))))
        if c % 3 == 0:
            dates.add(ymd(2026, 3, 10))
        cals.append(("BIZ%02d" % c, "business calendar %d" % c if c % 2 else "", sorted(dates)))
    lines = ["# calendars of the golden comparison"]
    for name, desc, dates in cals:
        head = name + (' "%s"' % desc if desc else "")
        lines.append(head)
        for i in range(0, len(dates), 12):
            lines.append(" " + " ".join(dates[i:i + 12]))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# Generated schedules.

DAY_WORDS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU", "WEEKDAYS", "WORKDAYS", "EVERYDAY",
             "FREEDAYS"]
EXCEPT_WORDS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU", "WEEKDAYS", "WORKDAYS", "FREEDAYS"]
CALS = ["HOLIDAYS", "MONTHEND", "MONTHBEG", "PAYDAYS", "QUARTER", "YEAREND", "OFFDAYS",
        "SHUTDOWN", "SATCAL", "AUDIT", "ONEDAY", "WEEKDAYX", "WORKDAYZ", "FREEDAYZ", "DAYTIME",
        "BIZ00", "BIZ01", "BIZ02", "BIZ03", "BIZ04", "BIZ05", "BIZ06", "BIZ07"]
UNITS = ["DAYS", "WEEKDAYS", "WORKDAYS", "DAY", "WEEKDAY", "WORKDAY"]
FD_RULES = ["FDNEXT", "FDPREV", "FDIGNORE"]
FREE_OPTS = ["", "-SA", "-SU", "-SA -SU", "-SU -SA"]
FREE_CALS = ["OFFDAYS", "SHUTDOWN", "SATCAL", "HOLIDAYS", "ONEDAY"]

# Dates that schedules name: around the runs' production dates.
NAMED_DATES = [(2026, 3, 7), (2026, 3, 8), (2026, 3, 9), (2026, 3, 10), (2026, 3, 11),
               (2026, 3, 14), (2026, 3, 15), (2026, 3, 31), (2026, 4, 4), (2026, 4, 6),
               (2026, 5, 1), (2026, 7, 4), (2026, 12, 25), (2026, 12, 26), (2026, 12, 31),
               (2027, 1, 1), (2028, 2, 29), (2025, 12, 31)]


def item(rng, fmt, except_clause, missing_cals):
    k = rng.below(10)
    if k < 2:
        return fmt(*rng.choice(NAMED_DATES))
    if k < 5:
        return rng.choice(EXCEPT_WORDS if except_clause else DAY_WORDS)
    cal = rng.choice(CALS)
    if missing_cals and rng.chance(4):
        cal = "NOCAL%d" % rng.below(3)
    if k < 7:
        return cal
    return "%s %s%d %s" % (cal, rng.choice("+-"), 1 + rng.below(5), rng.choice(UNITS))


def group(rng, fmt, except_clause, missing_cals):
    n = 1 + rng.below(3)
    items = [item(rng, fmt, except_clause, missing_cals) for _ in range(n)]
    if not except_clause and rng.chance(6):
        items.insert(rng.below(len(items) + 1), "REQUEST")
    rule = rng.choice(FD_RULES) if rng.chance(40) else ""
    return ", ".join(items), rule


def run_cycle(rng, fmt, missing_cals):
    lines = []
    if rng.chance(15):
        opts = rng.choice(FREE_OPTS)
        lines.append(("FREEDAYS %s %s" % (rng.choice(FREE_CALS), opts)).rstrip())
    groups = 1 + (rng.below(3) if rng.chance(35) else 0)
    on = []
    for g in range(groups):
        items, rule = group(rng, fmt, False, missing_cals)
        on.append(("ON %s %s" % (items, rule)).rstrip())
    if groups > 1 and rng.chance(20):
        on.append("ON REQUEST")
    lines.append(" ".join(on) if rng.chance(50) else "\n".join(on))
    if rng.chance(40):
        ex = []
        for g in range(1 + (rng.below(2) if rng.chance(40) else 0)):
            items, rule = group(rng, fmt, True, missing_cals)
            # An EXCEPT group without a rule of its own after one with a rule.
            if g == 1 and rng.chance(60):
                rule = ""
            ex.append(("EXCEPT %s %s" % (items, rule)).rstrip())
        lines.append("\n".join(ex))
    return lines


def at_clause(rng):
    t = "%02d%02d" % (rng.below(24), rng.choice([0, 5, 15, 30, 45, 59]))
    s = "AT " + t
    if rng.chance(15):
        s += " %s %s" % (rng.choice(["TZ", "TIMEZONE"]), rng.choice(["UTC", "GMT"]))
    if rng.chance(20):
        n = rng.choice([1, 1, 2, 3, 45])
        s += " + %d %s" % (n, "DAY" if n == 1 and rng.chance(50) else "DAYS")
    return s


def jobs(rng, ws, name, count):
    out = []
    prev = None
    for j in range(1, count + 1):
        bare = "%s_J%d" % (name[:4], j) if rng.chance(50) else "J%d" % j
        job = "%s#%s" % (ws, bare) if rng.chance(50) else bare
        if rng.chance(30):
            out.append('%s DOCOMMAND "/opt/app/bin/run --step %d %s" STREAMLOGON batch' % (job, j, name))
        else:
            out.append('%s SCRIPTNAME "/opt/app/bin/step%d.sh %s" STREAMLOGON batch' % (job, j, name))
        if rng.chance(30):
            out.append(' DESCRIPTION "step %d of %s"' % (j, name))
        if j == count and rng.chance(30):
            out.append(" RECOVERY RERUN")
        if prev and rng.chance(50):
            out.append(" FOLLOWS " + prev)
        if rng.chance(10):
            out.append(" AT 1%d00 PRIORITY %d" % (j % 10, rng.below(100)))
        prev = bare
    return out


def generated(rng, fmt, workstations, count, name_of, missing_cals, extra_follows):
    """count schedules spread over workstations; returns (text, names by
    index as (ws, name))."""
    texts, names = [], []
    for i in range(count):
        ws = workstations[i % len(workstations)]
        name = name_of(i)
        names.append((ws, name))
        out = ["SCHEDULE %s#%s" % (ws, name), "# generated schedule %d" % i]
        out += run_cycle(rng, fmt, missing_cals)
        if rng.chance(50):
            out.append(at_clause(rng))
        if rng.chance(30):
            r = rng.below(10)
            out.append("PRIORITY " + ("HI" if r == 0 else "GO" if r == 1 else str(rng.below(100))))
        if i > 0 and rng.chance(45):
            deps = []
            for _ in range(1 + (1 if rng.chance(25) else 0)):
                j = rng.below(i)
                pws, pname = names[j]
                r = rng.below(10)
                if r < 4 and pws == ws:
                    deps.append(pname)
                elif r < 8:
                    deps.append("%s#%s" % (pws, pname))
                elif r == 8:
                    deps.append("%s#%s.%s" % (pws, pname, rng.choice(["J1", "@"])))
                else:
                    deps.append(rng.choice(extra_follows))
            out.append("FOLLOWS " + ", ".join(deps))
        if rng.chance(20):
            out.append("LIMIT %d" % rng.below(30))
        if rng.chance(10):
            out.append("CARRYFORWARD")
        if rng.chance(10):
            out.append("UNTIL %02d00" % rng.below(24))
        out.append(":")
        out += jobs(rng, ws, name, 1 + rng.below(3))
        out.append("END")
        texts.append("\n".join(out) + "\n")
    return "\n".join(texts), names


# Schedules written out, one per kind, so that every combination is there
# whatever the generator draws. (name, workstation, run cycle and keywords.)
def systematic(fmt):
    out = []
    for w in DAY_WORDS:
        out.append(("W_" + w[:6], "MASTER", "ON " + w))
        for r in FD_RULES:
            out.append(("W_%s_%s" % (w[:4], r[2:4]), "FTA1", "ON %s %s" % (w, r)))
    for ui, u in enumerate(UNITS):
        for sign in "+-":
            for n, cal in ((1, "PAYDAYS"), (3, "HOLIDAYS"), (2, "MONTHEND")):
                tag = "%d%s%d%s" % (ui, "P" if sign == "+" else "M", n, cal[:2])
                out.append(("O_" + tag, "FTA2", "ON %s %s%d %s" % (cal, sign, n, u)))
    for y, m, d in NAMED_DATES:
        for r in [""] + FD_RULES:
            out.append(("D_%02d%02d%02d%s" % (y % 100, m, d, r[2:4]), "MASTER",
                        ("ON %s %s" % (fmt(y, m, d), r)).rstrip()))
    for cal in FREE_CALS:
        for i, opt in enumerate(FREE_OPTS):
            for ci, cyc in enumerate(("WORKDAYS", "FREEDAYS", "%s FDNEXT" % fmt(2026, 3, 14),
                        "%s FDPREV" % fmt(2026, 7, 4), "PAYDAYS +2 WORKDAYS")):
                out.append(("F_%s%d_%d" % (cal[:3], i, ci),
                            "FTA1", ("FREEDAYS %s %s\n" % (cal, opt)).replace(" \n", "\n") + "ON " + cyc))
    # Several ON and EXCEPT groups; REQUEST after an ON group; an EXCEPT
    # group with no rule of its own after one with a rule.
    out += [
        ("G_ONON", "MASTER", "ON MO FDNEXT ON PAYDAYS -1 WORKDAYS"),
        ("G_ONREQ", "MASTER", "ON SA FDPREV ON REQUEST"),
        ("G_ONREQ2", "FTA1", "ON HOLIDAYS FDNEXT\nON REQUEST"),
        ("G_REQON", "FTA1", "ON REQUEST ON TU"),
        ("G_REQIN", "FTA2", "ON MO, REQUEST, FR"),
        ("G_EXEX", "MASTER", "ON WEEKDAYS\nEXCEPT HOLIDAYS FDNEXT\nEXCEPT %s" % fmt(2026, 3, 11)),
        ("G_EXEX2", "MASTER", "ON EVERYDAY EXCEPT SATCAL FDPREV EXCEPT MONTHEND"),
        ("G_EXEX3", "FTA2", "ON WORKDAYS EXCEPT OFFDAYS FDIGNORE EXCEPT TH EXCEPT PAYDAYS FDNEXT"),
        ("G_ON3", "FTA2", "ON %s FDNEXT ON %s FDPREV ON QUARTER +3 WEEKDAYS FDIGNORE"
         % (fmt(2026, 3, 14), fmt(2026, 3, 15))),
        ("G_ALL", "FTA1", "FREEDAYS OFFDAYS -SA\nON PAYDAYS +1 WORKDAYS, MO FDNEXT\n"
         "ON MONTHEND -2 DAYS FDPREV\nEXCEPT AUDIT -1 WEEKDAYS FDNEXT\nEXCEPT HOLIDAYS"),
        ("G_MISSCAL", "MASTER", "ON NOSUCHC, TU"),
        ("G_MISSCAL2", "FTA1", "ON WEEKDAYS EXCEPT NOSUCHC +1 WORKDAYS"),
        ("G_MISSFREE", "FTA2", "FREEDAYS NOSUCHF -SA\nON WORKDAYS"),
        ("G_REQONLY", "MASTER", "ON REQUEST"),
        ("G_REQONLY2", "FTA2", "ON REQUEST"),
    ]
    # AT, PRIORITY and FOLLOWS.
    out += [
        ("A_PLAIN", "MASTER", "ON EVERYDAY\nAT 0600"),
        ("A_EARLY", "MASTER", "ON EVERYDAY\nAT 0559"),
        ("A_NEXT", "FTA1", "ON EVERYDAY\nAT 2330 + 1 DAY"),
        ("A_TWO", "FTA1", "ON EVERYDAY\nAT 0100 + 2 DAYS"),
        ("A_WRAP", "FTA2", "ON EVERYDAY\nAT 0700 + 46 DAYS"),
        ("A_TZUTC", "MASTER", "ON EVERYDAY\nAT 0800 TZ UTC"),
        ("A_TZGMT", "FTA2", "ON EVERYDAY\nAT 0800 TIMEZONE GMT + 1 DAY"),
        ("P_HI", "MASTER", "ON EVERYDAY\nPRIORITY HI"),
        ("P_GO", "MASTER", "ON EVERYDAY\nPRIORITY GO"),
        ("P_ZERO", "MASTER", "ON EVERYDAY\nPRIORITY 0"),
        ("P_99", "MASTER", "ON EVERYDAY\nPRIORITY 99"),
        ("P_HIAT", "FTA1", "ON EVERYDAY\nAT 0900\nPRIORITY HI"),
        ("P_GOAT", "FTA1", "ON EVERYDAY\nAT 0900\nPRIORITY GO"),
        ("P_55AT", "FTA1", "ON EVERYDAY\nAT 0900\nPRIORITY 55"),
        ("L_ROOT", "MASTER", "ON WEEKDAYS\nAT 0630"),
        ("L_SAME", "MASTER", "ON EVERYDAY\nFOLLOWS L_ROOT"),
        ("L_CROSS", "FTA1", "ON EVERYDAY\nFOLLOWS MASTER#L_SAME"),
        ("L_BACK", "MASTER", "ON EVERYDAY\nFOLLOWS FTA1#L_CROSS, FTA2#L_JOB"),
        ("L_JOB", "FTA2", "ON EVERYDAY\nAT 1000\nFOLLOWS MASTER#L_ROOT.J1"),
        ("L_ALLJOBS", "FTA2", "ON EVERYDAY\nFOLLOWS FTA1#L_CROSS.@"),
        ("L_NOSUCH", "MASTER", "ON EVERYDAY\nFOLLOWS NOSUCHSC"),
        ("L_NOSUCH2", "FTA1", "ON EVERYDAY\nFOLLOWS FTA9#NOSUCHSC"),
        ("L_NORUN", "FTA1", "ON EVERYDAY\nFOLLOWS MASTER#G_REQONLY"),
        ("L_DEEP", "FTA2", "ON WORKDAYS\nFOLLOWS MASTER#L_BACK\nPRIORITY 90"),
        ("L_LOOPA", "MASTER", "ON %s\nFOLLOWS L_LOOPB" % fmt(2026, 3, 13)),
        ("L_LOOPB", "MASTER", "ON %s\nFOLLOWS L_LOOPA" % fmt(2026, 3, 13)),
        ("L_SELF", "FTA2", "ON %s\nFOLLOWS L_SELF" % fmt(2026, 3, 13)),
    ]
    texts = []
    for name, ws, body in out:
        texts.append("SCHEDULE %s#%s\n%s\n:\n%s#%s_J1 SCRIPTNAME \"/opt/app/bin/%s.sh\" "
                     "STREAMLOGON batch\nJ2 DOCOMMAND \"echo %s\" STREAMLOGON batch\n FOLLOWS %s_J1\n"
                     "END\n" % (ws, name, body, ws, name[:6], name.lower(), name, name[:6]))
    return "\n".join(texts)


# The schedules that the syntax runs damage: (name, workstation, text between
# the SCHEDULE line and the colon). Their tokens are chosen so that each
# patch below finds its text exactly once in the data file.
SYNTAX_TARGETS = [
    ("SX_ONOFF", "MASTER", "ON BIZ03 +7 WORKDAYS, TU"),
    ("SX_UNIT", "FTA1", "ON PAYDAYS -8 WEEKDAYS, MO, TU"),
    ("SX_LIST", "MASTER", "ON MO, TU, WE\nAT 0707"),
    ("SX_DATE", "FTA2", "ON 2026/03/10, 2026/03/09"),
    ("SX_RULE", "MASTER", "ON SA FDNEXT ON TU"),
    ("SX_FREE", "FTA1", "FREEDAYS OFFDAYS -SU\nON WEEKDAYS, SA"),
    ("SX_EXC", "FTA2", "ON WEEKDAYS\nEXCEPT HOLIDAYS +9 WORKDAYS"),
    ("SX_EXEV", "MASTER", "ON EVERYDAY\nEXCEPT WEEKDAYS FDIGNORE\nAT 0708"),
    ("SX_EXRQ", "FTA1", "ON EVERYDAY\nEXCEPT FREEDAYS, 2026/03/11"),
    ("SX_AT", "MASTER", "ON TU, MO\nAT 0715\nPRIORITY 77"),
    ("SX_ATOFF", "FTA1", "ON TU, MO\nAT 2331 + 1 DAY"),
    ("SX_ATZONE", "FTA2", "ON TU, MO\nAT 0716 TZ GMT"),
    ("SX_FOLL", "MASTER", "ON TU, MO\nFOLLOWS FTA1#SX_ATOFF.J1"),
    ("SX_LIMIT", "FTA1", "ON TU, MO\nLIMIT 17"),
    ("SX_COLON", "MASTER", "ON TU, MO\nLIMIT 18"),
    ("SX_JOB", "FTA2", "ON TU, MO\nAT 0717"),
    ("SX_JOB2", "MASTER", "ON TU, MO\nAT 0718"),
    ("SX_QUOTE", "FTA1", "ON TU, MO\nAT 0719"),
    ("SX_END", "FTA2", "ON TU, MO\nAT 0720"),
    ("SX_NORUN", "MASTER", "ON 2027/06/15\nAT 0721\nPRIORITY 78"),
    ("SX_NAME", "FTA1", "ON TU, MO\nAT 0722"),
    ("SX_CHAR", "FTA2", "ON TH, TU\nAT 0723"),
    ("SX_REQ", "MASTER", "ON REQUEST\nAT 0724\nPRIORITY 79"),
]

# The patches: (target, what, old, new). Old and new have the same length, so
# the record keeps its size; old must occur exactly once in the stored lines
# of the target (each line is a record of its own, blank-padded); "^" ties it
# to the start of a line.
SYNTAX_PATCHES = [
    ("SX_ONOFF", "ON: an offset without its number", "BIZ03 +7 WORK", "BIZ03 +X WORK"),
    ("SX_UNIT", "ON: an unknown offset unit", "-8 WEEKDAYS", "-8 WEEKDAXS"),
    ("SX_LIST", "ON: two commas in the list", "ON MO, TU, WE", "ON MO,,TU, WE"),
    ("SX_DATE", "ON: month 13 in a date", "ON 2026/03/10, 2026/03/09", "ON 2026/13/10, 2026/03/09"),
    ("SX_RULE", "ON: a misspelt free-day rule between two groups", "SA FDNEXT ON", "SA FDNEXX ON"),
    ("SX_FREE", "FREEDAYS: an unknown weekend option", "OFFDAYS -SU", "OFFDAYS -SX"),
    ("SX_EXC", "EXCEPT: an unknown offset unit", "+9 WORKDAYS", "+9 WORKDAYZ"),
    ("SX_EXEV", "EXCEPT: EVERYDAY, which EXCEPT does not take", "EXCEPT WEEKDAYS FDIGNORE",
     "EXCEPT EVERYDAY FDIGNORE"),
    ("SX_EXRQ", "EXCEPT: REQUEST, which EXCEPT does not take", "EXCEPT FREEDAYS, 2026",
     "EXCEPT REQUEST , 2026"),
    ("SX_AT", "AT: a letter in the time", "AT 0715", "AT 07X5"),
    ("SX_AT", "PRIORITY: a letter in the number", "PRIORITY 77", "PRIORITY 7X"),
    ("SX_ATOFF", "AT: a day offset without its number", "2331 + 1 DAY", "2331 + X DAY"),
    ("SX_ATZONE", "AT: a zone name with a slash", "0716 TZ GMT", "0716 TZ G/T"),
    ("SX_FOLL", "FOLLOWS: two workstation marks", "FTA1#SX_ATOFF.J1", "FTA1#SX#ATOFF.J1"),
    ("SX_FOLL", "FOLLOWS: a bad job suffix", "SX_ATOFF.J1", "SX_ATOFF.#1"),
    ("SX_LIMIT", "LIMIT: a letter in the number", "LIMIT 17", "LIMIT 1Z"),
    ("SX_COLON", "the colon missing", "^:", "^ "),
    ("SX_JOB", "job part: a bad first job name", "FTA2#SX_JOB_J1 SCRIPT", "FTA2##X_JOB_J1 SCRIPT"),
    ("SX_JOB", "job part: a misspelt keyword after the first job name",
     "SX_JOB_J1 SCRIPTNAME", "SX_JOB_J1 SCRIPTNAMX"),
    ("SX_JOB2", "job part: a misspelt keyword of the second job", "echo SX_JOB2\" STREAMLOGON",
     "echo SX_JOB2\" STREAMLOGOX"),
    ("SX_QUOTE", "job part: a quoted string left open", "\"echo SX_QUOTE\"", "\"echo SX_QUOTE "),
    ("SX_END", "END misspelt", "^END", "^ENX"),
    ("SX_NORUN", "AT, in a schedule that does not run", "AT 0721", "AT 07X1"),
    ("SX_NORUN", "ON, in a schedule that does not run", "ON 2027/06/15", "ON 2027/06/1X"),
    ("SX_NAME", "SCHEDULE line: two workstation marks", "FTA1#SX_NAME ", "FTA1#SX#NAME "),
    ("SX_CHAR", "ON: a character no token takes", "ON TH, TU", "ON TH; TU"),
    ("SX_REQ", "a requested schedule: a letter in its priority", "PRIORITY 79", "PRIORITY 7Y"),
    ("ZZLAST", "the last schedule: ON", "ON WORKDAYS, 2028", "ON WORKDAYS,,2028"),
    ("ZZLAST", "the last schedule: its job part", "ZZLAST_J1 SCRIPTNAME", "ZZLAST_J1 SCRIPTNAMX"),
]
SYNTAX_DATES = ["2026/03/09", "2026/03/10", "2026/03/14"]


def syntax_targets_text():
    texts = []
    for name, ws, body in SYNTAX_TARGETS:
        texts.append("SCHEDULE %s#%s\n%s\n:\n%s#%s_J1 SCRIPTNAME \"/opt/app/bin/%s.sh\" "
                     "STREAMLOGON batch\n DESCRIPTION \"first step of %s\"\n"
                     "J2 DOCOMMAND \"echo %s\" STREAMLOGON batch\n FOLLOWS %s_J1\nEND\n"
                     % (ws, name, body, ws, name[:6], name.lower(), name, name, name[:6]))
    return "\n".join(texts)


# The last schedule, by key and by place in the file: loaded on its own after
# everything else.
LATE_TEXT = (
    "SCHEDULE MASTER#LATE1\nON EVERYDAY\nAT 0900\n:\nMASTER#LATE1_J1 SCRIPTNAME \"/bin/l1\" "
    "STREAMLOGON batch\nEND\n\n"
    "SCHEDULE FTA1#LATE2\nON WEEKDAYS\nFOLLOWS MASTER#LATE1\n:\nFTA1#LATE2_J1 SCRIPTNAME "
    "\"/bin/l2\" STREAMLOGON batch\nEND\n\n"
    "SCHEDULE MASTER#ZZLAST\n# the last schedule of the file and of the index\n"
    "ON WORKDAYS, 2028/02/29 FDNEXT\nEXCEPT SATCAL\nAT 1130 + 1 DAY\nPRIORITY 42\n"
    "FOLLOWS FTA1#LATE2\n:\nMASTER#ZZLAST_J1 SCRIPTNAME \"/opt/app/bin/last.sh\" STREAMLOGON batch\n"
    " DESCRIPTION \"the last step\"\nEND\n")


def main_installation():
    rng = Rng(SEED)
    fmt = DateFmt("ymd")
    cals = calendars_text(rng, fmt)
    gen, _ = generated(rng, fmt, ["MASTER", "FTA1", "FTA2"], 220, lambda i: "S%05d" % i, True,
                       ["NOSUCHSC", "FTA9#NOSUCH", "MASTER#G_REQONLY", "FTA1#D_260314"])
    scheds = systematic(fmt) + "\n" + syntax_targets_text() + "\n" + gen
    return cals, scheds, LATE_TEXT


def v0_installation():
    rng = Rng(SEED + 1)
    fmt = DateFmt("mdy")
    cals = calendars_text(rng, fmt)
    gen, _ = generated(rng, fmt, ["MASTER", "FTA1"], 60, lambda i: "V0S%05d" % i, False,
                       ["NOSUCH", "MASTER#REQ0", "EIGHTCHR"])
    fixed = ("SCHEDULE EIGHTCHR ON REQUEST\n:\nJ1 SCRIPTNAME \"/bin/e\" STREAMLOGON batch\nEND\n\n"
             "SCHEDULE MASTER#REQ0 ON REQUEST AT 1000\n:\nJ1 SCRIPTNAME \"/bin/r\" STREAMLOGON batch\nEND\n\n"
             "SCHEDULE FTA1#EVERY8 ON EVERYDAY FOLLOWS MASTER#EIGHTCHR, MASTER#V0S00003\n:\n"
             "J1 SCRIPTNAME \"/bin/e\" STREAMLOGON batch\nEND\n\n"
             "SCHEDULE MASTER#FREE8 FREEDAYS OFFDAYS -SA ON WORKDAYS EXCEPT 12/24/2026 FDPREV\n:\n"
             "J1 SCRIPTNAME \"/bin/f\" STREAMLOGON batch\nEND\n")
    return cals, fixed + "\n" + gen


# ---------------------------------------------------------------------------
# Running the programs.

def child_env():
    # Nothing of the caller's environment but the path: the installation
    # comes from the program's own place, the messages are the C catalog's.
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "LC_ALL": "C",
            # A fatal exit leaves the other layers' memory to the system.
            "ASAN_OPTIONS": "detect_leaks=0", "UBSAN_OPTIONS": "print_stacktrace=1"}


def run(argv, cwd, stdin=None):
    p = subprocess.run(argv, cwd=cwd, env=child_env(), input=stdin,
                       stdin=None if stdin is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return p.returncode, p.stdout, p.stderr


def must(argv, cwd, stdin=None):
    st, out, err = run(argv, cwd, stdin)
    if st != 0:
        raise SystemExit("golden: %s failed with status %d:\n%s%s" % (
            " ".join(argv), st, out.decode("latin-1"), err.decode("latin-1")))


class Inst:
    """An installation laid out by the admin tool of the tree, in its own
    temporary directory: home is DIR/inst, the runs work in DIR/run."""

    def __init__(self, tree, label, cpu="MASTER", version=None, dateformat=None, clone_of=None):
        # Always under /tmp: messages break their lines by length, so the
        # path's length must not depend on the machine's TMPDIR.
        self.dir = tempfile.mkdtemp(prefix="vz-golden-%s-" % label, dir="/tmp")
        self.home = os.path.join(self.dir, "inst")
        self.work = os.path.join(self.dir, "run")
        os.mkdir(self.work)
        if clone_of is not None:
            # init copies the programs, catalogs and zone files, which takes
            # seconds under the sanitizers; a copy of a laid-out installation
            # links them instead (nothing writes them) and copies the rest.
            def copy(src, dst):
                rel = os.path.relpath(src, clone_of.home).split(os.sep)[0]
                if rel in ("bin", "catalog", "zoneinfo"):
                    os.link(src, dst)
                else:
                    shutil.copy2(src, dst)
            shutil.copytree(clone_of.home, self.home, symlinks=True, copy_function=copy)
            self.before_late = getattr(clone_of, "before_late", None)
        else:
            argv = [os.path.join(tree, "bin", "vezerira-admin"), "init", "--home", self.home,
                    "--cpu", cpu]
            if version is not None:
                argv += ["--version", str(version)]
            if dateformat is not None:
                argv += ["--dateformat", str(dateformat)]
            must(argv, self.dir)
        self.admin = os.path.join(self.home, "bin", "vezerira-admin")
        self.prog = os.path.join(self.home, "bin", "vezerira")
        self.kovrin = os.path.join(self.home, "kovrin")
        self.owner = pwd.getpwuid(os.stat(os.path.join(self.home, "bin", "perrax")).st_uid).pw_name

    def load(self, kind, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        must([self.admin, "--home", self.home, kind, path], self.dir)

    def load_files(self, kind, paths):
        must([self.admin, "--home", self.home, kind] + list(paths), self.dir)

    def read(self, name):
        with open(os.path.join(self.kovrin, name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(os.path.join(self.kovrin, name), "wb") as f:
            f.write(data)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def escape_line(b):
    out = []
    for c in b:
        if c == 0x5C:
            out.append("\\\\")
        elif 0x20 <= c < 0x7F or c == 0x09:
            out.append(chr(c))
        else:
            out.append("\\x%02x" % c)
    return "".join(out)


def block(label, data):
    """A stream as lines prefixed "| ", with the end of a last line without
    its newline made visible."""
    if not data:
        return ["%s: empty" % label]
    lines = data.split(b"\n")
    tail = lines.pop()
    out = ["%s: %d bytes" % (label, len(data))]
    out += ["| " + escape_line(line) for line in lines]
    if tail:
        out.append("| " + escape_line(tail))
        out.append("\\ no newline at the end")
    return out


def normalise(inst, data):
    data = data.replace(inst.dir.encode(), b"<tmp>")
    # The banner names the owner of the installation's programs.
    return re.sub(rb"(Installed for user ')" + re.escape(inst.owner.encode()) + rb"'",
                  rb"\1<owner>'", data)


class Recorder:
    def __init__(self, group):
        self.group = group
        self.lines = []
        self.runs = 0

    def note(self, text):
        self.lines.append("# " + text)

    def vz(self, inst, rid, why, args, stdin=None, list_text=None, prodsked="prodsked"):
        """One run of the program in inst's working directory, where the
        production schedule file holds a line of yesterday's before it."""
        if list_text is not None:
            with open(os.path.join(inst.work, "list"), "wb") as f:
                f.write(list_text.encode())
        plan = os.path.join(inst.work, prodsked)
        with open(plan, "wb") as f:
            f.write(b"yesterday's production schedules\n")
        before = set(os.listdir(inst.work))
        st, out, err = run([inst.prog] + args, inst.work, stdin)
        self.runs += 1
        rec = ["", "=== %s/%s: %s" % (self.group, rid, why),
               "$ vezerira " + " ".join(normalise(inst, a.encode()).decode("latin-1") for a in args)]
        if list_text is not None:
            rec.append("list: " + escape_line(list_text.encode()))
        if stdin is not None:
            rec.append("stdin: " + escape_line(stdin))
        rec.append("exit: %d" % st)
        rec += block("stdout", normalise(inst, out))
        rec += block("stderr", normalise(inst, err))
        after = set(os.listdir(inst.work))
        if after != before:
            rec.append("files appeared: %s; gone: %s" % (
                " ".join(sorted(after - before)) or "none", " ".join(sorted(before - after)) or "none"))
        if os.path.exists(plan):
            with open(plan, "rb") as f:
                data = f.read()
            if len(data) <= WHOLE_FILE:
                rec += block("prodsked", data)
            else:
                heads = [line for line in data.split(b"\n")
                         if line.startswith(b"*") or line.startswith(b"SCHEDULE")]
                rec.append("prodsked: %d bytes, sha256 %s, %d SCHEDULE lines" % (
                    len(data), hashlib.sha256(data).hexdigest(),
                    sum(1 for h in heads if h.startswith(b"SCHEDULE"))))
                rec += ["| " + escape_line(h) for h in heads]
        else:
            rec.append("prodsked: none")
        self.lines += rec

    def text(self):
        return "\n".join(self.lines) + "\n"


# ---------------------------------------------------------------------------
# Reading and damaging keyed data files.

HDR = 94


def records(data):
    """(offset, length, marker) of each record of a freshly written data file."""
    nalt = int(data[26:30], 16)
    reclen = [int(data[30 + 12 * k:34 + 12 * k], 16) for k in range(nalt + 1)]
    out, p = [], HDR
    while p < len(data):
        m = data[p:p + 2]
        kind = 0 if m == b"DM" else int(m[1:2]) if m[:1] == b"D" and m[1:2].isdigit() else None
        if kind is None:
            raise SystemExit("golden: unexpected marker %r at %d" % (m, p))
        n = 2 + 8 * nalt + reclen[kind] + 1
        out.append((p, n, m))
        p += n
    return nalt, out


def master_of(data, needle):
    """The master record whose body holds needle (a key)."""
    nalt, recs = records(data)
    found = [r for r in recs if r[2] == b"DM" and needle in data[r[0]:r[0] + r[1]]]
    if len(found) != 1:
        raise SystemExit("golden: %d masters hold %r" % (len(found), needle))
    return nalt, found[0], recs


def chain(data, master, nalt):
    """The detail records of a master's first alternate key, in order."""
    out, pos = [], int(data[master[0] + 2:master[0] + 10], 16)
    while pos:
        out.append(pos)
        pos = int(data[pos + 2:pos + 10], 16)
    return out


def patch_text(data, ws, name, old, new, width=16):
    """data with old replaced by new in the stored text of schedule ws#name
    (its detail records, after their key); "^" at the start of old: only at
    the start of a line."""
    assert len(old) == len(new), (old, new)
    anchored = old.startswith("^")
    if anchored:
        old, new = old[1:], new[1:]
    nalt, recs = records(data)
    off1 = int(data[30 + 12 + 4:30 + 12 + 8], 16)
    len1 = int(data[30 + 12 + 8:30 + 12 + 12], 16)
    hits = []
    for p, n, m in recs:
        body = p + 2 + 8 * nalt
        if m != b"D1" or data[body:body + 2 * width] != sched_key(ws, name, width).ljust(2 * width):
            continue
        text = body + off1 + len1
        at = data.find(old.encode(), text, p + n - 1)
        while at >= 0 and (not anchored or at == text):
            hits.append(at)
            at = data.find(old.encode(), at + 1, p + n - 1)
    if len(hits) != 1:
        raise SystemExit("golden: %r is in the text of %s#%s %d times" % (old, ws, name, len(hits)))
    return put(data, hits[0], new.encode())


def sched_key(ws, name, width=16):
    return ws.ljust(width).encode() + name.encode()


def flip(data, at, bit):
    b = bytearray(data)
    b[at] ^= 1 << bit
    return bytes(b)


def put(data, at, new):
    return data[:at] + new + data[at + len(new):]


# ---------------------------------------------------------------------------
# The groups.

MAIN_DATES = [
    ("2025/12/31", "Wednesday, a year end inside the plant shut"),
    ("2026/01/01", "Thursday, a holiday"),
    ("2026/01/02", "Friday after the New Year holiday"),
    ("2026/01/03", "Saturday"),
    ("2026/01/05", "the first Monday of the year"),
    ("2026/02/27", "Friday before a month end on a Saturday"),
    ("2026/02/28", "Saturday, a month end"),
    ("2026/03/02", "Monday after a month end"),
    ("2026/03/06", "Friday before the March plant shut"),
    ("2026/03/07", "Saturday, first day of the March plant shut"),
    ("2026/03/08", "Sunday in the plant shut"),
    ("2026/03/09", "Monday in the plant shut"),
    ("2026/03/10", "Tuesday, a pay day"),
    ("2026/03/11", "Wednesday, an audit date"),
    ("2026/03/13", "Friday, last day of the plant shut"),
    ("2026/03/14", "Saturday"),
    ("2026/03/15", "Sunday"),
    ("2026/03/16", "Monday after the plant shut"),
    ("2026/03/31", "Tuesday, a month and quarter end"),
    ("2026/04/03", "Friday, three weekdays after a quarter end"),
    ("2026/04/06", "Monday, a holiday"),
    ("2026/04/07", "Tuesday after a holiday"),
    ("2026/05/01", "Friday, a holiday"),
    ("2026/05/04", "Monday after a holiday and a weekend"),
    ("2026/05/31", "Sunday, a month end"),
    ("2026/06/30", "Tuesday, a quarter end"),
    ("2026/07/03", "Friday in the summer shut"),
    ("2026/07/04", "Saturday, a holiday in the summer shut"),
    ("2026/07/06", "Monday in the summer shut"),
    ("2026/07/13", "Monday after the summer shut"),
    ("2026/09/30", "Wednesday, a quarter end"),
    ("2026/11/30", "Monday, a month end"),
    ("2026/12/18", "Friday before the year-end shut"),
    ("2026/12/21", "Monday in the year-end shut"),
    ("2026/12/24", "Thursday before Christmas"),
    ("2026/12/25", "Friday, Christmas"),
    ("2026/12/28", "Monday after Christmas"),
    ("2026/12/31", "Thursday, a year end"),
    ("2027/01/01", "Friday, New Year"),
    ("2027/12/31", "Friday, a year end"),
    ("2028/02/28", "Monday before the leap day"),
    ("2028/02/29", "Tuesday, the leap day"),
    ("2028/03/01", "Wednesday after the leap day"),
    ("2028/12/29", "Friday, the last weekday the calendars hold"),
    ("2029/01/02", "Tuesday, after the end of every calendar"),
]


def lay_out_main(tree, fresh):
    """The main installation, which the groups that use it copy; it keeps
    the data file and index as they were before the last load."""
    cals, scheds, late = main_installation()
    inst = Inst(tree, "main", clone_of=fresh.result())
    try:
        inst.load("load-calendars", "cals.txt", cals)
        inst.load("load-schedules", "scheds.txt", scheds)
        inst.before_late = {n: inst.read(n) for n in ("mastsked", "mastsked.KEY")}
        inst.load("load-schedules", "late.txt", late)
    except BaseException:
        inst.cleanup()
        raise
    return inst


def group_dates(tree, rec, main, fresh):
    inst = Inst(tree, "dates", clone_of=main.result())
    try:
        for date, why in MAIN_DATES:
            rec.vz(inst, date, why, ["-date", date])
        rec.vz(inst, "stdout-plan", "the production schedule file on standard output",
               ["-date", "2026/03/10", "-prodsked", "-"])
    finally:
        inst.cleanup()


def group_scheds(tree, rec, main, fresh):
    inst = Inst(tree, "scheds", clone_of=main.result())
    lists = [
        ("requested", "# a comment\n* another one\nG_REQONLY\nmaster#g_reqonly2\nFTA2#G_REQONLY2\n"
         "NOSUCH\n\nFTA1#W_MO\nS00004\nfta9#S00004\n"),
        ("running", "W_EVERYD\nFTA1#W_EVER_NE\nMASTER#W_EVERYD\nG_ONREQ\nG_REQON\nFTA1#G_ONREQ2\n"),
        ("odd", "@\nFTA1#@\nABCDEFGHIJKLMNOPQ\nMASTER#\n#X\n  S00001  \nS00001 trailing\n"
         "LATE1\nmaster#zzlast\nFTA1#LATE2\nFTA1#SX_REQ\nSX_REQ\n"),
        ("follows", "L_LOOPA\nL_LOOPB\nFTA2#L_SELF\nFTA2#L_DEEP\nMASTER#L_BACK\n"),
        ("empty", ""),
    ]
    try:
        for name, text in lists:
            for date in ("2026/03/10", "2026/03/14", "0"):
                rec.vz(inst, "%s-%s" % (name, date.replace("/", "")), "-scheds with the %s list" % name,
                       ["-date", date, "-scheds", "list"], list_text=text)
        rec.vz(inst, "stdin", "-scheds from standard input", ["-date", "0", "-scheds", "-"],
               stdin=b"G_REQONLY\nFTA1#G_REQON\nNOPE\n")
        rec.vz(inst, "stdin-dated", "-scheds from standard input with a date",
               ["-date", "2026/03/13", "-scheds", "-"], stdin=b"FTA2#G_REQONLY2\nL_LOOPA\n")
        for rid, args in [("date0-alone", ["-date", "0"]),
                          ("bad-date", ["-date", "2026/02/30"]),
                          ("other-format", ["-date", "03/10/2026"]),
                          ("missing-list", ["-date", "2026/03/10", "-scheds", "nolist"])]:
            rec.vz(inst, rid, "a command line of the edge", args)
    finally:
        inst.cleanup()


def group_syntax(tree, rec, main, fresh):
    inst = Inst(tree, "syntax", clone_of=main.result())
    try:
        clean = inst.read("mastsked")
        where = dict((t[0], t[1]) for t in SYNTAX_TARGETS)
        where["ZZLAST"] = "MASTER"
        for i, (target, what, old, new) in enumerate(SYNTAX_PATCHES):
            inst.write("mastsked", patch_text(clean, where[target], target, old, new))
            for date in SYNTAX_DATES:
                rec.vz(inst, "%02d-%s-%s" % (i, target, date.replace("/", "")),
                       "%s (%s: %r -> %r)" % (what, target, old, new), ["-date", date])
            rec.vz(inst, "%02d-%s-requested" % (i, target), what + ", the schedule requested",
                   ["-date", "0", "-scheds", "list"],
                   list_text="FTA1#W_MO\n%s#%s\n" % (where[target], target))
        inst.write("mastsked", clean)
        rec.vz(inst, "restored", "the undamaged file again", ["-date", "2026/03/10"])
    finally:
        inst.cleanup()


def group_damage(tree, rec, main, fresh, stale=False):
    """The damaged files; with stale, only the index and data file of
    different ages (a group of its own, as the selection is to refuse them
    one day where today it leaves schedules out)."""
    inst = Inst(tree, "stale" if stale else "damage", clone_of=main.result())
    try:
        clean = {n: inst.read(n) for n in ("mastsked", "mastsked.KEY", "calendars", "calendars.KEY")}
        ms = clean["mastsked"]
        nalt, w_ever, _ = master_of(ms, sched_key("MASTER", "W_EVERYD"))
        _, l_cross, _ = master_of(ms, sched_key("FTA1", "L_CROSS"))
        _, s_all, _ = master_of(ms, sched_key("FTA1", "G_ALL"))
        _, zz, _ = master_of(ms, sched_key("MASTER", "ZZLAST"))
        det_all = chain(ms, s_all, nalt)
        det_ever = chain(ms, w_ever, nalt)
        cal = clean["calendars"]
        _, c_pay, _ = master_of(cal, b"PAYDAYS ")
        _, c_hol, _ = master_of(cal, b"HOLIDAYS")
        # A calendar's dates are stored one to a detail record, as seconds.
        hol_date = chain(cal, c_hol, nalt)[2] + 2 + 8 * nalt + 8 + 5
        variants = [
            ("hdr-version", "data file header: a bit of the format version flipped", "mastsked",
             lambda: flip(ms, 5, 0)),
            ("hdr-keytable", "data file header: a bit of the key table flipped", "mastsked",
             lambda: flip(ms, 31, 1)),
            ("master-marker", "the marker of an everyday schedule's master flipped (DM -> DL)",
             "mastsked", lambda: flip(ms, w_ever[0] + 1, 0)),
            ("master-link", "a digit of the master's link slot flipped", "mastsked",
             lambda: flip(ms, w_ever[0] + 9, 2)),
            ("detail-marker", "the marker of a detail record blanked (written half-way)", "mastsked",
             lambda: put(ms, det_ever[0], b"  ")),
            ("chain-cut", "a schedule's chain of text records cut after its second record",
             "mastsked", lambda: put(ms, det_all[1] + 2, b"00000000")),
            ("chain-cut-first", "a schedule's chain cut at its master", "mastsked",
             lambda: put(ms, l_cross[0] + 2, b"00000000")),
            ("chain-loop", "a detail's link pointing back to its master's first detail",
             "mastsked", lambda: put(ms, det_all[-1] + 2, b"%08X" % det_all[0])),
            ("half-stored", "a schedule's master marked half-stored", "mastsked",
             lambda: put(ms, w_ever[0] + 10 + 106, b"*")),
            ("half-stored-last", "the last schedule marked half-stored", "mastsked",
             lambda: put(ms, zz[0] + 10 + 106, b"*")),
            ("truncated", "the data file cut in the middle of its last record", "mastsked",
             lambda: ms[:len(ms) - 40]),
            ("cal-half-stored", "a calendar marked half-stored", "calendars",
             lambda: put(cal, c_pay[0] + 10 + 72, b"*")),
            ("cal-date-digit", "a digit of a stored holiday changed (not a midnight any more)",
             "calendars", lambda: flip(cal, hol_date, 0)),
            ("cal-marker", "the marker of the HOLIDAYS master flipped", "calendars",
             lambda: flip(cal, c_hol[0] + 1, 0)),
            ("index-flip", "a bit of the index's first block flipped", "mastsked.KEY",
             lambda: flip(clean["mastsked.KEY"], 20, 3)),
            ("index-stale", "an index older than its data file (the last three schedules missing)",
             "mastsked.KEY", lambda: inst.before_late["mastsked.KEY"]),
            ("data-stale", "a data file older than its index (keys without their records)",
             "mastsked", lambda: inst.before_late["mastsked"]),
        ]
        for rid, what, name, damage in variants:
            if rid.endswith("-stale") != stale:
                continue
            inst.write(name, damage())
            for date in ("2026/03/10", "2026/03/14"):
                rec.vz(inst, "%s-%s" % (rid, date.replace("/", "")), what, ["-date", date])
            if rid in ("half-stored", "chain-cut", "index-stale", "master-marker"):
                rec.vz(inst, rid + "-requested", what + ", with -date 0 -scheds",
                       ["-date", "0", "-scheds", "list"],
                       list_text="MASTER#W_EVERYD\nFTA1#G_ALL\nFTA1#L_CROSS\nZZLAST\n")
            inst.write(name, clean[name])
        rec.vz(inst, "restored", "the undamaged files again", ["-date", "2026/03/10"])
    finally:
        inst.cleanup()


def group_v0(tree, rec, main, fresh):
    cals, scheds = v0_installation()
    inst = Inst(tree, "v0", version=0)
    try:
        inst.load("load-calendars", "cals.txt", cals)
        inst.load("load-schedules", "scheds.txt", scheds)
        for date in ("03/09/2026", "03/10/2026", "03/14/2026", "12/24/2026", "12/25/2026",
                     "12/28/2026", "02/29/2028"):
            rec.vz(inst, date.replace("/", ""), "a version-0 database", ["-date", date])
        for date in ("03/10/2026", "0"):
            rec.vz(inst, "scheds-" + date.replace("/", ""), "a version-0 database, -scheds",
                   ["-date", date, "-scheds", "list"],
                   list_text="NINECHARS\neightchr\nMASTER#REQ0\nFTA1#EVERY8\nMASTERXYZ#REQ0\nV0S00001\n")
        ms = inst.read("mastsked")
        nalt, every8, _ = master_of(ms, sched_key("FTA1", "EVERY8", 8))
        inst.write("mastsked", flip(ms, every8[0] + 1, 0))
        rec.vz(inst, "master-marker", "a version-0 database, a master's marker flipped",
               ["-date", "03/10/2026"])
        inst.write("mastsked", patch_text(ms, "FTA1", "EVERY8", "ON EVERYDAY FOLLOWS",
                                          "ON EVERYDAX FOLLOWS", 8))
        rec.vz(inst, "syntax", "a version-0 database, a misspelt day word in stored text",
               ["-date", "03/10/2026"])
    finally:
        inst.cleanup()


def group_demo(tree, rec, main, fresh):
    # The new installation of init with the default date format, month/day/year
    # (init writes no other byte differently for it).
    inst = Inst(tree, "demo", clone_of=fresh.result())
    try:
        with open(os.path.join(inst.home, "localopts")) as f:
            opts = f.read()
        with open(os.path.join(inst.home, "localopts"), "w") as f:
            f.write(opts.replace("dateformat = 0\n", "dateformat = 1\n"))
        inst.load_files("load-calendars", [os.path.join(DEMO, "calendars.txt")])
        inst.load_files("load-schedules", [os.path.join(DEMO, "master.txt"),
                                           os.path.join(DEMO, "fta1.txt")])
        for d in range(24, 32):
            date = "12/%02d/2026" % d
            rec.vz(inst, date.replace("/", ""), "the demo", ["-date", date])
        for date in ("01/01/2027", "01/04/2027", "03/10/2026"):
            rec.vz(inst, date.replace("/", ""), "the demo", ["-date", date])
        for date in ("12/28/2026", "0"):
            rec.vz(inst, "scheds-" + date.replace("/", ""), "the demo, -scheds",
                   ["-date", date, "-scheds", "list"],
                   list_text="ADHOC\nFTA1#LABTEST\nMASTER#WEEKCLOS\nNOSUCH\n")
    finally:
        inst.cleanup()


# In the order they start: the longest first, the two that lay out their own
# installation while the main one is laid out.
GROUPS = [("v0", group_v0), ("demo", group_demo), ("syntax", group_syntax),
          ("dates", group_dates), ("scheds", group_scheds), ("damage", group_damage),
          ("stale", lambda tree, rec, main, fresh: group_damage(tree, rec, main, fresh, True))]
ON_MAIN = ("dates", "scheds", "syntax", "damage", "stale")
# The order of the records.
ORDER = ["dates", "scheds", "syntax", "damage", "stale", "v0", "demo"]


def inputs_digest():
    cals, scheds, late = main_installation()
    v0c, v0s = v0_installation()
    h = hashlib.sha256()
    for t in (cals, scheds, late, v0c, v0s):
        h.update(t.encode())
    return h.hexdigest()


def produce(tree, name, fn, main, fresh):
    rec = Recorder(name)
    rec.note("vezerira golden expectations, group %s: written by golden.py --record; "
             "record again only when the behaviour is meant to change" % name)
    rec.note("generated inputs sha256 %s" % inputs_digest())
    t0 = time.monotonic()
    fn(tree, rec, main, fresh)
    return name, rec.text(), rec.runs, time.monotonic() - t0


def first_difference(name, want, got):
    """The first run whose record differs, and a diff of it."""
    def runs(text):
        out, cur = [], []
        for line in text.split("\n"):
            if line.startswith("=== ") and cur:
                out.append(cur)
                cur = []
            cur.append(line)
        out.append(cur)
        return out
    w, g = runs(want), runs(got)
    for i in range(max(len(w), len(g))):
        a = w[i] if i < len(w) else []
        b = g[i] if i < len(g) else []
        if a != b:
            head = (a or b)[0] if (a or b) else "?"
            diff = list(difflib.unified_diff(a, b, "expected", "actual", n=3, lineterm=""))
            shown = diff[:80]
            more = ["... %d more diff lines" % (len(diff) - len(shown))] if len(diff) > len(shown) else []
            return ["golden: group %s differs first at run %d: %s" % (name, i, head)] + shown + more
    return ["golden: group %s differs" % name]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true", help="compare with expected/")
    mode.add_argument("--record", action="store_true", help="write expected/ again")
    ap.add_argument("--tree", required=True, help="a build's tree (bin/, catalog/, zoneinfo/)")
    ap.add_argument("--only", action="append", help="only this group (repeatable)")
    ap.add_argument("--actual", help="with --check: write the actual records into this folder")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    tree = os.path.abspath(args.tree)
    for p in ("vezerira", "vezerira-admin"):
        if not os.access(os.path.join(tree, "bin", p), os.X_OK):
            raise SystemExit("golden: no %s in %s/bin: build first" % (p, tree))
    groups = [g for g in GROUPS if not args.only or g[0] in args.only]
    t0 = time.monotonic()
    results = {}
    # Two workers more than the cores: the ones that lay out the installations
    # shared by the groups (one made by init, copied by the main one and the
    # demo; the main one, copied by the groups that run on it) and the groups
    # that wait for them spend their time waiting.
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs) + 2) as ex:
        fresh = ex.submit(Inst, tree, "fresh", dateformat=0)
        need = any(name in ON_MAIN for name, _ in groups)
        main_inst = ex.submit(lay_out_main, tree, fresh) if need else None
        futures = [ex.submit(produce, tree, name, fn, main_inst, fresh) for name, fn in groups]
        try:
            for f in futures:
                name, text, runs, secs = f.result()
                results[name] = (text, runs, secs)
        finally:
            for f in (main_inst, fresh):
                if f is not None and f.exception() is None:
                    f.result().cleanup()
    groups = [g for g in ORDER if g in results]
    total = sum(r[1] for r in results.values())
    failed = 0
    if args.record:
        os.makedirs(EXPECTED, exist_ok=True)
    if args.actual:
        os.makedirs(args.actual, exist_ok=True)
    for name in groups:
        text, runs, secs = results[name]
        path = os.path.join(EXPECTED, name + ".txt")
        if args.record:
            with open(path, "w") as f:
                f.write(text)
            print("golden: recorded %s: %d runs (%.1f s)" % (name, runs, secs))
            continue
        if args.actual:
            with open(os.path.join(args.actual, name + ".txt"), "w") as f:
                f.write(text)
        try:
            with open(path) as f:
                want = f.read()
        except FileNotFoundError:
            want = ""
        if want == text:
            print("golden: %s: %d runs as recorded (%.1f s)" % (name, runs, secs))
        else:
            failed += 1
            print("\n".join(first_difference(name, want, text)))
    print("golden: %d runs in %.1f s%s" % (total, time.monotonic() - t0,
                                           ", %d groups differ" % failed if failed else ""))
    if failed and args.actual:
        print("golden: the actual records are in %s (diff -r %s %s)" % (args.actual, EXPECTED, args.actual))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
