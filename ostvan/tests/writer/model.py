"""The coefficient side of the test writer: the VP8-style bool encoder, the adaptive branches and
the per-block encode steps (counts, 7x7 values, edges with their predictions, DC with its pixel
prediction, neighbour summaries), walked over a partition's block rows in the container's row
order. Every decision the reader will take is made here in the same order with the same context."""

from jpegscan import Refused, s16, bitlen


def w32(x):
    return ((x + 0x80000000) & 0xFFFFFFFF) - 0x80000000


def tdiv(a, b):
    """Division rounding toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def prob(c0, c1):
    p = (c0 << 8) // (c0 + c1)
    return 1 if p < 1 else 255 if p > 255 else p


class BoolEncoder:
    """Boolean arithmetic encoder of VP8, started as if one 0 at probability 128 had been coded
    from range 255, so the first byte stays below 0x80 and no carry runs past the start."""

    def __init__(self):
        self.low = 0
        self.range = 128
        self.free = 24
        self.buf = bytearray()

    def put(self, bit, p):
        split = 1 + (((self.range - 1) * p) >> 8)
        if bit:
            self.low += split
            self.range -= split
        else:
            self.range = split
        self._normalise()

    def _normalise(self):
        shift = 0
        while (self.range << shift) < 128:
            shift += 1
        self.range <<= shift
        if self.free > shift:
            self.low = (self.low << shift) & 0xFFFFFFFF
            self.free -= shift
        else:
            self._byte_out(shift)

    def _byte_out(self, shift):
        free = self.free
        if (self.low >> (32 - free)) & 1:
            i = len(self.buf) - 1
            while i >= 0 and self.buf[i] == 0xFF:
                self.buf[i] = 0
                i -= 1
            self.buf[i] += 1
        self.buf.append((self.low >> (24 - free)) & 0xFF)
        self.low = ((self.low << free) & 0xFFFFFF) << (shift - free)
        self.free = free + 8 - shift

    def finish(self):
        while self.low:
            self.range = 1 + (self.range >> 1)
            self._normalise()
        return bytes(self.buf)


class Branches:
    """Adaptive two-count decisions, keyed by any hashable context; all start at (1, 1)."""

    def __init__(self, enc):
        self.enc = enc
        self.b = {}

    def put(self, key, bit):
        c = self.b.get(key)
        if c is None:
            c = self.b[key] = [1, 1]
        self.enc.put(bit, prob(c[0], c[1]))
        k, o = (0, 1) if bit == 0 else (1, 0)
        if c[k] < 255:
            c[k] += 1
        elif c[o] != 1:
            c[k] = 129
            c[o] = (c[o] + 1) >> 1

    def tree(self, key, value, k):
        t = 1
        for i in range(k - 1, -1, -1):
            bit = (value >> i) & 1
            self.put(key + (t,), bit)
            t = 2 * t + bit

    def exponent(self, key, e):
        if e > 11:
            raise Refused("a value of more than 11 bits cannot be coded")
        for i in range(e):
            self.put(key + (i,), 1)
        if e < 11:
            self.put(key + (e,), 0)


NON_ZERO_CONTEXT = [0, 1, 2, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8]
NON_ZERO_BIN = [0, 0, 1, 2, 3, 3, 4, 4, 4, 5, 5, 5, 5] + [6] * 8 + [7] * 11 + [8] * 18
ZIG49 = [9, 17, 10, 11, 18, 25, 33, 26, 19, 12, 13, 20, 27, 34, 41, 49, 42, 35, 28, 21, 14, 15, 22, 29, 36, 43,
         50, 57, 58, 51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63]
W = [0, 11363, 10703, 9633, 8192, 6436, 4433, 2260]
V = [8192, 11363, 10703, 9633, 8192, 6436, 4433, 2260]
NATURAL_FROM_ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27,
                       20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58,
                       59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]
NOISE_F = [931, 985, 968, 1020, 968, 1020, 1020, 932, 985, 967, 1020, 969, 1020, 1020]


class Quant:
    """Per component: natural and transposed quantisers and the edge noise thresholds."""

    def __init__(self, zigzag_table):
        nat = [0] * 64
        for k in range(64):
            nat[NATURAL_FROM_ZIGZAG[k]] = zigzag_table[k]
        self.nat = nat
        self.t = [nat[8 * (i & 7) + (i >> 3)] for i in range(64)]
        self.thresholds = []
        for i in range(14):
            q = nat[i + 1] if i < 7 else nat[8 * (i - 6)]
            if q == 0:
                th = 3
            elif q <= 8:
                m = (q + NOISE_F[i] - 1) // q
                th = bitlen(m) - 7 if bitlen(m) >= 8 else 0
            else:
                th = 0
            self.thresholds.append(th)


def idct_edges(D, wrap_first, wrap_second):
    """Pixel-domain edges of a block (DC 0) from the integer inverse transform: top, left, bottom, right."""
    M = [[D[8 * u + v] for u in range(8)] for v in range(8)]

    def butterfly(b, first):
        if first:
            x0 = w32((b[0] << 11) + 128)
            x1 = w32(b[4] << 11)
        else:
            x0 = w32((b[0] << 8) + 8192)
            x1 = w32(b[4] << 8)
        x2, x3, x4, x5, x6, x7 = b[6], b[2], b[1], b[7], b[5], b[3]
        r = 0 if first else 4
        sh = 0 if first else 3
        x8 = w32(565 * w32(x4 + x5) + r)
        x4 = w32(x8 + 2276 * x4) >> sh
        x5 = w32(x8 - 3406 * x5) >> sh
        x8 = w32(2408 * w32(x6 + x7) + r)
        x6 = w32(x8 - 799 * x6) >> sh
        x7 = w32(x8 - 4017 * x7) >> sh
        x8 = w32(x0 + x1)
        x0 = w32(x0 - x1)
        x1 = w32(1108 * w32(x3 + x2) + r)
        x2 = w32(x1 - 3784 * x2) >> sh
        x3 = w32(x1 + 1568 * x3) >> sh
        x1 = w32(x4 + x6)
        x4 = w32(x4 - x6)
        x6 = w32(x5 + x7)
        x5 = w32(x5 - x7)
        x7 = w32(x8 + x3)
        x8 = w32(x8 - x3)
        x3 = w32(x0 + x2)
        x0 = w32(x0 - x2)
        x2 = w32(w32(181 * w32(x4 + x5)) + 128) >> 8
        x4 = w32(w32(181 * w32(x4 - x5)) + 128) >> 8
        s = 8 if first else 11
        return [w32(x7 + x1) >> s, w32(x3 + x2) >> s, w32(x0 + x4) >> s, w32(x8 + x6) >> s,
                w32(x8 - x6) >> s, w32(x0 - x4) >> s, w32(x3 - x2) >> s, w32(x7 - x1) >> s]

    rows = [butterfly(M[v], True) for v in range(8)]
    P = [[0] * 8 for _ in range(8)]
    for x in range(8):
        col = butterfly([rows[y][x] for y in range(8)], False)
        for y in range(8):
            P[y][x] = col[y]

    def g(e, n, wrap):
        d = s16(s16(e) - s16(n)) if wrap else s16(e) - s16(n)
        return s16(e + tdiv(d, 2))

    top = [g(P[0][x], P[1][x], wrap_first) for x in range(8)]
    left = [g(P[y][0], P[y][1], wrap_first) for y in range(8)]
    bottom = [g(P[7][x], P[6][x], wrap_second) for x in range(8)]
    right = [g(P[y][7], P[y][6], wrap_second) for y in range(8)]
    return top, left, bottom, right


class Summary:
    __slots__ = ("below", "right", "rpix", "bpix", "nz")

    def __init__(self):
        self.below = [0] * 8
        self.right = [0] * 8
        self.rpix = [0] * 8
        self.bpix = [0] * 8
        self.nz = 0


EMPTY = [0] * 64
EMPTY_SUMMARY = Summary()


class PartitionImage:
    """Blocks of one component as the reader's partition keeps them: appended in decode order,
    looked up by raster position minus an offset, anything not stored reading as zeros."""

    def __init__(self, offset):
        self.offset = offset
        self.blocks = []

    def get(self, dpos):
        i = (dpos - self.offset) & 0xFFFFFFFF
        return self.blocks[i] if i < len(self.blocks) else EMPTY


class Geometry:
    """What the row walk needs of the frame: per component width, rows, coded rows and blocks."""

    def __init__(self, jpg, coded_rows=None, coded_blocks=None):
        self.mcuv = jpg.mcuv
        self.bpr = [c.bpr for c in jpg.comps]
        self.rows = [c.rows for c in jpg.comps]
        self.count = [c.count for c in jpg.comps]
        self.coded_rows = coded_rows or list(self.rows)
        self.coded_blocks = coded_blocks or list(self.count)
        if len(jpg.comps) > 3:
            raise Refused("four-component files are not handled")


def row_spec(step, geo):
    n = len(geo.rows)
    m = [geo.rows[i] // geo.mcuv for i in range(n)]
    M = sum(m)
    mcu_row, place = divmod(step, M)
    spec = dict(component=n, luma_row=m[0] * mcu_row, component_row=0, completes=False, skip=False, done=False)
    for i in range(n - 1, -1, -1):
        if place < m[i]:
            spec["component"] = i
            cr = m[i] * mcu_row + place
            spec["component_row"] = cr
            spec["completes"] = i == 0 and place + 1 == m[0]
            if cr >= geo.coded_rows[i]:
                spec["skip"] = True
                spec["done"] = all(m[j] * mcu_row >= geo.coded_rows[j] for j in range(n - 1))
            if i == 0:
                spec["luma_row"] = cr
            return spec
        place -= m[i]
    return spec


class PartitionEncoder:
    def __init__(self, quants, wrap_first=True, wrap_second=True):
        self.enc = BoolEncoder()
        self.br = Branches(self.enc)
        self.quants = quants
        self.wrap_first = wrap_first
        self.wrap_second = wrap_second

    def block(self, blk, colour, q, left_p, above_p, left, above, above_left, ls, as_):
        br = self.br
        all_p = left_p and above_p
        pc = ("c", colour)
        a = ls.nz if left_p else 0
        b = as_.nz if above_p else 0
        if left_p and above_p:
            x = (a + b + 2) >> 2
        elif left_p:
            x = (a + 1) >> 1
        elif above_p:
            x = (b + 1) >> 1
        else:
            x = 0
        n = sum(1 for i in ZIG49 if blk[i])
        br.tree(pc + ("nz77", NON_ZERO_CONTEXT[x]), n, 6)
        D = [0] * 64
        eob_x = eob_y = 0
        if n:
            prior = [0] * 64
            for i in range(8, 64):
                if all_p:
                    l, ab, al = abs(left[i]) & 0xFFFF, abs(above[i]) & 0xFFFF, abs(above_left[i]) & 0xFFFF
                    prior[i] = (((13 * ((l + ab) & 0xFFFF)) & 0xFFFF) + ((6 * al) & 0xFFFF) & 0xFFFF) >> 5
                elif left_p:
                    prior[i] = abs(left[i]) & 0xFFFF
                elif above_p:
                    prior[i] = abs(above[i]) & 0xFFFF
            r = n
            for z in range(49):
                i = ZIG49[z]
                v = blk[i]
                key = pc + ("c77", NON_ZERO_BIN[r], z)
                e = bitlen(abs(v))
                br.exponent(key + ("e", bitlen(prior[i])), e)
                if e:
                    br.put(pc + ("sign", 0, 0), 1 if v > 0 else 0)
                    for p in range(e - 2, -1, -1):
                        br.put(key + ("r", p), (abs(v) >> p) & 1)
                    D[i] = w32(v * q.t[i])
                    eob_x = max(eob_x, i >> 3)
                    eob_y = max(eob_y, i & 7)
                    r -= 1
                    if r == 0:
                        break
        bin_ = (n + 3) // 7
        for horiz in (True, False):
            idx = [8 * (k + 1) if horiz else k + 1 for k in range(7)]
            c = sum(1 for i in idx if blk[i])
            br.tree(pc + ("nzedge", horiz, eob_x if horiz else eob_y, bin_), c, 3)
            for k in range(7):
                if c == 0:
                    break
                i = idx[k]
                present = above_p if horiz else left_p
                if present:
                    u = k + 1
                    if horiz:
                        s = sum(W[vv] * D[8 * u + vv] for vv in range(8))
                        num, den = w32(as_.below[u] - w32(s)), q.t[8 * u] * 8192
                    else:
                        s = sum(W[uu] * D[8 * uu + u] for uu in range(8))
                        num, den = w32(ls.right[u] - w32(s)), q.t[u] * 8192
                    if den == 0:
                        raise Refused("zero edge quantiser")
                    P = w32(tdiv(num, den))
                else:
                    P = 0
                zo = k if horiz else 7 + k
                v = blk[i]
                self.edge(pc, q, zo, c, P, v)
                if v:
                    D[i] = w32(v * q.t[i])
                    c -= 1
        # DC from the pixel edges of the neighbours.
        top, leftpix, bottom, right = idct_edges(D, self.wrap_first, self.wrap_second)
        q0 = q.nat[0]
        dL = [s16(ls.rpix[i] - leftpix[i]) for i in range(8)]
        dA = [s16(as_.bpix[i] - top[i]) for i in range(8)]
        if all_p:
            SL, SA = sum(dL), sum(dA)
            avg = (SL + SA) >> 1
            a_, b_ = SL - avg, SA - avg
            pick = a_ if abs(a_) < abs(b_) else b_
            pred = (tdiv(avg, q0) + 4) >> 3
            spread = s16((max(dL + dA) - min(dL + dA)) >> 3)
            side = s16(pick >> 3)
        elif left_p or above_p:
            d8 = dL if left_p else dA
            pred = (tdiv(sum(d8), q0) + 4) >> 3
            spread = s16((max(d8) - min(d8)) >> 3)
            side = 0
        else:
            pred = spread = side = 0
        dc = blk[0]
        d = dc - pred
        back = pred + d
        if back < -1024:
            back += 2049
        if back > 1024:
            back -= 2049
        if s16(back) != dc or abs(d) > 2047:
            raise Refused("DC %d not reachable from prediction %d" % (dc, pred))
        X = min(bitlen(abs(spread)), 11)
        Y = bitlen(abs(side))
        key = ("dc", X)
        e = bitlen(abs(d))
        br.exponent(key + ("e", Y), e)
        if e:
            S = 1 if side == 0 else 2 if side > 0 else 3
            br.put(pc + ("sign", 0, S), 1 if d > 0 else 0)
            for p in range(e - 2, -1, -1):
                br.put(key + ("r", p), (abs(d) >> p) & 1)
        sm = Summary()
        for u in range(1, 8):
            sm.below[u] = w32(sum((-1) ** vv * V[vv] * D[8 * u + vv] for vv in range(8)))
        for vv in range(1, 8):
            sm.right[vv] = w32(sum((-1) ** uu * V[uu] * D[8 * uu + vv] for uu in range(8)))
        sm.rpix = [s16(right[i] + q0 * dc) for i in range(8)]
        sm.bpix = [s16(bottom[i] + q0 * dc) for i in range(8)]
        sm.nz = n
        return sm

    def edge(self, pc, q, zo, c, P, v):
        br = self.br
        aP = abs(P) & 0xFFFFFFFF
        B = min(bitlen(aP), 10)
        rec = pc + ("edge", c - 1, zo)
        e = bitlen(abs(v))
        br.exponent(rec + ("e", B), e)
        if not e:
            return
        S = 0 if (P & 0xFFFF) == 0 else (1 if s16(P) > 0 else 2)
        br.put(pc + ("sign", S, B), 1 if v > 0 else 0)
        if e < 2:
            return
        mag = abs(v)
        T = q.thresholds[zo]
        if e - 2 >= T:
            a = min((aP & 0xFFFF) >> T, 255)
            b = min(e - 2 - T, 5)
            m = 1
            for pos in range(e - 2, T - 1, -1):
                bit = (mag >> pos) & 1
                br.put(pc + ("thr", a, b, min(m, 127)), bit)
                m = 2 * m + bit
            nbits = T
        else:
            nbits = e - 1
        for pos in range(nbits - 1, -1, -1):
            br.put(rec + ("noise", pos), (mag >> pos) & 1)


def encode_partition(geo, coefs, quants, ys, ye, last, wrap_first=True, wrap_second=True):
    """The bool-coded stream of one partition (luma block rows ys..ye), blocks taken from coefs
    (per component, raster order). Returns the bytes and the blocks the reader will hold."""
    pe = PartitionEncoder(quants, wrap_first, wrap_second)
    n = len(geo.rows)
    L0 = geo.rows[0]
    E = L0 if last else ye
    images = [PartitionImage((geo.count[c] * ys) // L0) for c in range(n)]
    first_row = [True] * n
    summaries = [[Summary() for _ in range(2 * geo.bpr[c])] for c in range(n)]
    step = 0
    while True:
        sp = row_spec(step, geo)
        step += 1
        if sp["done"]:
            break
        if sp["luma_row"] >= ye and not last:
            break
        if sp["luma_row"] < ys or sp["skip"]:
            continue
        c = sp["component"]
        img = images[c]
        w = geo.bpr[c]
        y = sp["component_row"]
        if first_row[c]:
            first_row[c] = False
            flags_first, flags_other = (False, False), (True, False)
        else:
            flags_first, flags_other = (False, True), (True, True)
        colour = 0 if c == 0 else 1
        odd = y & 1
        for x in range(w):
            if x and y * w + x >= geo.coded_blocks[c]:
                break
            left_p, above_p = flags_first if x == 0 else flags_other
            bi = y * w + x
            si = x + (w if odd else 0)
            ai = x + (0 if odd else w)
            blk = coefs[c][bi]
            sm = pe.block(blk, colour, quants[c], left_p, above_p,
                          img.get(bi - 1), img.get(bi - w), img.get(bi - w - 1),
                          summaries[c][si - 1] if left_p else EMPTY_SUMMARY,
                          summaries[c][ai] if above_p else EMPTY_SUMMARY)
            reserved = -(-(geo.count[c] * (E - ys)) // L0)
            if len(img.blocks) >= reserved:
                raise Refused("partition image overflow")
            img.blocks.append(blk)
            summaries[c][si] = sm
    return pe.enc.finish(), images
