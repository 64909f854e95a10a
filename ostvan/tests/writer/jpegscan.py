"""The JPEG side of the test writer: a marker parser, a baseline Huffman scan
decoder that yields quantised coefficients, and a baseline scan writer that
walks MCU rows the way the legacy re-encoder does, so that partition cuts,
overhang bits and DC predictors can be read off at every row start.

Blocks are held transposed: the coefficient of horizontal frequency u and
vertical frequency v stands at index 8u + v."""

import math

# Zigzag position -> transposed block index.
ZZ = [0, 8, 1, 2, 9, 16, 24, 17, 10, 3, 4, 11, 18, 25, 32, 40, 33, 26, 19, 12, 5, 6, 13, 20, 27, 34, 41, 48,
      56, 49, 42, 35, 28, 21, 14, 7, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30, 23, 31, 38, 45, 52, 59,
      60, 53, 46, 39, 47, 54, 61, 62, 55, 63]


class Refused(Exception):
    """The input is outside what the container can describe (or what this tool handles)."""


def s16(x):
    return ((x + 0x8000) & 0xFFFF) - 0x8000


def bitlen(x):
    return int(x).bit_length()


class Huff:
    def __init__(self, counts, symbols):
        self.code = {}
        self.length = {}
        self.decode = {}
        code = 0
        k = 0
        for L in range(1, 17):
            for _ in range(counts[L - 1]):
                s = symbols[k]
                self.code[s] = code
                self.length[s] = L
                self.decode[(L, code)] = s
                code += 1
                k += 1
            code <<= 1


class Component:
    def __init__(self, cid, h, v, tq):
        self.id, self.h, self.v, self.tq = cid, h, v, tq


class Scan:
    """One scan: its SOS segment bounds, its coded data bounds and the tables in force."""

    def __init__(self):
        self.sos_start = self.data_start = self.data_end = 0
        self.comps = []  # (frame component index, dc table, ac table)
        self.ss = self.se = self.ah = self.al = 0
        self.dc = {}
        self.ac = {}
        self.restart_interval = 0


