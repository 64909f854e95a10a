#!/usr/bin/env python3
"""The writer's own checks: its bool encoder against the known vectors and against a reader built
from the format's description, its baseline scan writer against every baseline fixture file, its
fixed and compressed headers read back after zlib, and, over the fixture set, every container
walked (packets, trailer, the byte accounting of the baseline output) and its partition streams
read back into the coefficients they code.

  selfcheck.py [FIXTURE_DIR] [--jpegs DIR]...
Without a fixture directory the scan check runs on files made here by cjpeg; --jpegs adds the
baseline files of another directory (such as a JPEG corpus) to the scan check."""

import glob
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from container import fixed_header, inflated_header  # noqa: E402
from jpegscan import Jpeg, Refused, decode_baseline, write_baseline_scan  # noqa: E402
from model import (BoolEncoder, Branches, EMPTY_SUMMARY, NON_ZERO_BIN, NON_ZERO_CONTEXT, PartitionImage,  # noqa: E402
                   Geometry, Quant, Summary, V, W, ZIG49, idct_edges, prob, row_spec, tdiv, w32)
from jpegscan import s16, bitlen  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def correction_vector(type_, value):
    """One nonzero correction of one type, coded as the deflate engine's correction coder does:
    17 used flags in one context, a 0 in the type's decision context, then value - 1 as an
    Elias-gamma-like code in the type's value contexts."""
    enc = BoolEncoder()
    flags = Branches(enc)
    for t in range(17):
        flags.put(("flags",), 1 if t == type_ else 0)
    br = Branches(enc)
    br.put(("decision", type_), 0)
    v = value - 1
    n = v.bit_length()
    for j in range(n):
        br.put(("unary", min(j, 31)), 1)
    br.put(("unary", min(n, 31)), 0)
    for i in range(n - 2, -1, -1):
        br.put(("mantissa", min(i, 31)), (v >> i) & 1)
    return enc.finish()


