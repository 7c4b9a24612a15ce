#!/usr/bin/env python3
"""make corrupt: damaged copies of a realistic installation, each run through
the selection and the admin tool's check, dump, rebuild, check and selection.

Every variant is made from its number and the seed alone, so one variant can be
made again and inspected with --only N --keep DIR (see faults/README.md). The
damage is aimed by reading the files: the data files' header, key table,
markers, link slots, key fields and text of records, line ends, truncations
and extensions, torn records as a killed writer leaves them, cross-linked
chains; the index files' super block, page headers, keys, key ends and
pointers, free list, truncation, extension, swapped, duplicated and zeroed
pages; and the option files, the security file and a leftover undo journal.

Printed at the end, one line:
  variants=V exit0=A exit1=B exit2=C crash=0 hang=0 sanitizer=0 silent=0 elapsed_s=S
exit0..2 count the first selection's status; crash, hang and sanitizer count
variants where any of the six runs did so; silent counts variants where a
selection ended with status 0 after a check that reported nothing, yet its
production schedule file lacks a schedule whose own records are intact, holds
one twice, holds one in part, or holds one that the undamaged installation
does not select.
"""
import argparse
import json
import multiprocessing
import os
import random
import re
import shutil
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

# The elapsed time printed at the end counts from here: the installation's
# making and reading are part of what a campaign costs.
START = time.monotonic()

DB_FILES = ["mastsked", "calendars", "jobs", "job.sched", "resources", "prompts"]

# ---------------------------------------------------------------------------
# Damage. Each function changes the bytearrays of `files` (the variant's
# kovrin/ files by name, plus "localopts", "globalopts", "Security" and the
# journal "mastsked.undo" when it makes one) and returns what it did.


def pick_record(rng, df, markers=None):
    recs = [r for r in df.records if markers is None or r[2] in markers]
    return rng.choice(recs) if recs else None


def hex8(v):
    return ("%08X" % (v & 0xFFFFFFFF)).encode()


def dmg_hdr_flip(rng, files, name):
    b = files[name]
    at = rng.randrange(min(C.HDR, len(b)))
    bit = rng.randrange(8)
    b[at] ^= 1 << bit
    return "header byte %d bit %d" % (at, bit)


def dmg_hdr_run(rng, files, name):
    b = files[name]
    at = rng.randrange(C.HDR)
    n = rng.randint(1, 10)
    fill = rng.choice([b" ", b"0", b"F", b"\n", b"\0", None])
    for i in range(at, min(at + n, C.HDR)):
        b[i] = rng.randrange(256) if fill is None else fill[0]
    return "header bytes %d..%d overwritten with %r" % (at, at + n - 1, fill)


def dmg_keytable(rng, files, name):
    b = files[name]
    df = C.DataFile(bytes(b))
    k = rng.randrange(df.nalt + 1)
    f = rng.randrange(3)
    at = 30 + 12 * k + 4 * f
    old = C.hexnum(bytes(b[at:at + 4])) or 0
    new = rng.choice([0, 1, old + 1, old - 1, old * 2, 0xFFFF, rng.randrange(0x10000)])
    b[at:at + 4] = ("%04X" % (new & 0xFFFF)).encode()
    if rng.random() < 0.2:
        b[26:30] = rng.choice([b"0000", b"0002", b"0003", b"FFFF"])
        return "alternate key count %s and key %d field %d %d -> %d" % (bytes(b[26:30]), k, f, old, new)
    return "key table: key %d field %d %d -> %d" % (k, f, old, new)


def dmg_marker(rng, files, name):
    b = files[name]
    df = C.DataFile(bytes(b))
    r = pick_record(rng, df)
    if r is None:
        return dmg_hdr_flip(rng, files, name)
    new = rng.choice([b"  ", b"DM", b"D1", b"D2", b"D9", b"XX", b"D ", b" M",
                      bytes([rng.randrange(256), rng.randrange(256)])])
    b[r[0]:r[0] + 2] = new
    return "marker of record at %d %r -> %r" % (r[0], r[2], new)


def live_with_links(df):
    return [r for r in df.records if r[2] in (b"DM", b"D1", b"D2") and df.nalt > 0]


def dmg_link(rng, files, name):
    b = files[name]
    df = C.DataFile(bytes(b))
    recs = live_with_links(df)
    if not recs:
        return dmg_hdr_flip(rng, files, name)
    r = rng.choice(recs)
    slot = rng.randrange(df.nalt)
    at = df.link_at(r[0], slot)
    other = rng.choice(df.records)[0]
    choice = rng.choice(["zero", "random", "record", "off1", "eof", "nonhex", "self", "header"])
    new = {"zero": hex8(0), "random": hex8(rng.randrange(1 << 32)), "record": hex8(other),
           "off1": hex8(other + rng.choice([-1, 1])), "eof": hex8(len(b) + rng.randrange(1, 5000)),
           "nonhex": b"00G0 00Z", "self": hex8(r[0]), "header": hex8(rng.randrange(1, C.HDR))}[choice]
    b[at:at + 8] = new
    return "link slot %d of record at %d -> %s (%s)" % (slot, r[0], new.decode("latin-1"), choice)


