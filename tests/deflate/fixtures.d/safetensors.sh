#!/usr/bin/env bash
# Safetensors files of bf16, f16 and f32 tensors, each with a "fine-tuned"
# copy (every element nudged by a few units in the last place, one tensor
# drawn anew).
#
#   tests/deflate/fixtures.d/safetensors.sh OUTDIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo "safetensors fixtures: python3-numpy is missing (scripts/deps)" >&2; exit 1; }
/usr/bin/python3 "$root/tests/deflate/make_weights.py" safetensors "$1" 32
