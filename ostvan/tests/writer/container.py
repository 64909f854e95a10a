"""The container itself: fixed header, compressed header sections, "CMP", the multiplexed
partition packets and the trailer, for a baseline file or for a multi-scan file whose
coefficients come from its baseline source."""

import random
import struct
import zlib

from jpegscan import Jpeg, Refused, decode_baseline, write_baseline_scan
from model import Geometry, Quant, encode_partition

MAGIC = b"\xcf\x84"


def fixed_header(declared, header_size, kq=False, flags=None, encoder_version=0, revision=0, extension=0):
    """28 bytes. flags, when given, is (dc_wrap16_second, dc_wrap16_first) and sets the override bit."""
    h = bytearray(28)
    h[0:2] = MAGIC
    h[2] = 1
    h[3] = ord("Z")
    if kq:
        h[8:10] = b"KQ"
        struct.pack_into("<I", h, 10, extension)
        h[14] = 0 if flags is None else 0x80 | int(flags[0]) | int(flags[1]) << 1
        h[15] = encoder_version
        struct.pack_into("<I", h, 16, revision)
    else:
        if struct.pack("<I", revision)[:2] == b"KQ":
            raise Refused("a short-form revision may not start with KQ")
        struct.pack_into("<I", h, 8, revision)
    struct.pack_into("<II", h, 20, declared, header_size)
    return bytes(h)


def inflated_header(hdr, handoffs, pad_bit=None, crs=None, frs=None, grb=None, eee=None):
    """The sections, in the order HDR, P0D, HH, CRS, FRS, GRB, EEE. handoffs: tuples of
    (luma_y_start, segment_size, overhang_byte, overhang_bits, (dc0, dc1, dc2))."""
    out = bytearray(b"HDR" + struct.pack("<I", len(hdr)) + hdr)
    if pad_bit is not None:
        out += b"P0D" + bytes([pad_bit])
    for i in range(0, len(handoffs), 255):
        chunk = handoffs[i:i + 255]
        out += b"HH" + bytes([len(chunk)])
        for ys, seg, ob, nb, dc in chunk:
            out += struct.pack("<HIBB3H", ys, seg, ob, nb, *[d & 0xFFFF for d in dc])
    if crs is not None:
        out += b"CRS" + struct.pack("<I", len(crs)) + b"".join(struct.pack("<I", v) for v in crs)
    if frs is not None:
        out += b"FRS" + struct.pack("<I", len(frs)) + bytes(frs)
    if grb is not None:
        out += b"GRB" + struct.pack("<I", len(grb)) + grb
    if eee is not None:
        out += b"EEE" + struct.pack("<7I", 0, 0, 0, *eee)
    return bytes(out)


FIXED_SIZES = {1024: (4, 8, 12), 4096: (1, 5, 9, 13), 16384: (2, 6, 10, 14), 65536: (3, 7, 11, 15)}


def packets(streams, forms, seed):
    """Interleaves the partitions' streams. forms 'u16' uses only the header byte below 16 with
    varied lengths; 'mixed' takes the fixed-length forms whenever enough bytes remain."""
    rng = random.Random(seed)
    pos = [0] * len(streams)
    u16_sizes = [1, 7, 300, 65536, 1000, 2]
    counts = [0] * len(streams)
    out = bytearray()
    while True:
        live = [p for p in range(len(streams)) if pos[p] < len(streams[p])]
        if not live:
            break
        p = rng.choice(live)
        left = len(streams[p]) - pos[p]
        k = counts[p]
        counts[p] += 1
        h = None
        if forms == "mixed":
            for size in (65536, 16384, 4096, 1024):
                if left >= size and (k % 2 == 0 or size == 1024):
                    sel = FIXED_SIZES[size][k % len(FIXED_SIZES[size])]
                    h = (sel << 4) | p
                    n = size
                    break
        if h is None:
            n = min(left, u16_sizes[k % len(u16_sizes)] if forms != "whole" else 65536)
            h = p
            out += bytes([h]) + struct.pack("<H", n - 1)
        else:
            out.append(h)
        out += streams[p][pos[p]:pos[p] + n]
        pos[p] += n
    return bytes(out)