def dmg_crosslink(rng, files, name):
    """A master's slot or a detail's next pointed into another master's chain."""
    b = files[name]
    df = C.DataFile(bytes(b))
    m = df.masters()
    keys = [k for k, v in m.items() if len(v) > 2]
    if len(keys) < 2:
        return dmg_link(rng, files, name)
    a, c = rng.sample(keys, 2)
    target = rng.choice(m[c][1:])[0]
    src = rng.choice(m[a])
    b[df.link_at(src[0], 0):df.link_at(src[0], 0) + 8] = hex8(target)
    return "record at %d (chain of %r) linked to %d in the chain of %r" % (src[0], a, target, c)


def body_span(df, r):
    return r[0] + 2 + 8 * df.nalt


def dmg_body_key(rng, files, name):
    b = files[name]
    df = C.DataFile(bytes(b))
    r = pick_record(rng, df, (b"DM", b"D1"))
    if r is None:
        return dmg_hdr_flip(rng, files, name)
    kind = 0 if r[2] == b"DM" else 1
    start = body_span(df, r)
    k0 = df.keys[0]
    if kind == 1 and rng.random() < 0.5:
        off, ln = df.keys[1][1], df.keys[1][2]
    else:
        off, ln = k0[1], k0[2]
    if kind == 0 and rng.random() < 0.3:
        # The key of another master: the same schedule twice in the file.
        other = rng.choice([x for x in df.records if x[2] == b"DM"])
        b[start + off:start + off + ln] = bytes(other[4][off:off + ln])
        return "master at %d renamed to the key of the master at %d" % (r[0], other[0])
    at = start + off + rng.randrange(max(ln, 1))
    old = b[at]
    b[at] = rng.choice([ord(" "), ord("0"), ord("Z"), 0, rng.randrange(32, 127)])
    return "key field byte at %d of record %d (%r) %r -> %r" % (at, r[0], r[2], chr(old), chr(b[at]))


def dmg_body_text(rng, files, name):
    """Text bytes of a record: not structural (no checksum), left out of silent."""
    b = files[name]
    df = C.DataFile(bytes(b))
    r = pick_record(rng, df, (b"D1",) if name == "mastsked" else (b"DM",))
    if r is None:
        return dmg_hdr_flip(rng, files, name)
    start = body_span(df, r)
    if name == "mastsked":
        off = df.keys[1][1] + df.keys[1][2]
        ln = len(r[4]) - off - 32
    else:
        off, ln = df.keys[0][2], 64
    n = rng.randint(1, 8)
    at = start + off + rng.randrange(max(ln - n, 1))
    for i in range(at, at + n):
        b[i] = rng.choice([rng.randrange(32, 127), 0, rng.randrange(128, 256), ord("\\"), ord('"')])
    return "text bytes %d..%d of record at %d" % (at, at + n - 1, r[0])


def dmg_newline(rng, files, name):
    b = files[name]
    df = C.DataFile(bytes(b))
    r = pick_record(rng, df)
    if r is None:
        return dmg_hdr_flip(rng, files, name)
    if rng.random() < 0.5:
        at = r[0] + r[1] - 1
        b[at] = rng.choice([ord("X"), ord(" "), 0])
        return "line end of record at %d overwritten" % r[0]
    at = r[0] + rng.randrange(1, r[1] - 1)
    b[at] = ord("\n")
    return "line end put at %d inside the record at %d" % (at, r[0])


def dmg_truncate(rng, files, name):
    b = files[name]
    df = C.DataFile(bytes(b))
    how = rng.choice(["header", "boundary", "inside", "inside", "empty"])
    if how == "empty" or len(b) <= C.HDR:
        n = 0 if how == "empty" else rng.randrange(len(b) + 1)
    elif how == "header":
        n = rng.randrange(C.HDR)
    elif how == "boundary" and df.records:
        n = rng.choice(df.records)[0]
    else:
        n = rng.randrange(C.HDR, len(b))
    del b[n:]
    return "truncated to %d bytes (%s)" % (n, how)


def dmg_extend(rng, files, name):
    b = files[name]
    how = rng.choice(["random", "zeros", "newlines", "copy"])
    n = rng.randint(1, 3000)
    if how == "random":
        b += bytes(rng.randrange(256) for _ in range(n))
    elif how == "zeros":
        b += bytes(n)
    elif how == "newlines":
        b += b"\n" * rng.randint(1, 20)
    else:
        df = C.DataFile(bytes(b))
        r = pick_record(rng, df)
        if r is None:
            b += b"DM"
        else:
            b += bytes(b[r[0]:r[0] + r[1]])
    return "extended with %s bytes" % how