class Jpeg:
    """The marker structure of a JPEG file and its frame geometry."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"\xff\xd8":
            raise Refused("not a JPEG file")
        self.qt = {}
        self.comps = []
        self.scans = []
        self.sof = None
        self.eoi = None  # position of the EOI marker, None when the file has none
        dc, ac = {}, {}
        ri = 0
        pos = 2
        n = len(data)
        while pos < n:
            if data[pos] != 0xFF or pos + 1 >= n:
                raise Refused("marker expected at %d" % pos)
            m = data[pos + 1]
            if m == 0xD9:
                self.eoi = pos
                break
            if pos + 4 > n:
                raise Refused("segment cut")
            seg_len = data[pos + 2] << 8 | data[pos + 3]
            body = data[pos + 4:pos + 2 + seg_len]
            end = pos + 2 + seg_len
            if m in (0xC0, 0xC1, 0xC2):
                self.sof = m
                self.height = body[1] << 8 | body[2]
                self.width = body[3] << 8 | body[4]
                for i in range(body[5]):
                    b = body[6 + 3 * i:9 + 3 * i]
                    self.comps.append(Component(b[0], b[1] >> 4, b[1] & 15, b[2]))
            elif m == 0xC4:
                p = 0
                while p < len(body):
                    cls, slot = body[p] >> 4, body[p] & 15
                    counts = body[p + 1:p + 17]
                    total = sum(counts)
                    h = Huff(counts, body[p + 17:p + 17 + total])
                    (dc if cls == 0 else ac)[slot] = h
                    p += 17 + total
            elif m == 0xDB:
                p = 0
                while p < len(body):
                    pq, slot = body[p] >> 4, body[p] & 15
                    if pq:
                        self.qt[slot] = [body[p + 1 + 2 * i] << 8 | body[p + 2 + 2 * i] for i in range(64)]
                        p += 129
                    else:
                        self.qt[slot] = list(body[p + 1:p + 65])
                        p += 65
            elif m == 0xDD:
                ri = body[0] << 8 | body[1]
            elif m == 0xDA:
                sc = Scan()
                sc.sos_start = pos
                ns = body[0]
                for i in range(ns):
                    cid, tb = body[1 + 2 * i], body[2 + 2 * i]
                    ci = [c.id for c in self.comps].index(cid)
                    sc.comps.append((ci, tb >> 4, tb & 15))
                sc.ss, sc.se = body[1 + 2 * ns], body[2 + 2 * ns]
                sc.ah, sc.al = body[3 + 2 * ns] >> 4, body[3 + 2 * ns] & 15
                sc.dc, sc.ac = dict(dc), dict(ac)
                sc.restart_interval = ri
                sc.data_start = end
                # Coded data runs to the first marker that is neither stuffing nor a restart.
                q = end
                while q < n:
                    if data[q] == 0xFF and q + 1 < n and data[q + 1] != 0 and not 0xD0 <= data[q + 1] <= 0xD7:
                        break
                    q += 1
                sc.data_end = q
                self.scans.append(sc)
                pos = q
                continue
            elif m in (0xC3, 0xC5, 0xC6, 0xC7) or 0xC9 <= m <= 0xCF:
                raise Refused("frame type %02X not handled" % m)
            pos = end
        if self.sof is None or not self.scans:
            raise Refused("no frame or no scan")
        self.max_h = max(c.h for c in self.comps)
        self.max_v = max(c.v for c in self.comps)
        self.mcuh = math.ceil(self.width / (8.0 * self.max_h))
        self.mcuv = math.ceil(self.height / (8.0 * self.max_v))
        self.mcu_count = self.mcuh * self.mcuv
        for c in self.comps:
            c.bpr = c.h * self.mcuh
            c.rows = c.v * self.mcuv
            c.count = c.bpr * c.rows

    def is_baseline(self):
        """One sequential scan holding every component."""
        return self.sof in (0xC0, 0xC1) and len(self.scans) == 1 and len(self.scans[0].comps) == len(self.comps)

    def mcu_blocks(self, mcu):
        """(component, raster position) of the blocks of one MCU of the baseline scan, in coding order."""
        out = []
        comps = self.scans[0].comps
        if len(comps) == 1:
            return [(comps[0][0], mcu)]
        my, mx = divmod(mcu, self.mcuh)
        for ci, _, _ in comps:
            c = self.comps[ci]
            for b in range(c.h * c.v):
                by, bx = divmod(b, c.h)
                out.append((ci, (my * c.v + by) * c.bpr + mx * c.h + bx))
        return out


def _unstuff(seg):
    out = bytearray()
    i = 0
    n = len(seg)
    while i < n:
        b = seg[i]
        out.append(b)
        i += 2 if b == 0xFF else 1
    return bytes(out)


class _Bits:
    def __init__(self, data):
        self.data = data
        self.pos = 0  # bit position

    def bit(self):
        p = self.pos
        self.pos += 1
        i = p >> 3
        if i >= len(self.data):
            raise Refused("scan data ends inside a block")
        return (self.data[i] >> (7 - (p & 7))) & 1

    def bits(self, n):
        v = 0
        for _ in range(n):
            v = v << 1 | self.bit()
        return v

    def huff(self, h):
        code = 0
        for L in range(1, 17):
            code = code << 1 | self.bit()
            s = h.decode.get((L, code))
            if s is not None:
                return s
        raise Refused("bad Huffman code")


def _extend(v, s):
    return v - (1 << s) + 1 if s and v < (1 << (s - 1)) else v


def decode_baseline(jpg):
    """Quantised coefficients of a baseline file: per component a list of 64-entry blocks in raster
    order, the pad bits the encoder used (0x00, 0xFF or None when no interval left any) and the
    number of restart markers written after the last MCU."""
    if not jpg.is_baseline():
        raise Refused("not a baseline single-scan file")
    sc = jpg.scans[0]
    if len(sc.comps) == 1 and (jpg.comps[0].h, jpg.comps[0].v) != (1, 1):
        raise Refused("a one-component file with sampling other than 1x1 is not handled")
    coefs = [[[0] * 64 for _ in range(c.count)] for c in jpg.comps]
    data = jpg.data[sc.data_start:sc.data_end]
    # Restart intervals, split at their markers.
    intervals = []
    start = 0
    i = 0
    while i < len(data) - 1:
        if data[i] == 0xFF and 0xD0 <= data[i + 1] <= 0xD7:
            intervals.append(data[start:i])
            start = i + 2
            i += 2
            continue
        i += 1
    intervals.append(data[start:])
    R = sc.restart_interval
    per = R if R else jpg.mcu_count
    pads = set()
    mcu = 0
    ivn = 0
    for iv in intervals:
        if mcu >= jpg.mcu_count:
            break
        ivn += 1
        bits = _Bits(_unstuff(iv))
        pred = [0] * len(jpg.comps)
        for _ in range(min(per, jpg.mcu_count - mcu)):
            for ci, dpos in jpg.mcu_blocks(mcu):
                _, td, ta = next(x for x in sc.comps if x[0] == ci)
                blk = coefs[ci][dpos]
                s = bits.huff(sc.dc[td])
                pred[ci] = s16(pred[ci] + _extend(bits.bits(s), s))
                blk[0] = pred[ci]
                k = 1
                while k < 64:
                    rs = bits.huff(sc.ac[ta])
                    r, s = rs >> 4, rs & 15
                    if s == 0:
                        if r != 15:
                            break
                        k += 16
                        continue
                    k += r
                    if k > 63:
                        raise Refused("AC run beyond the block")
                    blk[ZZ[k]] = _extend(bits.bits(s), s)
                    k += 1
            mcu += 1
        left = len(bits.data) * 8 - bits.pos
        if left >= 8:
            raise Refused("bytes left over in a restart interval")
        if left:
            tail = bits.bits(left)
            if tail == (1 << left) - 1:
                pads.add(0xFF)
            elif tail == 0:
                pads.add(0x00)
            else:
                raise Refused("fill bits neither all ones nor all zeros")
    if mcu != jpg.mcu_count:
        raise Refused("scan ends before its last MCU")
    extra = len(intervals) - ivn
    if any(intervals[ivn:]):
        raise Refused("data after the last MCU")
    if len(pads) > 1:
        raise Refused("fill bits change between intervals")
    return coefs, (pads.pop() if pads else None), extra


class BitWriter:
    """Bits in, stuffed bytes out at once; fewer than 8 bits stay pending."""

    def __init__(self):
        self.data = bytearray()
        self.acc = 0
        self.n = 0

    def write(self, v, n):
        self.acc = (self.acc << n) | (v & ((1 << n) - 1))
        self.n += n
        while self.n >= 8:
            self.n -= 8
            b = (self.acc >> self.n) & 0xFF
            self.data.append(b)
            if b == 0xFF:
                self.data.append(0)
        self.acc &= (1 << self.n) - 1

    def pad(self, pad_bit):
        if self.n:
            free = 8 - self.n
            # The k-th fill bit is bit k of the pad byte, filled from the high free bit down.
            v = 0
            for k in range(free):
                v = v << 1 | ((pad_bit >> k) & 1)
            self.write(v, free)


def write_symbol(bw, h, sym, x, s):
    bw.write(h.code[sym], h.length[sym])
    if s:
        bw.write(x if x >= 0 else x - 1, s)


def encode_block_seq(bw, hdc, hac, blk, last):
    d = s16(blk[0] - last)
    s = bitlen(abs(d))
    write_symbol(bw, hdc, s, d, s)
    r = 0
    for k in range(1, 64):
        x = blk[ZZ[k]]
        if x == 0:
            r += 1
            continue
        while r >= 16:
            write_symbol(bw, hac, 0xF0, 0, 0)
            r -= 16
        s = bitlen(abs(x))
        write_symbol(bw, hac, (r << 4) | s, x, s)
        r = 0
    if r:
        write_symbol(bw, hac, 0x00, 0, 0)


class RowStart:
    """Writer state at the start of an MCU row: what a partition beginning there needs."""

    def __init__(self, size, n, acc, last_dc):
        self.size = size  # stuffed bytes already whole
        self.overhang_bits = n
        self.overhang_byte = (acc << (8 - n)) & 0xFF if n else 0
        self.last_dc = list(last_dc)


def write_baseline_scan(jpg, coefs, pad_bit, restart_markers=None):
    """Writes the baseline scan from coefficients, row by row. Returns the scan bytes, the writer state
    at each MCU row start (plus one entry for the end) and the stuffed byte index at which each MCU
    starts. restart_markers, when given, is the number of restart points that get a marker."""
    sc = jpg.scans[0]
    R = sc.restart_interval
    bw = BitWriter()
    last = [0, 0, 0, 0]
    rn = 0
    rows = []
    mcu_start = []
    tabs = {ci: (sc.dc[td], sc.ac[ta]) for ci, td, ta in sc.comps}
    for mcu in range(jpg.mcu_count):
        if mcu % jpg.mcuh == 0:
            rows.append(RowStart(len(bw.data), bw.n, bw.acc, last[:3]))
        mcu_start.append(len(bw.data))
        for ci, dpos in jpg.mcu_blocks(mcu):
            hdc, hac = tabs[ci]
            blk = coefs[ci][dpos]
            encode_block_seq(bw, hdc, hac, blk, last[ci])
            last[ci] = blk[0]
        nxt = mcu + 1
        if nxt == jpg.mcu_count:
            bw.pad(pad_bit)
        elif R and nxt % R == 0:
            bw.pad(pad_bit)
            if restart_markers is None or rn < restart_markers:
                bw.data += bytes([0xFF, 0xD0 + (rn & 7)])
                rn += 1
            last = [0, 0, 0, 0]
    rows.append(RowStart(len(bw.data), bw.n, bw.acc, last[:3]))
    return bytes(bw.data), rows, mcu_start
