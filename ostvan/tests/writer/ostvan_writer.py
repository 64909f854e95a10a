#!/usr/bin/env python3
"""Writes legacy compressed-JPEG containers for the decoder's tests (test tooling only).

  ostvan_writer.py baseline IN.jpg OUT [options]        container of a baseline file
  ostvan_writer.py multiscan IN.jpg SOURCE.jpg OUT [..] container of a progressive or multi-scan
                                                        file, coefficients from its baseline source
  ostvan_writer.py rows IN.jpg OUT.rows OUT.coef        one bare partition stream over the whole
                                                        image, and the coefficients it codes
  ostvan_writer.py repad IN.jpg OUT.jpg                 the same file with zero fill bits
  ostvan_writer.py rst-after IN.jpg OUT.jpg N           N restart markers appended after the scan
"""

import argparse
import struct
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))

from container import Options, baseline_container, multiscan_container  # noqa: E402
from jpegscan import Jpeg, Refused, decode_baseline, write_baseline_scan  # noqa: E402
from model import Geometry, Quant, encode_partition  # noqa: E402


def options(a):
    flags = None
    if a.flags is not None:
        flags = (a.flags[0] == "1", a.flags[1] == "1")
    return Options(partitions=a.partitions, forms=a.forms, kq=a.kq or flags is not None or a.encoder_version != 0,
                   flags=flags, encoder_version=a.encoder_version,
                   pad=None if a.pad is None else int(a.pad, 16), crs=a.crs, truncate=a.truncate, seed=a.seed)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["baseline", "multiscan", "rows", "repad", "rst-after"])
    ap.add_argument("files", nargs="+")
    ap.add_argument("--partitions", type=int, default=1)
    ap.add_argument("--forms", choices=["u16", "mixed", "whole"], default="u16")
    ap.add_argument("--kq", action="store_true", help="extended fixed header")
    ap.add_argument("--flags", help="two digits: DC wrap mode of the second and of the first edge set")
    ap.add_argument("--encoder-version", type=int, default=0)
    ap.add_argument("--pad", help="fill bits, 00 or ff")
    ap.add_argument("--crs", action="store_true")
    ap.add_argument("--truncate", type=int)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    read = lambda p: open(p, "rb").read()  # noqa: E731
    try:
        if a.command == "baseline":
            out, _ = baseline_container(read(a.files[0]), options(a))
            open(a.files[1], "wb").write(out)
        elif a.command == "multiscan":
            out, _ = multiscan_container(read(a.files[0]), read(a.files[1]), options(a))
            open(a.files[2], "wb").write(out)
        elif a.command == "rows":
            jpg = Jpeg(read(a.files[0]))
            coefs, _, _ = decode_baseline(jpg)
            geo = Geometry(jpg)
            stream, _ = encode_partition(geo, coefs, [Quant(jpg.qt[c.tq]) for c in jpg.comps], 0, geo.rows[0], True)
            open(a.files[1], "wb").write(stream)
            with open(a.files[2], "wb") as f:
                for comp in coefs:
                    for blk in comp:
                        f.write(struct.pack("<64h", *blk))
        elif a.command == "repad":
            data = read(a.files[0])
            jpg = Jpeg(data)
            coefs, _, extra = decode_baseline(jpg)
            scan, _, _ = write_baseline_scan(jpg, coefs, 0x00)
            sc = jpg.scans[0]
            old, _, _ = write_baseline_scan(jpg, coefs, 0xFF)
            open(a.files[1], "wb").write(data[:sc.data_start] + scan + data[sc.data_start + len(old):])
        elif a.command == "rst-after":
            data = read(a.files[0])
            jpg = Jpeg(data)
            sc = jpg.scans[0]
            if not sc.restart_interval:
                raise Refused("no restart interval")
            base = (jpg.mcu_count - 1) // sc.restart_interval
            rst = b"".join(bytes([0xFF, 0xD0 + ((base + k) & 7)]) for k in range(int(a.files[2])))
            open(a.files[1], "wb").write(data[:sc.data_end] + rst + data[sc.data_end:])
    except Refused as e:
        sys.exit("refused: %s" % e)


if __name__ == "__main__":
    main()