def record_line(df, marker, links, body):
    return marker + b"".join(hex8(x) for x in links) + body + b"\n"


def dmg_torn(rng, files, name):
    """What a writer killed half-way leaves: a partial record at the end, or
    an appended master (and details) whose marker the writer blanked, or a
    master of the file with its marker blanked."""
    b = files[name]
    df = C.DataFile(bytes(b))
    masters = [r for r in df.records if r[2] == b"DM"]
    if not masters:
        return dmg_extend(rng, files, name)
    m = rng.choice(masters)
    how = rng.choice(["partial", "partial", "blank-appended", "blank-existing", "orphans"])
    if how == "partial":
        line = bytes(b[m[0]:m[0] + m[1]])
        cut = rng.randrange(1, len(line) - 1)
        b += line[:cut]
        return "partial copy (%d of %d bytes) of the master at %d appended" % (cut, len(line), m[0])
    if how == "blank-existing":
        b[m[0]:m[0] + 2] = b"  "
        return "marker of the master at %d blanked" % m[0]
    # A new version of a master appended after its details.
    chain = df.masters()[m[4][df.keys[0][1]:df.keys[0][1] + df.keys[0][2]]]
    start = len(b)
    details = [bytes(b[p:p + ln]) for p, ln in chain[1:]]
    pos = start
    new_positions = []
    for d in details:
        new_positions.append(pos)
        pos += len(d)
    out = bytearray()
    for i, d in enumerate(details):
        nxt = new_positions[i + 1] if i + 1 < len(details) else 0
        out += d[:2] + hex8(nxt) + d[2 + 8:] if df.nalt else d
    if how == "blank-appended":
        links = [new_positions[0] if new_positions else 0] + [0] * (df.nalt - 1)
        out += record_line(df, b"  ", links[:df.nalt], m[4])
        cut = len(out) if rng.random() < 0.5 else rng.randrange(1, len(out))
        b += out[:cut]
        return "blanked master of %d with %d details appended, %d of %d bytes" % (
            m[0], len(details), cut, len(out))
    b += out[:rng.randrange(1, len(out) + 1)] if out else b"D1"
    return "details of the master at %d appended without their master" % m[0]


def dmg_dup_master(rng, files, name):
    b = files[name]
    df = C.DataFile(bytes(b))
    masters = [r for r in df.records if r[2] == b"DM"]
    if not masters:
        return dmg_extend(rng, files, name)
    m = rng.choice(masters)
    b += bytes(b[m[0]:m[0] + m[1]])
    return "a second copy of the master at %d appended (sharing its chains)" % m[0]


# Index files.

INTERESTING = [0, -1, -2, 1, 8192, 8191, 16384, 28, 0x7FFFFFFF, -0x80000000, 72251]


def idx_value(rng, ix):
    pages = [p[0] for p in ix.pages] or [C.PAGE]
    return rng.choice(INTERESTING + [rng.choice(pages), len(ix.data), len(ix.data) + C.PAGE,
                                     rng.randrange(-(1 << 31), 1 << 31), rng.randrange(0, 1 << 16)])


def dmg_super_field(rng, files, name):
    b = files[name]
    ix = C.Index(bytes(b))
    f = rng.randrange(7)
    v = idx_value(rng, ix)
    b[4 * f:4 * f + 4] = struct.pack(">i", v)
    return "super block field %d -> %d" % (f, v)


def dmg_super_flip(rng, files, name):
    b = files[name]
    at = rng.randrange(28)
    bit = rng.randrange(8)
    b[at] ^= 1 << bit
    return "super block byte %d bit %d" % (at, bit)


def pick_page(rng, ix, kinds=("leaf", "inner", "free")):
    pages = [p for p in ix.pages if p[1] in kinds] or ix.pages
    return rng.choice(pages) if pages else None


def dmg_page_hdr(rng, files, name):
    b = files[name]
    ix = C.Index(bytes(b))
    p = pick_page(rng, ix)
    if p is None:
        return dmg_super_field(rng, files, name)
    f = rng.randrange(5)
    old = struct.unpack(">i", bytes(b[p[0] + 4 * f:p[0] + 4 * f + 4]))[0]
    v = rng.choice([idx_value(rng, ix), old + 1, old - 1, old + 8, p[0]])
    b[p[0] + 4 * f:p[0] + 4 * f + 4] = struct.pack(">i", v)
    return "%s page %d header field %d %d -> %d" % (p[1], p[0], f, old, v)