class Reader:
    """Bool reader in the 64-bit window form: valid bits on top, then a marker bit."""

    def __init__(self, data):
        self.src = iter(data)
        b = [next(self.src, None) for _ in range(7)]
        self.value = 128
        for j, x in enumerate(b):
            if x is None:
                break
            self.value |= x << (56 - 8 * j)
        self.range = 128 << 56
        self.bad = self.value >> 63

    def topup(self):
        m = (self.value & -self.value).bit_length() - 1
        if m < 8:
            return
        self.value &= ~(1 << m)
        self.value |= 1 << (m % 8)
        for j in range(1, m // 8 + 1):
            x = next(self.src, None)
            if x is None:
                break
            self.value |= x << (m - 7 - 8 * (j - 1))

    def bit(self, c):
        if self.value & ((1 << 56) - 1) == 0 or (self.value & -self.value).bit_length() - 1 > 56 - 8:
            self.topup()
        p = prob(c[0], c[1])
        split = ((((self.range - (1 << 56)) >> 8) * p) & ~((1 << 56) - 1)) + (1 << 56)
        if self.value >= split:
            bit = 1
            self.value -= split
            self.range -= split
        else:
            bit = 0
            self.range = split
        s = 64 - self.range.bit_length()
        self.value = (self.value << s) & ((1 << 64) - 1)
        self.range <<= s
        k, o = (0, 1) if bit == 0 else (1, 0)
        if c[k] < 255:
            c[k] += 1
        elif c[o] != 1:
            c[k], c[o] = 129, (c[o] + 1) >> 1
        return bit


def bool_round_trip():
    rng = random.Random(7)
    for trial in range(40):
        n = rng.choice([0, 1, 5, 100, 3000])
        skew = rng.random()
        decisions = [(rng.randrange(6), 1 if rng.random() < skew else 0) for _ in range(n)]
        enc = BoolEncoder()
        br = Branches(enc)
        for ctx, bit in decisions:
            br.put((ctx,), bit)
        data = enc.finish()
        check(not data or data[0] < 0x80, "first byte below 0x80 (trial %d)" % trial)
        rd = Reader(data)
        ctxs = {}
        got = [rd.bit(ctxs.setdefault(ctx, [1, 1])) for ctx, _ in decisions]
        check(got == [b for _, b in decisions], "bool round trip (trial %d, %d decisions)" % (trial, n))


def parse_inflated(raw):
    """Reads the sections back as the format describes them."""
    out = {"handoffs": [], "crs": [], "frs": b"", "grb": None}
    assert raw[:3] == b"HDR"
    n, = struct.unpack_from("<I", raw, 3)
    out["hdr"] = raw[7:7 + n]
    p = 7 + n
    while len(raw) - p >= 3:
        tag = raw[p:p + 3]
        p += 3
        if tag == b"CRS":
            k, = struct.unpack_from("<I", raw, p)
            out["crs"] += list(struct.unpack_from("<%dI" % k, raw, p + 4))
            p += 4 + 4 * k
        elif tag == b"P0D":
            out["pad"] = raw[p]
            p += 1
        elif tag[:2] == b"HH":
            for _ in range(tag[2]):
                out["handoffs"].append(struct.unpack_from("<HIBB3H", raw, p))
                p += 14
        elif tag == b"FRS":
            k, = struct.unpack_from("<I", raw, p)
            out["frs"] += raw[p + 4:p + 4 + k]
            p += 4 + k
        elif tag == b"GRB":
            k, = struct.unpack_from("<I", raw, p)
            out["grb"] = raw[p + 4:p + 4 + k]
            p += 4 + k
        elif tag == b"EEE":
            out["eee"] = struct.unpack_from("<7I", raw, p)
            p += 28
        else:
            raise ValueError("unknown section %r" % tag)
    return out


def header_round_trip():
    for kq, flags, ver in [(False, None, 0), (True, None, 0), (True, (True, False), 55), (True, (False, True), 0)]:
        fh = fixed_header(123456, 789, kq, flags, ver, revision=7)
        check(len(fh) == 28 and fh[:4] == b"\xcf\x84\x01Z", "fixed header magic, version, type")
        check(struct.unpack_from("<II", fh, 20) == (123456, 789), "fixed header sizes")
        if kq:
            check(fh[8:10] == b"KQ" and fh[15] == ver and struct.unpack_from("<I", fh, 16)[0] == 7, "KQ fields")
            want = 0 if flags is None else 0x80 | flags[0] | flags[1] << 1
            check(fh[14] == want, "KQ flags %r" % (flags,))
        else:
            check(struct.unpack_from("<I", fh, 8)[0] == 7 and fh[4:8] == bytes(4) and fh[12:20] == bytes(8),
                  "short form revision and zero unread bytes")
    handoffs = [(0, 1000, 0xA0, 3, (5, 0xFFFF, 7)), (16, 20, 0, 0, (0, 0, 0)), (32, 99, 0x80, 1, (1, 2, 3))]
    raw = inflated_header(b"\x01\x02header", handoffs, pad_bit=0xFF, crs=[4, 9], frs=b"\x02",
                          grb=b"\xff\xd9tail", eee=(10, 20, 30, 40))
    back = parse_inflated(zlib.decompress(zlib.compress(raw, 9)))
    check(back["hdr"] == b"\x01\x02header", "HDR back")
    check(back["handoffs"] == [(a, b, c, d, *e) for a, b, c, d, e in handoffs], "HH back")
    check(back["pad"] == 0xFF and back["crs"] == [4, 9] and back["frs"] == b"\x02", "P0D, CRS, FRS back")
    check(back["grb"] == b"\xff\xd9tail" and back["eee"] == (0, 0, 0, 10, 20, 30, 40), "GRB, EEE back")
    many = [(i, i, 0, 0, (0, 0, 0)) for i in range(300)]
    back = parse_inflated(zlib.decompress(zlib.compress(inflated_header(b"", many), 9)))
    check(len(back["handoffs"]) == 300, "more than 255 handoffs in two HH sections")


def scan_check(files):
    count = 0
    for f in files:
        data = open(f, "rb").read()
        try:
            jpg = Jpeg(data)
        except Refused:
            continue
        if not jpg.is_baseline():
            continue
        try:
            coefs, pad, extra = decode_baseline(jpg)
        except Refused as e:
            if jpg.eoi is None:  # a cut file
                continue
            check(False, "%s: %s" % (f, e))
            continue
        sc = jpg.scans[0]
        scan, _, _ = write_baseline_scan(jpg, coefs, 0xFF if pad is None else pad)
        check(scan == data[sc.data_start:sc.data_end - 2 * extra], "%s: scan bytes re-created" % os.path.basename(f))
        count += 1
    return count


def sampled(paths):
    """CI re-creates the scans of every third corpus file and of each producer's first (the name up to
    its first '-', '_' or '.'); the long set (ZARN_TEST_LONG=1) takes them all."""
    if os.environ.get("ZARN_TEST_LONG", "0") not in ("", "0"):
        return paths
    seen = set()
    out = []
    for i, p in enumerate(paths):
        producer = re.split(r"[-_.]", os.path.basename(p), 1)[0]
        if i % 3 == 0 or producer not in seen:
            out.append(p)
        seen.add(producer)
    return out


def walk(path):
    """Reads a container back as the format describes it; returns the fixed-header fields, the
    sections and the partition streams."""
    c = open(path, "rb").read()
    name = os.path.basename(path)
    check(c[:4] == b"\xcf\x84\x01Z", name + ": fixed header")
    kq = c[8:10] == b"KQ"
    declared, hsize = struct.unpack_from("<II", c, 20)
    d = zlib.decompressobj()
    raw = d.decompress(c[28:28 + hsize])
    check(d.eof, name + ": compressed header is one whole zlib stream")
    sec = parse_inflated(raw)
    p = 28 + hsize
    check(c[p:p + 3] == b"CMP", name + ": CMP")
    p += 3
    n = len(sec["handoffs"])
    streams = [bytearray() for _ in range(n)]
    forms = set()
    while len(c) - p > 4:
        h = c[p]
        p += 1
        check((h & 15) < n, name + ": partition of packet")
        if h < 16:
            size = struct.unpack_from("<H", c, p)[0] + 1
            p += 2
        else:
            size = 1024 << 2 * ((h >> 4) & 3)
        forms.add(h >> 4)
        check(p + size <= len(c) - 4, name + ": packet inside the container")
        streams[h & 15] += c[p:p + size]
        p += size
    check(len(c) - p == 4 and struct.unpack_from("<I", c, p)[0] == len(c), name + ": trailer")
    for s in streams:
        check(not s or s[0] < 0x80, name + ": partition stream starts below 0x80")
    return dict(kq=kq, declared=declared, version=c[15] if kq else 0, forms=forms), sec, streams


def assembly_check(fixdir):
    """Baseline containers: the output the sections describe (header, partition byte counts with
    their overhang bits, markers after the scan, trailing data, the cut of a short file) matches the
    fixture's JPEG file."""
    count = 0
    for path in sorted(glob.glob(os.path.join(fixdir, "*.ostvan"))):
        fixed, sec, _ = walk(path)
        name = os.path.basename(path)
        want = open(path[:-len(".ostvan")] + ".jpg", "rb").read()
        hdr = sec["hdr"]
        try:
            jh = Jpeg(b"\xff\xd8" + hdr)
        except Refused:
            continue
        if not jh.is_baseline() or fixed["declared"] != len(want):
            check(fixed["declared"] == len(want), name + ": declared size")
            continue
        ri = jh.scans[0].data_start - 2
        check(ri == len(hdr), name + ": header ends where the scan begins")
        grb = sec["grb"] if sec["grb"] is not None else b"\xff\xd9"
        segs = [h[1] for h in sec["handoffs"]]
        if "eee" in sec:
            budget = (fixed["declared"] - (len(grb) + ri) - 2 - sum(segs[:-1])) & 0xFFFFFFFF
            segs[-1] = min(segs[-1], budget)
        scan_len = sum(segs)
        frs = sec["frs"][0] if sec["frs"] else 0
        total = 2 + ri + scan_len + 2 * frs + len(grb)
        check(total == len(want), name + ": sections account for every byte of the file")
        check(want[2:2 + ri] == hdr, name + ": header bytes")
        pos = 2 + ri
        for (ys, seg, ob, nb, *_), s in zip(sec["handoffs"], segs):
            mask = (0xFF << (8 - nb)) & 0xFF
            check(ob & ~mask & 0xFF == 0, name + ": low bits of the overhang byte are zero")
            if nb:
                check(want[pos] & mask == ob, name + ": overhang bits continue the previous partition")
            pos += s
        if not "eee" in sec:
            check(want[pos + 2 * frs:] == grb, name + ": trailing data")
        count += 1
    return count


class ModelReader:
    """Reads a partition stream back into blocks, decision by decision, as the reader's row decoder
    does; used to catch encode steps that take their decisions in another order."""

    def __init__(self, data, wrap_first, wrap_second):
        self.rd = Reader(data)
        check(not self.rd.bad, "partition stream consistent at its start")
        self.ctx = {}
        self.wf, self.ws = wrap_first, wrap_second

    def bit(self, key):
        return self.rd.bit(self.ctx.setdefault(key, [1, 1]))

    def tree(self, key, k):
        t = 1
        for _ in range(k):
            t = 2 * t + self.bit(key + (t,))
        return t - (1 << k)

    def exponent(self, key):
        for i in range(11):
            if not self.bit(key + (i,)):
                return i
        return 11

    def block(self, colour, q, left_p, above_p, left, above, above_left, ls, as_):
        pc = ("c", colour)
        a = ls.nz if left_p else 0
        b = as_.nz if above_p else 0
        x = (a + b + 2) >> 2 if left_p and above_p else (a + 1) >> 1 if left_p else (b + 1) >> 1 if above_p else 0
        n = self.tree(pc + ("nz77", NON_ZERO_CONTEXT[x]), 6)
        if n > 49:
            raise ValueError("numNonzeros7x7 > 49")
        blk = [0] * 64
        D = [0] * 64
        eob_x = eob_y = 0
        if n:
            prior = [0] * 64
            for i in range(8, 64):
                if left_p and above_p:
                    s_ = ((13 * (abs(left[i]) + abs(above[i]))) + 6 * abs(above_left[i])) & 0xFFFF
                    prior[i] = s_ >> 5
                elif left_p:
                    prior[i] = abs(left[i])
                elif above_p:
                    prior[i] = abs(above[i])
            r = n
            for z in range(49):
                i = ZIG49[z]
                key = pc + ("c77", NON_ZERO_BIN[r], z)
                e = self.exponent(key + ("e", bitlen(prior[i])))
                if e:
                    sign = self.bit(pc + ("sign", 0, 0))
                    mag = 1
                    for p in range(e - 2, -1, -1):
                        mag = 2 * mag + self.bit(key + ("r", p))
                    v = mag if sign else -mag
                    blk[i] = v
                    D[i] = v * q.t[i]
                    eob_x, eob_y = max(eob_x, i >> 3), max(eob_y, i & 7)
                    r -= 1
                    if r == 0:
                        break
            if r:
                raise ValueError("not enough nonzeros in 7x7 block")
        bin_ = (n + 3) // 7
        for horiz in (True, False):
            c = self.tree(pc + ("nzedge", horiz, eob_x if horiz else eob_y, bin_), 3)
            for k in range(7):
                if not c:
                    break
                u = k + 1
                i = 8 * u if horiz else u
                P = 0
                if horiz and above_p:
                    P = tdiv(w32(as_.below[u] - w32(sum(W[v] * D[8 * u + v] for v in range(8)))), q.t[8 * u] * 8192)
                elif not horiz and left_p:
                    P = tdiv(w32(ls.right[u] - w32(sum(W[v] * D[8 * v + u] for v in range(8)))), q.t[u] * 8192)
                zo = k if horiz else 7 + k
                aP = abs(P)
                B = min(bitlen(aP), 10)
                rec = pc + ("edge", c - 1, zo)
                e = self.exponent(rec + ("e", B))
                if not e:
                    continue
                S = 0 if P & 0xFFFF == 0 else 1 if s16(P) > 0 else 2
                sign = self.bit(pc + ("sign", S, B))
                T = q.thresholds[zo]
                m = 1
                if e >= 2 and e - 2 >= T:
                    a_, b_ = min((aP & 0xFFFF) >> T, 255), min(e - 2 - T, 5)
                    for _ in range(e - 2, T - 1, -1):
                        m = 2 * m + self.bit(pc + ("thr", a_, b_, min(m, 127)))
                    nb = T
                else:
                    nb = e - 1
                for p in range(nb - 1, -1, -1):
                    m = 2 * m + self.bit(rec + ("noise", p))
                v = m if sign else -m
                blk[i] = v
                D[i] = v * q.t[i]
                c -= 1
            if c:
                raise ValueError("StreamInconsistent")
        top, lp, bottom, right = idct_edges(D, self.wf, self.ws)
        q0 = q.nat[0]
        dL = [s16(ls.rpix[i] - lp[i]) for i in range(8)]
        dA = [s16(as_.bpix[i] - top[i]) for i in range(8)]
        if left_p and above_p:
            SL, SA = sum(dL), sum(dA)
            avg = (SL + SA) >> 1
            a_, b_ = SL - avg, SA - avg
            pick = a_ if abs(a_) < abs(b_) else b_
            pred, spread, side = (tdiv(avg, q0) + 4) >> 3, s16((max(dL + dA) - min(dL + dA)) >> 3), s16(pick >> 3)
        elif left_p or above_p:
            d8 = dL if left_p else dA
            pred, spread, side = (tdiv(sum(d8), q0) + 4) >> 3, s16((max(d8) - min(d8)) >> 3), 0
        else:
            pred = spread = side = 0
        key = ("dc", min(bitlen(abs(spread)), 11))
        e = self.exponent(key + ("e", bitlen(abs(side))))
        d = 0
        if e:
            sign = self.bit(pc + ("sign", 0, 1 if side == 0 else 2 if side > 0 else 3))
            mag = 1
            for p in range(e - 2, -1, -1):
                mag = 2 * mag + self.bit(key + ("r", p))
            d = mag if sign else -mag
        dc = pred + d
        if dc < -1024:
            dc += 2049
        if dc > 1024:
            dc -= 2049
        blk[0] = s16(dc)
        sm = Summary()
        for u in range(1, 8):
            sm.below[u] = w32(sum((-1) ** v * V[v] * D[8 * u + v] for v in range(8)))
            sm.right[u] = w32(sum((-1) ** v * V[v] * D[8 * v + u] for v in range(8)))
        sm.rpix = [s16(right[i] + q0 * blk[0]) for i in range(8)]
        sm.bpix = [s16(bottom[i] + q0 * blk[0]) for i in range(8)]
        sm.nz = n
        return blk, sm


def read_partition(geo, quants, data, ys, ye, last, wf, ws):
    mr = ModelReader(data, wf, ws)
    n = len(geo.rows)
    images = [PartitionImage((geo.count[c] * ys) // geo.rows[0]) for c in range(n)]
    first = [True] * n
    sums = [[Summary() for _ in range(2 * geo.bpr[c])] for c in range(n)]
    step = 0
    while True:
        sp = row_spec(step, geo)
        step += 1
        if sp["done"] or (sp["luma_row"] >= ye and not last):
            break
        if sp["luma_row"] < ys or sp["skip"]:
            continue
        c, y, w = sp["component"], sp["component_row"], geo.bpr[sp["component"]]
        top_row = first[c]
        first[c] = False
        img = images[c]
        for x in range(w):
            bi = y * w + x
            if x and bi >= geo.coded_blocks[c]:
                break
            left_p, above_p = x > 0, not top_row
            si, ai = x + (w if y & 1 else 0), x + (0 if y & 1 else w)
            blk, sm = mr.block(0 if c == 0 else 1, quants[c], left_p, above_p, img.get(bi - 1), img.get(bi - w),
                               img.get(bi - w - 1), sums[c][si - 1] if left_p else EMPTY_SUMMARY,
                               sums[c][ai] if above_p else EMPTY_SUMMARY)
            img.blocks.append(blk)
            sums[c][si] = sm
    return images


def model_check(fixdir):
    """Every container's partition streams read back into the coefficients of the file they
    describe (or of its baseline source, named in NAME.src)."""
    count = 0
    for path in sorted(glob.glob(os.path.join(fixdir, "*.ostvan"))):
        fixed, sec, streams = walk(path)
        name = os.path.basename(path)
        base = path[:-len(".ostvan")]
        src = base + ".jpg"
        if os.path.exists(base + ".src"):
            src = os.path.join(fixdir, open(base + ".src").read().strip())
        coefs, _, _ = decode_baseline(Jpeg(open(src, "rb").read()))
        raw = open(path, "rb").read()
        kq = raw[8:10] == b"KQ"
        wf = ws = True
        if kq and raw[14] & 0x80:
            ws, wf = bool(raw[14] & 1), bool(raw[14] & 2)
        jh = Jpeg(b"\xff\xd8" + sec["hdr"] + b"\xff\xd9")
        geo = Geometry(jh)
        if "eee" in sec:
            max_dpos = sec["eee"][3:]
            geo.coded_blocks, geo.coded_rows = [], []
            for ci, c in enumerate(jh.comps):
                per = c.rows // jh.mcuv
                need = -(-(max_dpos[ci] + 1) // c.bpr)
                geo.coded_blocks.append(max_dpos[ci] + 1)
                geo.coded_rows.append(min(-(-need // per) * per, c.rows))
        Y = geo.coded_rows[0]
        starts = [min(h[0], Y) for h in sec["handoffs"]]
        ends = [min(e, Y) for e in starts[1:]] + [Y]
        quants = [Quant(jh.qt[c.tq]) for c in jh.comps]
        got = [[] for _ in jh.comps]
        for i, (ys, ye) in enumerate(zip(starts, ends)):
            try:
                imgs = read_partition(geo, quants, bytes(streams[i]), ys, ye, i == len(starts) - 1, wf, ws)
            except ValueError as e:
                check(False, "%s partition %d: %s" % (name, i, e))
                break
            for c, img in enumerate(imgs):
                check(img.offset == len(got[c]), "%s: partition %d follows on" % (name, i))
                got[c] += img.blocks
        for c in range(len(jh.comps)):
            n = len(got[c])
            check(n == (geo.coded_blocks[c] if "eee" not in sec else n), "%s: block count" % name)
            lim = min(n, geo.coded_blocks[c])
            check(got[c][:lim] == coefs[c][:lim], "%s: component %d coefficients read back" % (name, c))
        count += 1
    return count


def main():
    check(correction_vector(2, 1) == bytes([0x1F, 0xC0]), "vector 1F C0")
    check(correction_vector(0, 5) == bytes([0x40, 0x2B, 0xC0]), "vector 40 2B C0")
    bool_round_trip()
    header_round_trip()
    tmp = None
    args = sys.argv[1:]
    extra = []
    while "--jpegs" in args:
        i = args.index("--jpegs")
        if i + 1 >= len(args) or not os.path.isdir(args[i + 1]):
            sys.exit("--jpegs needs a directory")
        extra += sorted(glob.glob(os.path.join(args[i + 1], "**", "*.jp*g"), recursive=True))
        del args[i:i + 2]
    if args:
        fixdir = args[0]
        if not os.path.isdir(fixdir):
            sys.exit("fixture set %s missing: run ostvan/tests/writer/make_fixtures.sh" % fixdir)
        files = sorted(glob.glob(os.path.join(fixdir, "*.jpg")))
        k = assembly_check(fixdir)
        check(k > 0, "baseline containers checked")
        print("%d baseline containers account for their files" % k)
        k = model_check(fixdir)
        print("%d containers read back into their coefficients" % k)
    else:
        tmp = tempfile.mkdtemp()
        here = os.path.dirname(os.path.abspath(__file__))
        files = []
        for name, w, h, args in [("gray", 61, 45, ["-grayscale"]), ("s420", 70, 50, ["-sample", "2x2"]),
                                 ("s422r", 50, 40, ["-sample", "2x1", "-restart", "2B"])]:
            ppm = os.path.join(tmp, name + ".ppm")
            subprocess.run([sys.executable, os.path.join(here, "testimage.py"), str(w), str(h), ppm], check=True)
            out = os.path.join(tmp, name + ".jpg")
            with open(out, "wb") as o:
                subprocess.run(["cjpeg"] + args + [ppm], stdout=o, check=True)
            files.append(out)
    n = scan_check(files + sampled(extra))
    check(n > 0, "at least one baseline file checked")
    if tmp:
        shutil.rmtree(tmp)
    print("%d baseline scans re-created; %d failures" % (n, len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