def cut_rows(mcu_rows, partitions):
    """MCU-row starts of the partitions: as even as whole rows allow, every partition non-empty."""
    parts = max(1, min(partitions, mcu_rows))
    return [(i * mcu_rows) // parts for i in range(parts)]


class Options:
    def __init__(self, **kw):
        self.partitions = 1
        self.forms = "u16"
        self.kq = False
        self.flags = None  # (dc_wrap16_second, dc_wrap16_first)
        self.encoder_version = 0
        self.pad = None  # None: what the file shows (FF when it shows nothing)
        self.crs = False
        self.truncate = None  # byte count k inside the scan
        self.seed = 1
        for k, v in kw.items():
            if not hasattr(self, k):
                raise TypeError(k)
            setattr(self, k, v)


def _wraps(opt):
    second, first = opt.flags if opt.flags is not None else (True, True)
    return first, second


def _assemble(opt, declared, hdr, handoffs, streams, **sections):
    comp = zlib.compress(inflated_header(hdr, handoffs, **sections), 9)
    flags = opt.flags if opt.kq else None
    fh = fixed_header(declared, len(comp), opt.kq, flags, opt.encoder_version if opt.kq else 0)
    body = fh + comp + b"CMP" + packets(streams, opt.forms, opt.seed)
    return body + struct.pack("<I", len(body) + 4)


def baseline_container(data, opt, coefs_out=None):
    """Container of a baseline file (data). With opt.truncate = k the file is taken as cut at byte k."""
    jpg = Jpeg(data)
    coefs, seen_pad, extra_rst = decode_baseline(jpg)
    if coefs_out is not None:
        coefs_out.extend(coefs)
    pad = opt.pad if opt.pad is not None else (seen_pad if seen_pad is not None else 0xFF)
    if seen_pad is not None and pad != seen_pad:
        raise Refused("the file's fill bits are not %02X" % pad)
    sc = jpg.scans[0]
    scan, rows, mcu_start = write_baseline_scan(jpg, coefs, pad)
    if scan != data[sc.data_start:sc.data_start + len(scan)]:
        raise Refused("scan bytes do not re-create")
    hdr = data[2:sc.data_start]
    after = data[sc.data_start + len(scan):]
    rst = b"".join(bytes([0xFF, 0xD0 + (((jpg.mcu_count - 1) // sc.restart_interval + k) & 7)])
                   for k in range(extra_rst)) if extra_rst else b""
    if not after.startswith(rst):
        raise Refused("restart markers after the scan out of sequence")
    after = after[len(rst):]
    quants = [Quant(jpg.qt[c.tq]) for c in jpg.comps]
    mcuh = jpg.mcuh
    m0 = jpg.comps[0].rows // jpg.mcuv
    coded_rows = coded_blocks = None
    eee = None
    mcu_rows = jpg.mcuv
    if opt.truncate is not None:
        k = opt.truncate
        pos_k = k - sc.data_start  # stuffed scan bytes kept
        if not 0 < pos_k < len(scan):
            raise Refused("cut outside the scan")
        last = max(m for m in range(jpg.mcu_count) if mcu_start[m] < pos_k)
        if last % mcuh == mcuh - 1:
            raise Refused("cut in the last MCU of a row: its final byte would stay pending")
        max_dpos = [0, 0, 0, 0]
        for m in range(last + 1):
            for ci, dpos in jpg.mcu_blocks(m):
                max_dpos[ci] = max(max_dpos[ci], dpos)
        coded_rows, coded_blocks = [], []
        for ci, c in enumerate(jpg.comps):
            per = c.rows // jpg.mcuv
            need = -(-(max_dpos[ci] + 1) // c.bpr)
            coded_rows.append(min(-(-need // per) * per, c.rows))
            coded_blocks.append(max_dpos[ci] + 1)
        mcu_rows = coded_rows[0] // m0
        eee = max_dpos
        declared = k
    else:
        declared = len(data)
    geo = Geometry(jpg, coded_rows, coded_blocks)
    starts = cut_rows(mcu_rows, opt.partitions)
    handoffs, streams = [], []
    wf, ws = _wraps(opt)
    for i, r in enumerate(starts):
        last = i == len(starts) - 1
        end_row = starts[i + 1] if not last else jpg.mcuv
        rs, re_ = rows[r], rows[end_row]
        seg = re_.size - rs.size if not last else len(scan) + 0 - rs.size
        handoffs.append((r * m0, seg, rs.overhang_byte, rs.overhang_bits, rs.last_dc))
        stream, _ = encode_partition(geo, coefs, quants, r * m0, (starts[i + 1] * m0) if not last else geo.coded_rows[0],
                                     last, wf, ws)
        streams.append(stream)
    sections = dict(pad_bit=pad if opt.pad is not None or seen_pad is not None else None)
    if opt.crs and sc.restart_interval:
        sections["crs"] = [(jpg.mcu_count - 1) // sc.restart_interval]
    if extra_rst:
        sections["frs"] = [extra_rst]
    if opt.truncate is not None:
        sections["grb"] = b""
        sections["eee"] = eee
    elif after != b"\xff\xd9":
        sections["grb"] = after
    return _assemble(opt, declared, hdr, handoffs, streams, **sections), streams


def multiscan_container(data, source, opt):
    """Container of a progressive or multi-scan file (data) whose coefficients are those of its
    baseline source (source), as lossless transcoding keeps them."""
    jpg = Jpeg(data)
    if jpg.is_baseline():
        raise Refused("a baseline file takes the baseline path")
    if jpg.eoi is None:
        raise Refused("multi-scan file without EOI")
    src = Jpeg(source)
    coefs, _, _ = decode_baseline(src)
    if (src.width, src.height) != (jpg.width, jpg.height) or \
            [(c.h, c.v) for c in src.comps] != [(c.h, c.v) for c in jpg.comps]:
        raise Refused("source and file differ in geometry")
    # Header bytes: everything up to the first scan's data, then the segments between scans.
    hdr = bytearray(data[2:jpg.scans[0].data_start])
    for a, b in zip(jpg.scans, jpg.scans[1:]):
        hdr += data[a.data_end:b.data_start]
    hdr += data[jpg.scans[-1].data_end:jpg.eoi]
    after = data[jpg.eoi:]
    quants = [Quant(jpg.qt[c.tq]) for c in jpg.comps]
    geo = Geometry(jpg)
    m0 = jpg.comps[0].rows // jpg.mcuv
    starts = cut_rows(jpg.mcuv, opt.partitions)
    wf, ws = _wraps(opt)
    handoffs, streams = [], []
    for i, r in enumerate(starts):
        last = i == len(starts) - 1
        ye = starts[i + 1] * m0 if not last else geo.rows[0]
        handoffs.append((r * m0, 0, 0, 0, (0, 0, 0)))
        stream, _ = encode_partition(geo, coefs, quants, r * m0, ye, last, wf, ws)
        streams.append(stream)
    # Lossless transcoders fill with one bits; the scans are not decoded here to check.
    sections = {"pad_bit": opt.pad if opt.pad is not None else 0xFF}
    if after != b"\xff\xd9":
        sections["grb"] = after
    return _assemble(opt, len(data), bytes(hdr), handoffs, streams, **sections), streams
