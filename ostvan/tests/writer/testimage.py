#!/usr/bin/env python3
"""Deterministic test pictures as PPM/PGM: smooth gradients, hard edges, a textured patch and
noise, so that the JPEG coder meets large DC steps, busy AC and flat blocks in one image.

  testimage.py WIDTH HEIGHT OUT.ppm [gray] [seed]"""

import math
import sys


def picture(w, h, gray, seed):
    state = seed * 2654435761 & 0xFFFFFFFF

    def noise():
        nonlocal state
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        return (state >> 16) % 23 - 11

    px = bytearray()
    for y in range(h):
        for x in range(w):
            r = 128 + 100 * math.sin(x / 17.0 + seed) * math.cos(y / 23.0)
            g = 255 * x // max(1, w - 1)
            b = 255 * y // max(1, h - 1)
            if (x // 24 + y // 24) % 5 == 0:
                r, g, b = 255 - g, r, 40
            if w // 3 < x < w // 2 and h // 3 < y < 2 * h // 3:
                v = 255 if (x ^ y) & 4 else 0
                r, g, b = v, 255 - v, v
            n = noise()
            vals = [max(0, min(255, int(c) + n)) for c in (r, g, b)]
            if gray:
                px.append((vals[0] * 3 + vals[1] * 6 + vals[2]) // 10)
            else:
                px += bytes(vals)
    head = b"P5" if gray else b"P6"
    return head + b"\n%d %d\n255\n" % (w, h) + bytes(px)


if __name__ == "__main__":
    w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    gray = len(sys.argv) > 4 and sys.argv[4] == "gray"
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    open(out, "wb").write(picture(w, h, gray, seed))