def dmg_page_body(rng, files, name):
    b = files[name]
    ix = C.Index(bytes(b))
    p = pick_page(rng, ix, ("leaf", "inner"))
    if p is None or p[2] <= 0:
        return dmg_page_hdr(rng, files, name)
    off, n, kb = p[0], p[2], p[3]
    if n > 2000 or kb < 0 or 24 + 8 * n + kb > C.PAGE:
        return dmg_page_hdr(rng, files, name)
    a = off + ((20 + kb) // 4) * 4 + 4
    region = rng.choice(["keys", "ends", "pointers"])
    i = rng.randrange(n)
    if region == "keys":
        at = off + 20 + rng.randrange(max(kb, 1))
        b[at] = rng.choice([b[at] ^ (1 << rng.randrange(8)), 0, 0xFF, ord(" ")])
        return "%s page %d key byte %d" % (p[1], off, at - off)
    base = a if region == "ends" else a + 4 * n
    old = struct.unpack(">i", bytes(b[base + 4 * i:base + 4 * i + 4]))[0]
    v = rng.choice([idx_value(rng, ix), old + 1, old - 1, old + 94, 0])
    b[base + 4 * i:base + 4 * i + 4] = struct.pack(">i", v)
    return "%s page %d %s[%d] %d -> %d" % (p[1], off, region, i, old, v)


def dmg_freelist(rng, files, name):
    b = files[name]
    ix = C.Index(bytes(b))
    free = [p for p in ix.pages if p[1] == "free"]
    live = [p for p in ix.pages if p[1] != "free"]
    if free and rng.random() < 0.6:
        p = rng.choice(free)
        v = rng.choice([p[0], rng.choice(live)[0] if live else 0, -5, 12345, len(b), 0])
        b[p[0]:p[0] + 4] = struct.pack(">i", v)
        return "free page %d next -> %d" % (p[0], v)
    if live:
        p = rng.choice(live)
        b[20:24] = struct.pack(">i", p[0])
        if rng.random() < 0.5:
            b[p[0] + 8:p[0] + 12] = struct.pack(">i", -2)
            return "free list head -> %s page %d, marked free" % (p[1], p[0])
        return "free list head -> %s page %d" % (p[1], p[0])
    return dmg_super_field(rng, files, name)


def dmg_idx_truncate(rng, files, name):
    b = files[name]
    n = rng.choice([0, rng.randrange(28), rng.randrange(len(b) // C.PAGE + 1) * C.PAGE,
                    rng.randrange(len(b))])
    del b[n:]
    return "index truncated to %d bytes" % n


def dmg_idx_extend(rng, files, name):
    b = files[name]
    how = rng.choice(["zeros", "random", "page-copy", "odd"])
    if how == "zeros":
        b += bytes(C.PAGE)
    elif how == "random":
        b += bytes(rng.randrange(256) for _ in range(C.PAGE))
    elif how == "page-copy":
        ix = C.Index(bytes(b))
        p = pick_page(rng, ix)
        b += bytes(b[p[0]:p[0] + C.PAGE]) if p else bytes(C.PAGE)
    else:
        b += bytes(rng.randint(1, 100))
    return "index extended (%s)" % how


def dmg_swap_pages(rng, files, name):
    b = files[name]
    ix = C.Index(bytes(b))
    if len(ix.pages) < 2:
        return dmg_page_hdr(rng, files, name)
    p, q = rng.sample(ix.pages, 2)
    a, c = bytes(b[p[0]:p[0] + C.PAGE]), bytes(b[q[0]:q[0] + C.PAGE])
    b[p[0]:p[0] + C.PAGE] = c
    b[q[0]:q[0] + C.PAGE] = a
    return "index pages %d (%s) and %d (%s) swapped" % (p[0], p[1], q[0], q[1])


def dmg_dup_page(rng, files, name):
    b = files[name]
    ix = C.Index(bytes(b))
    if len(ix.pages) < 2:
        return dmg_page_hdr(rng, files, name)
    p, q = rng.sample(ix.pages, 2)
    b[q[0]:q[0] + C.PAGE] = bytes(b[p[0]:p[0] + C.PAGE])
    return "index page %d (%s) copied over page %d (%s)" % (p[0], p[1], q[0], q[1])


def dmg_zero_page(rng, files, name):
    b = files[name]
    ix = C.Index(bytes(b))
    p = pick_page(rng, ix)
    if p is None:
        return dmg_super_field(rng, files, name)
    b[p[0]:p[0] + C.PAGE] = bytes(C.PAGE) if rng.random() < 0.5 else b"\xff" * C.PAGE
    return "index page %d (%s) wiped" % (p[0], p[1])


# Other files of the installation.

def dmg_small_file(rng, files, name):
    b = files[name]
    how = rng.choice(["flip", "truncate", "junk-line", "run"])
    if how == "flip" and b:
        at = rng.randrange(len(b))
        b[at] ^= 1 << rng.randrange(8)
        return "%s byte %d flipped" % (name, at)
    if how == "truncate":
        n = rng.randrange(len(b) + 1)
        del b[n:]
        return "%s truncated to %d" % (name, n)
    if how == "junk-line":
        b += rng.choice([b"thiscpu = \n", b"dateformat = 7\n", b"start = 9999\n",
                         b"master = NOSUCH\n", b"\0\0\0\n", b"x" * 3000 + b"\n"])
        return "%s: a line appended" % name
    at = rng.randrange(max(len(b), 1))
    n = rng.randint(1, 16)
    b[at:at + n] = bytes(rng.randrange(256) for _ in range(n))
    return "%s bytes %d.. overwritten" % (name, at)


def dmg_journal(rng, files, name):
    # A journal of this release that a rebuild applies (the schedule it names
    # was absent before and is absent still, so the undo changes nothing), or
    # one of an earlier release, which is refused and left in place; either
    # whole or cut.
    text = rng.choice([
        b"VZUNDO2 1 1\nS MASTER ZZNEW001 -\nEND-OF-JOURNAL\n",
        b"VZUNDO 1 1\nS MASTER S00000 3\nSCHEDULE MASTER#S00000\nON EVERYDAY\nEND\n"
        b"END-OF-JOURNAL\n"])
    cut = rng.choice([len(text), rng.randrange(len(text))])
    files["mastsked.undo"] = bytearray(text[:cut])
    return "leftover journal mastsked.undo (%d of %d bytes)" % (cut, len(text))


# The kinds, with the file each aims at and its share of the variants (weight).
# "text": the damage may change what a sound selection picks, so a missing or
# extra schedule is not counted as silent for it (twice or in part still is).
KINDS = [
    ("hdr_flip", dmg_hdr_flip, "mastsked", 2), ("hdr_flip", dmg_hdr_flip, "calendars", 1),
    ("hdr_run", dmg_hdr_run, "mastsked", 2), ("hdr_run", dmg_hdr_run, "calendars", 1),
    ("keytable", dmg_keytable, "mastsked", 2), ("keytable", dmg_keytable, "calendars", 1),
    ("marker", dmg_marker, "mastsked", 4), ("marker", dmg_marker, "calendars", 2),
    ("link", dmg_link, "mastsked", 5), ("link", dmg_link, "calendars", 2),
    ("crosslink", dmg_crosslink, "mastsked", 4), ("crosslink", dmg_crosslink, "calendars", 2),
    ("body_key", dmg_body_key, "mastsked", 4), ("body_key", dmg_body_key, "calendars", 2),
    ("body_text", dmg_body_text, "mastsked", 2), ("body_text", dmg_body_text, "calendars", 1),
    ("newline", dmg_newline, "mastsked", 3), ("newline", dmg_newline, "calendars", 1),
    ("truncate", dmg_truncate, "mastsked", 3), ("truncate", dmg_truncate, "calendars", 1),
    ("extend", dmg_extend, "mastsked", 2), ("extend", dmg_extend, "calendars", 1),
    ("torn", dmg_torn, "mastsked", 5), ("torn", dmg_torn, "calendars", 2),
    ("dup_master", dmg_dup_master, "mastsked", 2), ("dup_master", dmg_dup_master, "calendars", 1),
    ("super_field", dmg_super_field, "mastsked.KEY", 4), ("super_field", dmg_super_field, "calendars.KEY", 2),
    ("super_flip", dmg_super_flip, "mastsked.KEY", 2), ("super_flip", dmg_super_flip, "calendars.KEY", 1),
    ("page_hdr", dmg_page_hdr, "mastsked.KEY", 5), ("page_hdr", dmg_page_hdr, "calendars.KEY", 2),
    ("page_body", dmg_page_body, "mastsked.KEY", 5), ("page_body", dmg_page_body, "calendars.KEY", 2),
    ("freelist", dmg_freelist, "mastsked.KEY", 3),
    ("idx_truncate", dmg_idx_truncate, "mastsked.KEY", 2), ("idx_truncate", dmg_idx_truncate, "calendars.KEY", 1),
    ("idx_extend", dmg_idx_extend, "mastsked.KEY", 1), ("idx_extend", dmg_idx_extend, "calendars.KEY", 1),
    ("swap_pages", dmg_swap_pages, "mastsked.KEY", 3),
    ("dup_page", dmg_dup_page, "mastsked.KEY", 3),
    ("zero_page", dmg_zero_page, "mastsked.KEY", 2),
    ("hdr_flip", dmg_hdr_flip, "jobs", 1), ("hdr_run", dmg_hdr_run, "job.sched", 1),
    ("keytable", dmg_keytable, "parameters", 1), ("super_flip", dmg_super_flip, "parameters.KEY", 1),
    ("truncate", dmg_truncate, "resources", 1), ("extend", dmg_extend, "prompts", 1),
    ("super_field", dmg_super_field, "jobs.KEY", 1), ("idx_truncate", dmg_idx_truncate, "job.sched.KEY", 1),
    ("small_file", dmg_small_file, "localopts", 1), ("small_file", dmg_small_file, "globalopts", 1),
    ("small_file", dmg_small_file, "Security", 1),
    ("journal", dmg_journal, "mastsked.undo", 1),
]
TEXT_KINDS = {("small_file", "localopts"), ("small_file", "globalopts")}
SCHEDULE = [k for k in KINDS for _ in range(k[3])]


def variant_plan(seed, n):
    """Variant n's kind and random source: the kinds go round in a shuffled
    weighted order so that every kind has its share of any prefix."""
    order = list(range(len(SCHEDULE)))
    random.Random(seed).shuffle(order)
    kind = SCHEDULE[order[n % len(SCHEDULE)]]
    return kind, random.Random("%d/%d" % (seed, n))


# ---------------------------------------------------------------------------
# The installation, its baseline, and one variant.

class Base:
    def __init__(self, home):
        self.home = home
        self.files = {}
        kov = os.path.join(home, "kovrin")
        for f in sorted(os.listdir(kov)):
            p = os.path.join(kov, f)
            if os.path.isfile(p):
                self.files[f] = open(p, "rb").read()
        self.paths = {f: os.path.join("kovrin", f) for f in self.files}
        for f in sorted(os.listdir(home)):
            p = os.path.join(home, f)
            if os.path.isfile(p) and not f.startswith((".", "prodsked")):
                self.files[f] = open(p, "rb").read()
                self.paths[f] = f
        self.files["Security"] = open(os.path.join(home, "network", "Security"), "rb").read()
        self.paths["Security"] = os.path.join("network", "Security")
        self.prodsked = C.baseline(home)
        self.selected = dict(C.parse_prodsked(self.prodsked))
        dump = C.must(C.admin(home, "dump-schedules"), "dump-schedules").out
        self.texts = dict(C.parse_prodsked(dump))
        self.sched_recs = C.schedule_records(self.files["mastsked"])
        cal = C.DataFile(self.files["calendars"])
        self.cal_recs = {k.decode("latin-1").strip(): v for k, v in cal.masters().items()}
        # The calendars whose dates each schedule's selection depends on.
        words = re.compile(r"[A-Z][A-Z0-9_-]*")
        self.cal_deps = {}
        for name, text in self.texts.items():
            body = "\n".join(l for l in text.split("\n") if not l.startswith("#") and not l.startswith("SCHEDULE"))
            head = body.split("\n:\n")[0]
            deps = {w for w in words.findall(head) if w in self.cal_recs}
            if re.search(r"WORKDAYS|FREEDAYS|FDNEXT|FDPREV|FDIGNORE", head):
                deps.add("HOLIDAYS")
            self.cal_deps[name] = deps


def changed(old, new, recs):
    """True when any byte of the records [(pos, len)] differs between old and new."""
    for pos, ln in recs:
        if pos + ln > len(new) or old[pos:pos + ln] != new[pos:pos + ln]:
            return True
    return False


def make_variant(base, plan, vdir):
    (kind, fn, target, _), rng = plan
    files = {k: bytearray(v) for k, v in base.files.items()}
    what = fn(rng, files, target)
    shutil.rmtree(vdir, ignore_errors=True)
    os.makedirs(os.path.join(vdir, "kovrin"))
    os.makedirs(os.path.join(vdir, "network"))
    for d in ("bin", "catalog", "zoneinfo"):
        os.symlink(os.path.join(base.home, d), os.path.join(vdir, d))
    for f, data in files.items():
        p = os.path.join(vdir, base.paths.get(f, os.path.join("kovrin", f)))
        with open(p, "wb") as fh:
            fh.write(data)
        os.chmod(p, 0o600)
    return files, "%s %s: %s" % (kind, target, what)


def silent_faults(base, files, kind, target, prodsked):
    """The silent faults of a selection that ended with status 0 while check
    reported nothing; an empty list when it is sound."""
    ms = bytes(files.get("mastsked", b""))
    cal = bytes(files.get("calendars", b""))
    intact = {n for n, recs in base.sched_recs.items() if not changed(base.files["mastsked"], ms, recs)}
    cal_ok = {c for c, recs in base.cal_recs.items() if not changed(base.files["calendars"], cal, recs)}
    text_kind = (kind, target) in TEXT_KINDS
    got = C.parse_prodsked(prodsked)
    out = []
    seen = {}
    for name, text in got:
        seen[name] = seen.get(name, 0) + 1
        if seen[name] == 2:
            out.append("%s twice" % name)
        if name in intact and name in base.texts and text != base.texts[name]:
            out.append("%s in part or changed" % name)
    if text_kind:
        return out
    for name in intact:
        if not base.cal_deps.get(name, set()) <= cal_ok:
            continue
        if name in base.selected and name not in seen:
            out.append("%s missing" % name)
        if name not in base.selected and name in seen:
            out.append("%s selected, the undamaged installation does not" % name)
    return out


RUNS = ["vezerira", "check", "dump-schedules", "rebuild", "check-after", "vezerira-after"]


def run_variant(base, plan, vdir, timeout):
    (kind, _, target, _), _ = plan
    files, what = make_variant(base, plan, vdir)
    res = []
    res.append(C.select(vdir, "prodsked.out", timeout=timeout))
    ps1 = read_or_empty(os.path.join(vdir, "prodsked.out"))
    res.append(C.admin(vdir, "check", timeout=timeout))
    res.append(C.admin(vdir, "dump-schedules", timeout=timeout))
    res.append(C.admin(vdir, "rebuild", timeout=timeout))
    res.append(C.admin(vdir, "check", timeout=timeout))
    res.append(C.select(vdir, "prodsked.after", timeout=timeout))
    ps2 = read_or_empty(os.path.join(vdir, "prodsked.after"))
    silent = []
    for sel, chk, ps, when in ((res[0], res[1], ps1, "before rebuild"), (res[5], res[4], ps2, "after rebuild")):
        if sel.status == 0 and chk.status == 0 and not chk.out.strip():
            silent += ["%s: %s" % (when, s) for s in silent_faults(base, files, kind, target, ps)]
    return what, res, silent


def read_or_empty(p):
    try:
        with open(p, "rb") as f:
            return f.read()
    except OSError:
        return b""


def self_test(base):
    """The silent check must see each kind of silent fault in a production
    schedule file made wrong on purpose, and nothing in the right one."""
    ps = base.prodsked
    names = [n for n, _ in C.parse_prodsked(ps)]
    a, b = names[0], names[len(names) // 2]
    ta = base.selected[a].encode("latin-1") + b"\n"
    unsel = sorted(n for n in base.texts if n not in base.selected and n in base.sched_recs)[0]
    damaged = {k: bytearray(v) for k, v in base.files.items()}
    pos, ln = base.sched_recs[a][0]
    damaged["mastsked"][pos + ln - 5] ^= 1
    ok = dict(base.files)
    cases = [
        ("the right file", ok, ps, None),
        ("a schedule left out", ok, ps.replace(ta, b"", 1), "missing"),
        ("a schedule twice", ok, ps + ta, "twice"),
        ("a schedule without its last line", ok, ps.replace(ta, ta.rsplit(b"END", 1)[0], 1), "in part"),
        ("a schedule with another's line", ok,
         ps.replace(ta, ta.replace(b"\n", b"\n" + base.selected[b].split("\n")[1].encode() + b"\n", 1), 1),
         "in part"),
        ("a schedule the installation does not select", ok,
         ps + base.texts[unsel].encode("latin-1") + b"\n", "undamaged installation does not"),
        ("a schedule left out whose own record is damaged", damaged, ps.replace(ta, b"", 1), None),
    ]
    failed = 0
    for what, files, text, want in cases:
        got = silent_faults(base, files, "self-test", "mastsked", text)
        good = (not got) if want is None else any(want in g for g in got)
        failed += not good
        print("%-50s %s %s" % (what, "ok  " if good else "FAIL", got[:2]))
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# The campaign.

_BASE = None
_ARGS = None


def _init(base_home, args):
    global _BASE, _ARGS
    _BASE = Base.__new__(Base)
    _BASE.__dict__.update(base_home)
    _ARGS = args


def _work(n):
    plan = variant_plan(_ARGS["seed"], n)
    vdir = os.path.join(_ARGS["scratch"], "v%d" % os.getpid())
    what, res, silent = run_variant(_BASE, plan, vdir, _ARGS["timeout"])
    rec = {
        "n": n, "what": what,
        "status": [None if r.hang else r.status for r in res],
        "crash": [RUNS[i] for i, r in enumerate(res) if r.crash and not r.sanitizer],
        "hang": [RUNS[i] for i, r in enumerate(res) if r.hang],
        "sanitizer": [RUNS[i] for i, r in enumerate(res) if r.sanitizer],
        "silent": silent,
    }
    if rec["crash"] or rec["hang"] or rec["sanitizer"] or rec["silent"]:
        ev = os.path.join(_ARGS["results"], "variant-%d" % n)
        shutil.rmtree(ev, ignore_errors=True)
        os.makedirs(ev)
        with open(os.path.join(ev, "report.txt"), "w") as f:
            f.write("seed %d variant %d\n%s\n\n" % (_ARGS["seed"], n, what))
            for i, r in enumerate(res):
                f.write("== %s: %s\n-- stdout\n%s\n-- stderr\n%s\n" % (
                    RUNS[i], r.brief(), r.out.decode("latin-1")[-4000:], r.err.decode("latin-1")[-20000:]))
            for s in silent:
                f.write("SILENT %s\n" % s)
        for p in ("prodsked.out", "prodsked.after"):
            if os.path.exists(os.path.join(vdir, p)):
                shutil.copy(os.path.join(vdir, p), ev)
    return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(C.ROOT, "build"), help="sanitizer build directory")
    ap.add_argument("--work", default=None, help="the installation and evidence (default BUILD/faults)")
    ap.add_argument("--scratch", default=None,
                    help="where the variants run (default: a directory of its own in /dev/shm)")
    ap.add_argument("--variants", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=30.0, help="seconds before a run counts as a hang")
    ap.add_argument("--budget", type=float, default=0,
                    help="stop after this many seconds and count the variants done (0: no limit)")
    ap.add_argument("--only", type=int, default=None, help="make and run variant N alone")
    ap.add_argument("--keep", default=None, help="with --only: the directory to leave the variant in")
    ap.add_argument("--self-test", action="store_true", help="check the silent check on made-up files")
    a = ap.parse_args()
    tree = C.tree_dir(a.build)
    work = os.path.abspath(a.work or os.path.join(a.build, "faults"))
    results = os.path.join(work, "corrupt-results")
    base = Base(C.make_installation(tree, work))
    if a.self_test:
        return self_test(base)
    if a.only is not None:
        vdir = os.path.abspath(a.keep or os.path.join(work, "only-%d" % a.only))
        plan = variant_plan(a.seed, a.only)
        what, res, silent = run_variant(base, plan, vdir, a.timeout)
        print("variant %d (seed %d): %s" % (a.only, a.seed, what))
        for i, r in enumerate(res):
            print("  %-15s %s" % (RUNS[i], r.brief()))
            for line in (r.out + r.err).decode("latin-1").splitlines()[:12]:
                print("      " + line)
        for s in silent:
            print("  SILENT " + s)
        # The damaged files as the variant began, beside the runs' leftovers.
        make_variant(base, plan, vdir + ".damaged")
        print("damaged files: %s (the runs changed %s)" % (vdir + ".damaged", vdir))
        return 0
    shutil.rmtree(results, ignore_errors=True)
    os.makedirs(results)
    with C.Scratch(a.scratch, work) as scratch:
        return campaign(a, base, scratch, results)


def campaign(a, base, scratch, results):
    t0 = START
    args = {"seed": a.seed, "scratch": scratch, "timeout": a.timeout, "results": results}
    counts = {"exit0": 0, "exit1": 0, "exit2": 0, "other": 0, "crash": 0, "hang": 0, "sanitizer": 0, "silent": 0}
    per_kind = {}
    done = 0
    with multiprocessing.Pool(a.jobs, _init, (base.__dict__, args)) as pool:
        for rec in pool.imap_unordered(_work, range(a.variants), chunksize=4):
            done += 1
            s = rec["status"][0]
            counts["exit%d" % s if s in (0, 1, 2) else "other"] += 1
            k = rec["what"].split(":")[0]
            pk = per_kind.setdefault(k, {"n": 0, "vez0": 0, "check_faults": 0, "rebuild_ok": 0, "after_check_ok": 0})
            pk["n"] += 1
            pk["vez0"] += s == 0
            pk["check_faults"] += rec["status"][1] == 1
            pk["rebuild_ok"] += rec["status"][3] == 0
            pk["after_check_ok"] += rec["status"][4] == 0
            for c in ("crash", "hang", "sanitizer", "silent"):
                if rec[c]:
                    counts[c] += 1
                    print("variant %d %s (%s): %s" % (rec["n"], c.upper(), rec["what"], rec[c][:3]),
                          file=sys.stderr, flush=True)
            if done % 500 == 0:
                print("... %d variants, %.0f s" % (done, time.monotonic() - t0), file=sys.stderr, flush=True)
            if a.budget and time.monotonic() - t0 > a.budget:
                print("time budget spent: %d of %d variants run" % (done, a.variants), file=sys.stderr)
                pool.terminate()
                break
    elapsed = time.monotonic() - t0
    with open(os.path.join(results, "summary.json"), "w") as f:
        json.dump({"seed": a.seed, "variants": done, "seconds": round(elapsed), "counts": counts,
                   "per_kind": per_kind}, f, indent=1, sort_keys=True)
    print("evidence and per-kind figures: %s (%.0f s)" % (results, elapsed), file=sys.stderr)
    other = " other=%d" % counts["other"] if counts["other"] else ""
    print("variants=%d exit0=%d exit1=%d exit2=%d%s crash=%d hang=%d sanitizer=%d silent=%d elapsed_s=%d" % (
        done, counts["exit0"], counts["exit1"], counts["exit2"], other, counts["crash"],
        counts["hang"], counts["sanitizer"], counts["silent"], round(elapsed)))
    return 0 if counts["crash"] == counts["hang"] == counts["sanitizer"] == counts["silent"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
