#!/usr/bin/env bash
# PyTorch checkpoints from torch.save (Debian's python3-torch): bf16, f16 and
# f32 models, each with a "fine-tuned" copy under another top directory.
# tests/data/deflate/bf16*.pt is the same generator at scale 1.
#
#   tests/deflate/fixtures.d/torch.sh OUTDIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
/usr/bin/python3 -c 'import torch, numpy' 2>/dev/null || { echo "torch fixtures: python3-torch is missing (scripts/deps)" >&2; exit 1; }
/usr/bin/python3 "$root/tests/deflate/make_weights.py" torch "$1" 32
