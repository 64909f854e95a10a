#!/usr/bin/python3
# Makes the small weight-file fixtures in tests/data/weights from trained
# weights that Debian ships, and writes beside each the facts the tests
# compare against, as the producing tools themselves report them.
#
#   apt-get install --no-install-recommends gnubg python3-torch python3-numpy
#   /usr/bin/python3 tests/weights/make_fixtures.py [output-dir]
#
# Inputs: the float32 network weights of gnubg (/usr/lib/gnubg/gnubg.wd).
# Outputs (tens of KB in all):
#   torch_*.pt            checkpoints written by torch.save (float, half,
#                         bfloat16, long, bool and uint8 storages; protocol 2
#                         and 4 pickles), with torch_expected.txt: per archive
#                         entry its data range and method as Python's zipfile
#                         reads them, and the element size torch gives its
#                         storage
#   gnubg.safetensors     F32, F16, BF16, I64 and U8 tensors, with
#                         safetensors_expected.txt: name, dtype, data offsets
#   gnubg.gguf            F32, F16, BF16, Q8_0 and Q4_K tensors quantised here,
#                         with gguf_expected.txt: kind code, absolute offset
#                         and length of every region discovery must list
#   gnubg_bf16.safetensors, gnubg_q8.gguf
#                         one BF16 tensor and one Q8_0 tensor of just over
#                         64 KiB, the least the weights envelope takes
import json
import os
import struct
import sys
import zipfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "data", "weights")
WEIGHTS = "/usr/lib/gnubg/gnubg.wd"


def gnubg_weights():
    raw = open(WEIGHTS, "rb").read()
    # The file is a few header floats and then the weights; skip the header.
    w = np.frombuffer(raw, dtype="<f4")[16:]
    return w[np.isfinite(w)].astype(np.float32)


W = gnubg_weights()


def take(start, count):
    return np.ascontiguousarray(W[start:start + count])


# ---------------------------------------------------------------- PyTorch


def zip_entries(path):
    """(name, start, end, method) of every entry, data range from the local
    header, as the stream re-creation reads the central directory."""
    out = []
    with open(path, "rb") as f:
        blob = f.read()
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            h = info.header_offset
            assert blob[h:h + 4] == b"PK\x03\x04"
            name_len, extra_len = struct.unpack("<HH", blob[h + 26:h + 30])
            start = h + 30 + name_len + extra_len
            out.append((info.filename, start, start + info.compress_size, info.compress_type))
    return out


def checkpoint(name, tensors, protocol):
    path = os.path.join(OUT, name)
    torch.save(tensors, path, pickle_protocol=protocol)
    # Storage keys are numbered in the order the pickler meets the storages.
    sizes = {}
    seen = []
    for t in tensors.values():
        s = t.storage()
        ptr = s.data_ptr()
        if ptr not in seen:
            seen.append(ptr)
            sizes[str(len(seen) - 1)] = (s.element_size(), s.nbytes())
    lines = []
    for entry, start, end, method in zip_entries(path):
        parts = entry.split("/", 1)
        key = parts[1][5:] if len(parts) == 2 and parts[1].startswith("data/") else None
        elem, nbytes = sizes.get(key, (0, 0))
        if key is not None:
            assert nbytes == end - start, (entry, nbytes, end - start)
        lines.append("%s %s %d %d %d %d" % (name, entry, start, end, method, elem))
    return lines


def torch_fixtures():
    f = torch.from_numpy(take(0, 1024).copy())
    shared = torch.from_numpy(take(1024, 512).copy())
    tensors = {
        "fc1.weight": f.reshape(32, 32),
        "fc1.half": torch.from_numpy(take(2048, 768).copy()).half(),
        "fc2.bf16": torch.from_numpy(take(4096, 640).copy()).bfloat16(),
        "shared.a": shared[:256],
        "shared.b": shared[256:],  # the same storage again
        "steps": torch.arange(40, dtype=torch.int64),
        "double": torch.from_numpy(take(6000, 24).astype(np.float64)),
        "mask": torch.from_numpy(take(7000, 300).copy()) > 0,
        "codes": torch.from_numpy((take(8000, 200) * 1000).astype(np.int16)),
        "bytes": torch.from_numpy((np.abs(take(9000, 200)) * 50).astype(np.uint8)),
        "tiny": torch.from_numpy(take(9500, 8).copy()),  # 32 bytes: below 64
    }
    lines = checkpoint("torch_p2.pt", tensors, 2)
    lines += checkpoint("torch_p4.pt", {"w": tensors["fc1.weight"], "h": tensors["fc1.half"],
                                        "b": tensors["fc2.bf16"]}, 4)
    with open(os.path.join(OUT, "torch_expected.txt"), "w") as out:
        out.write("# file entry start end method element_size (0: not a storage)\n")
        out.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------- safetensors


def safetensors_file(path, tensors):
    """The layout the safetensors library writes: header JSON padded with
    spaces to a multiple of 8, tensors back to back in order."""
    header = {"__metadata__": {"source": "gnubg.wd"}}
    blobs = []
    off = 0
    for name, (dtype, shape, blob) in tensors.items():
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [off, off + len(blob)]}
        blobs.append(blob)
        off += len(blob)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))
    return header


def bf16_bytes(a):
    u = a.astype(np.float32).view(np.uint32)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype("<u2").tobytes()


