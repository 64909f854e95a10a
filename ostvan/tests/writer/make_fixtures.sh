#!/usr/bin/env bash
# Makes the legacy-container fixtures: JPEG files from cjpeg/jpegtran and, for each, a container
# written by the independent writer (NAME.ostvan restores to NAME.jpg), plus one bare partition
# stream per baseline file (NAME.rows, with the coefficients it codes in NAME.coef; NAME.src names
# the baseline source of a multi-scan or cut file). Writes the set twice and fails unless both
# runs give the same bytes.
#   make_fixtures.sh [BUILD_DIR]   (default build-fixtures/ostvan-writer under the repository)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${1:-$root/build-fixtures/ostvan-writer}
for tool in cjpeg jpegtran python3; do
  command -v "$tool" >/dev/null || { echo "make_fixtures.sh: $tool missing (libjpeg-turbo-progs, python3)" >&2; exit 1; }
done
# The distribution's interpreter when there is one: version-manager shims cost a second a call.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
w="$py $here/ostvan_writer.py"
pic="$py $here/testimage.py"

make_set() {
  local d=$1
  rm -rf "$d"; mkdir -p "$d"; cd "$d"
  $pic 96 72 src.ppm
  $pic 83 61 srcodd.ppm "" 2
  $pic 96 72 gray.pgm gray 3
  $pic 256 192 big.ppm "" 4
  cjpeg -grayscale src.ppm > gray.jpg
  cjpeg -sample 2x2 srcodd.ppm > s420.jpg
  cjpeg -sample 2x1 src.ppm > s422.jpg
  cjpeg -sample 1x1 src.ppm > s444.jpg
  cjpeg -sample 2x2 -restart 3B srcodd.ppm > s420_rst.jpg
  cjpeg -grayscale -restart 1 gray.pgm > gray_rst.jpg
  cjpeg -sample 1x1 -restart 5B -quality 95 src.ppm > s444_rst.jpg
  cjpeg -sample 1x1 -quality 92 big.ppm > big444.jpg
  # Quantisers of 1: the largest values, edge thresholds of 3, DC near the wrap.
  cjpeg -sample 2x2 -quality 100 -restart 1 src.ppm > hq420_rst.jpg
  # Baseline containers: one partition, several, up to eight, and the header and packet variants.
  $w baseline gray.jpg gray.ostvan
  $w baseline s420.jpg s420.ostvan
  $w baseline s422.jpg s422.ostvan --partitions 2
  $w baseline s444.jpg s444.ostvan --partitions 3 --kq --flags 11
  $w baseline s420_rst.jpg s420_rst.ostvan --partitions 2 --crs
  $w baseline gray_rst.jpg gray_rst.ostvan --partitions 8 --kq --flags 00
  $w baseline s444_rst.jpg s444_rst.ostvan --partitions 4 --kq --flags 10 --seed 3
  $w baseline big444.jpg big444.ostvan --partitions 2 --forms mixed
  cp big444.jpg big444_one.jpg
  $w baseline big444_one.jpg big444_one.ostvan --forms mixed --seed 2
  $w baseline hq420_rst.jpg hq420_rst.ostvan --partitions 5 --kq --flags 00
  cp s422.jpg s422_p4.jpg
  $w baseline s422_p4.jpg s422_p4.ostvan --partitions 4 --forms whole --kq --flags 01
  # Zero fill bits (P0D 00) and restart markers written after the scan (FRS).
  $w repad s420_rst.jpg s420_pad0.jpg
  $w baseline s420_pad0.jpg s420_pad0.ostvan --partitions 3 --pad 00
  $w rst-after s444_rst.jpg s444_frs.jpg 2
  $w baseline s444_frs.jpg s444_frs.ostvan --partitions 2
  # Bytes after the image, with both output assemblies.
  { cat s420.jpg; printf 'trailing bytes\000\377'; } > tail55.jpg
  $w baseline tail55.jpg tail55.ostvan --partitions 2 --kq --encoder-version 55
  cp tail55.jpg tail0.jpg
  $w baseline tail0.jpg tail0.ostvan --partitions 2 --kq --encoder-version 0
  # A file cut inside its scan: the container, written from the whole file, declares the cut size.
  local k=$(( $(stat -c %s s444_rst.jpg) * 3 / 5 ))
  local ok=
  for delta in 0 7 19 31 53 97; do
    if $w baseline s444_rst.jpg cut.ostvan --partitions 2 --truncate $((k + delta)) 2>/dev/null; then
      head -c $((k + delta)) s444_rst.jpg > cut.jpg
      ok=1; break
    fi
  done
  [ -n "$ok" ] || { echo "make_fixtures.sh: no cut point found" >&2; exit 1; }
  echo s444_rst.jpg > cut.src
  # Progressive and multi-scan files carry their baseline source's coefficients.
  jpegtran -progressive s420.jpg > prog420.jpg
  $w multiscan prog420.jpg s420.jpg prog420.ostvan --partitions 2
  jpegtran -progressive gray.jpg > proggray.jpg
  $w multiscan proggray.jpg gray.jpg proggray.ostvan
  jpegtran -progressive s444_rst.jpg > prog444_rst.jpg
  $w multiscan prog444_rst.jpg s444_rst.jpg prog444_rst.ostvan --partitions 3 --kq --encoder-version 55
  printf '0;\n1;\n2;\n' > sep.scans
  jpegtran -scans sep.scans s422.jpg > scans422.jpg
  $w multiscan scans422.jpg s422.jpg scans422.ostvan --partitions 2
  printf '0;\n1,2;\n' > pair.scans
  jpegtran -scans pair.scans s444.jpg > pair444.jpg
  $w multiscan pair444.jpg s444.jpg pair444.ostvan --partitions 3
  # NAME.src names the file whose coefficients a container codes when it is not NAME.jpg.
  echo s420.jpg > prog420.src; echo gray.jpg > proggray.src; echo s444_rst.jpg > prog444_rst.src
  echo s422.jpg > scans422.src; echo s444.jpg > pair444.src
  # One bare partition stream per baseline file.
  for f in gray s420 s422 s444 s420_rst gray_rst s444_rst big444 hq420_rst; do
    $w rows $f.jpg $f.rows $f.coef
  done
  rm -f ./*.ppm ./*.pgm ./*.scans
}

start=$(date +%s)
make_set "$out"
make_set "$out.again"
if ! diff -r "$out" "$out.again" >/dev/null; then
  echo "make_fixtures.sh: two runs wrote different bytes" >&2
  diff -r "$out" "$out.again" >&2 || true
  exit 1
fi
rm -rf "$out.again"
echo "ostvan writer fixtures: $(ls "$out"/*.ostvan | wc -l) containers in $out ($(( $(date +%s) - start )) s)"
