#!/usr/bin/python3
"""Weight-file pairs for the base-delta tests: a "model" and its "fine-tuned"
copy, in which every element moves by a few units in the last place and one
tensor is drawn anew.

    make_weights.py safetensors OUTDIR SCALE   bf16, f16 and f32 files
    make_weights.py torch OUTDIR SCALE         torch.save checkpoints (Debian's
                                               python3-torch); the tuned copy's
                                               top directory has another name

SCALE multiplies the tensor sizes (1 makes files of a few tens of KB, the
pair committed under tests/data/deflate/). Everything is seeded: the same
arguments give the same bytes.
"""
import json
import os
import struct
import sys

import numpy as np

SHAPES = [("embed.weight", (64, 48)), ("layer0.attn.weight", (48, 48)), ("layer0.attn.bias", (48,)),
          ("layer0.mlp.weight", (96, 48)), ("layer1.mlp.weight", (96, 48)), ("norm.scale", (48,)),
          ("head.weight", (32, 48))]
CHANGED = "layer1.mlp.weight"  # drawn anew in the tuned copy


def tensors(scale, rng):
    out = {}
    for name, shape in SHAPES:
        shape = (shape[0] * scale,) + shape[1:]
        out[name] = (rng.standard_normal(shape) * 0.05).astype(np.float32)
    return out


def nudge(bits, rng, units):
    # A few units in the last place of every element, as a short fine-tune moves them.
    step = rng.integers(-units, units + 1, size=bits.shape).astype(bits.dtype)
    return bits + step


def as_dtype(a, dtype):
    """The bit pattern of `a` in dtype ("bf16", "f16", "f32") as unsigned ints."""
    if dtype == "f32":
        return a.astype(np.float32).view(np.uint32)
    if dtype == "f16":
        return a.astype(np.float16).view(np.uint16)
    u = a.astype(np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)  # round to nearest even


def pair(scale, dtype, seed):
    rng = np.random.default_rng(seed)
    base = {k: as_dtype(v, dtype) for k, v in tensors(scale, rng).items()}
    tuned = {}
    for k, v in base.items():
        if k == CHANGED:
            tuned[k] = as_dtype((rng.standard_normal(v.shape) * 0.05).astype(np.float32), dtype)
        else:
            tuned[k] = nudge(v, rng, 3)
    return base, tuned


def write_safetensors(path, ts, dtype):
    name = {"bf16": "BF16", "f16": "F16", "f32": "F32"}[dtype]
    header, at, body = {"__metadata__": {"format": "pt"}}, 0, []
    for k, v in ts.items():
        b = v.tobytes()
        header[k] = {"dtype": name, "shape": list(v.shape), "data_offsets": [at, at + len(b)]}
        at += len(b)
        body.append(b)
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * (-len(h) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(body))


def write_torch(path, ts, dtype):
    import torch
    tdt = {"bf16": torch.bfloat16, "f16": torch.float16, "f32": torch.float32}[dtype]
    idt = {"bf16": torch.int16, "f16": torch.int16, "f32": torch.int32}[dtype]
    sd = {k: torch.from_numpy(v.astype(v.dtype.newbyteorder("=")).view(np.int16 if v.itemsize == 2 else np.int32).copy())
          .view(tdt) for k, v in ts.items()}
    assert all(t.dtype == tdt for t in sd.values()) and idt
    torch.save(sd, path)


def main():
    kind, out, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(out, exist_ok=True)
    for i, dtype in enumerate(["bf16", "f16", "f32"]):
        base, tuned = pair(scale, dtype, 53 + i)
        if kind == "safetensors":
            write_safetensors(f"{out}/{dtype}.safetensors", base, dtype)
            write_safetensors(f"{out}/{dtype}-tuned.safetensors", tuned, dtype)
        else:
            write_torch(f"{out}/{dtype}.pt", base, dtype)
            write_torch(f"{out}/{dtype}_tuned.pt", tuned, dtype)


if __name__ == "__main__":
    main()