def safetensors_fixture():
    tensors = {
        "net.weight": ("F32", [64, 32], take(0, 2048).astype("<f4").tobytes()),
        "net.half": ("F16", [2048], take(2048, 2048).astype("<f2").tobytes()),
        "net.bf16": ("BF16", [2050], bf16_bytes(take(4096, 2050))),
        "net.steps": ("I64", [600], np.arange(600, dtype="<i8").tobytes()),
        "net.codes": ("U8", [5000], (np.abs(take(8000, 5000)) * 40).astype(np.uint8).tobytes()),
        "net.bias": ("F32", [100], take(13000, 100).astype("<f4").tobytes()),
    }
    header = safetensors_file(os.path.join(OUT, "gnubg.safetensors"), tensors)
    with open(os.path.join(OUT, "safetensors_expected.txt"), "w") as out:
        out.write("# name dtype begin end (relative to the data section)\n")
        for name, v in header.items():
            if name != "__metadata__":
                out.write("%s %s %d %d\n" % (name, v["dtype"], v["data_offsets"][0], v["data_offsets"][1]))


# ---------------------------------------------------------------- GGUF


def f16(x):
    return np.asarray(x, dtype="<f2").tobytes()


def q8_0(a):
    out = b""
    for blk in a.reshape(-1, 32):
        d = np.abs(blk).max() / 127.0
        q = np.round(blk / d).astype(np.int8) if d > 0 else np.zeros(32, np.int8)
        out += f16(d) + q.tobytes()
    return out


def q4_k(a):
    """Blocks of 256: per 32-value sub-block a 6-bit scale and minimum
    relative to the block's f16 d and dmin, then 4-bit quants, laid out as
    ggml lays out Q4_K."""
    out = b""
    for blk in a.reshape(-1, 256):
        sub = blk.reshape(8, 32)
        mins = np.maximum(-sub.min(axis=1), 0)
        scales = (sub.max(axis=1) + mins) / 15.0
        d = scales.max() / 63.0 or 1.0
        dmin = mins.max() / 63.0 or 1.0
        sc = np.clip(np.round(scales / d), 0, 63).astype(np.uint8)
        mn = np.clip(np.round(mins / dmin), 0, 63).astype(np.uint8)
        packed = bytearray(12)
        for j in range(4):
            packed[j] = (sc[j] & 63) | ((sc[j + 4] >> 4) << 6)
            packed[j + 4] = (mn[j] & 63) | ((mn[j + 4] >> 4) << 6)
            packed[j + 8] = (sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4)
        q = np.zeros((8, 32), np.uint8)
        for j in range(8):
            step = d * sc[j] if sc[j] else 1.0
            q[j] = np.clip(np.round((sub[j] + dmin * mn[j]) / step), 0, 15)
        qs = bytearray(128)
        for g in range(4):
            for l in range(32):
                qs[32 * g + l] = q[2 * g][l] | (q[2 * g + 1][l] << 4)
        out += f16(d) + f16(dmin) + bytes(packed) + bytes(qs)
    return out


def gguf_fixture():
    def s(b):
        return struct.pack("<Q", len(b)) + b

    kv = [
        s(b"general.architecture") + struct.pack("<I", 8) + s(b"gnubg"),
        s(b"general.alignment") + struct.pack("<II", 4, 64),
        s(b"tokenizer.ggml.tokens") + struct.pack("<IIQ", 9, 8, 3) + s(b"a") + s(b"b") + s(b"c"),
        s(b"layer.sizes") + struct.pack("<IIQ", 9, 5, 3) + struct.pack("<3i", 250, 128, 5),
    ]
    # (name, dims, ggml type, kind code, data)
    tensors = [
        ("w.f32", [128, 16], 0, 2, take(0, 2048).astype("<f4").tobytes()),
        ("w.f16", [2048], 1, 4, take(2048, 2048).astype("<f2").tobytes()),
        ("w.bf16", [2048], 30, 3, bf16_bytes(take(4096, 2048))),
        ("w.q8_0", [32, 128], 8, 5, q8_0(take(6144, 4096))),
        ("w.q4_k", [256, 32], 12, 10, q4_k(take(10240, 8192))),
        ("w.small", [64], 0, 0, take(20000, 64).astype("<f4").tobytes()),  # below 4096
    ]
    infos = b""
    off = 0
    offsets = []
    for name, dims, t, _, blob in tensors:
        infos += s(name.encode()) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", t, off)
        offsets.append(off)
        off = (off + len(blob) + 63) // 64 * 64
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kv)) + b"".join(kv) + infos
    data_start = (len(head) + 63) // 64 * 64
    body = bytearray(off)
    for (name, dims, t, kind, blob), o in zip(tensors, offsets):
        body[o:o + len(blob)] = blob
    with open(os.path.join(OUT, "gnubg.gguf"), "wb") as f:
        f.write(head + b"\0" * (data_start - len(head)) + bytes(body))
    with open(os.path.join(OUT, "gguf_expected.txt"), "w") as out:
        out.write("# kind offset length (absolute)\n")
        for (name, dims, t, kind, blob), o in zip(tensors, offsets):
            if kind and len(blob) >= 4096:
                out.write("%d %d %d\n" % (kind, data_start + o, len(blob)))


def envelope_fixtures():
    safetensors_file(os.path.join(OUT, "gnubg_bf16.safetensors"),
                     {"net.bf16": ("BF16", [34000], bf16_bytes(take(0, 34000)))})

    def s(b):
        return struct.pack("<Q", len(b)) + b

    blob = q8_0(take(34000, 65536))
    kv = s(b"general.architecture") + struct.pack("<I", 8) + s(b"gnubg")
    info = s(b"w.q8_0") + struct.pack("<I", 2) + struct.pack("<QQ", 256, 256) + struct.pack("<IQ", 8, 0)
    head = b"GGUF" + struct.pack("<IQQ", 3, 1, 1) + kv + info
    with open(os.path.join(OUT, "gnubg_q8.gguf"), "wb") as f:
        f.write(head + b"\0" * ((32 - len(head) % 32) % 32) + blob)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    torch_fixtures()
    safetensors_fixture()
    gguf_fixture()
    envelope_fixtures()
