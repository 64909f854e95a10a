#!/usr/bin/env python3
"""The writer's own checks: its bool encoder against the known vectors and against a reader built
from the format's description, its baseline scan writer against every baseline fixture file, and
its fixed and compressed headers read back after zlib.

  selfcheck.py [FIXTURE_DIR]   (without a directory the scan check runs on files made here by cjpeg)"""

import glob
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from container import fixed_header, inflated_header  # noqa: E402
from jpegscan import Jpeg, Refused, decode_baseline, write_baseline_scan  # noqa: E402
from model import BoolEncoder, Branches, prob  # noqa: E402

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


def main():
    check(correction_vector(2, 1) == bytes([0x1F, 0xC0]), "vector 1F C0")
    check(correction_vector(0, 5) == bytes([0x40, 0x2B, 0xC0]), "vector 40 2B C0")
    bool_round_trip()
    header_round_trip()
    tmp = None
    if len(sys.argv) > 1:
        if not os.path.isdir(sys.argv[1]):
            sys.exit("fixture set %s missing: run ostvan/tests/writer/make_fixtures.sh" % sys.argv[1])
        files = sorted(glob.glob(os.path.join(sys.argv[1], "*.jpg")))
        k = assembly_check(sys.argv[1])
        check(k > 0, "baseline containers checked")
        print("%d baseline containers account for their files" % k)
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
    n = scan_check(files)
    check(n > 0, "at least one baseline file checked")
    if tmp:
        shutil.rmtree(tmp)
    print("%d baseline scans re-created; %d failures" % (n, len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
