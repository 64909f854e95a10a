#!/usr/bin/env bash
# PDF files from their real producers, into OUTDIR:
#   gs.TEXT.pdf                 ghostscript's pdfwrite of pages of text
#   qpdf-LEVEL.TEXT.pdf         the same, its streams recompressed by qpdf
#                               at levels 1-9
#   qpdf-objstm-LEVEL.TEXT.pdf  as above, with object streams generated
#   hand-RULE.rec.pdf           hand-made: the stream is recorded
#   hand-RULE.raw.pdf           hand-made: the stream stays raw
# The hand-made files try the end-of-line rule after "stream" and the
# whitespace rule before "endstream" on a Python zlib stream.
#
#   tests/deflate/fixtures.d/pdf.sh OUTDIR
set -euo pipefail
out=$1
for t in python3 gs qpdf; do
  command -v "$t" >/dev/null || { echo "pdf fixtures: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Pages of text as PostScript: the common licenses in a fixed-width font,
# a short and a long document.
python3 - "$tmp" <<'EOF'
import os, sys
d = sys.argv[1]
lines = []
for lic in ("GPL-3", "Apache-2.0", "Artistic", "MPL-2.0", "GFDL-1.3", "LGPL-2.1", "GPL-2"):
    p = "/usr/share/common-licenses/" + lic
    if os.path.exists(p):
        lines += open(p, encoding="latin-1").read().splitlines()
if len(lines) < 2500:
    sys.exit("pdf fixtures: the common licenses hold too little text")
def ps(name, n):
    with open(os.path.join(d, name + ".ps"), "w", encoding="latin-1") as f:
        f.write("%!PS\n/Courier findfont 9 scalefont setfont\n")
        for page in range(0, n, 70):
            y = 760
            for line in lines[page:page + 70]:
                s = line.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
                f.write(f"40 {y} moveto ({s}) show\n")
                y -= 10.5
            f.write("showpage\n")
ps("short", 140)
ps("long", 2500)
EOF

for doc in short long; do
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o "$out/gs.$doc.pdf" "$tmp/$doc.ps"
  for l in 1 2 3 4 5 6 7 8 9; do
    qpdf --deterministic-id --recompress-flate --compression-level=$l "$out/gs.$doc.pdf" "$out/qpdf-$l.$doc.pdf"
    qpdf --deterministic-id --recompress-flate --compression-level=$l --object-streams=generate \
      "$out/gs.$doc.pdf" "$out/qpdf-objstm-$l.$doc.pdf"
  done
done

python3 - "$out" <<'EOF'
import os, sys, zlib
dst = sys.argv[1]
text = open("/usr/share/common-licenses/GPL-3", "rb").read()[:9000]
z = zlib.compress(text, 6)
def pdf(eol, stream, before_end):
    return (b"%PDF-1.4\n1 0 obj\n<< /Length " + str(len(stream)).encode() + b" /Filter /FlateDecode >>\nstream" + eol +
            stream + before_end + b"endstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n")
cases = {
    "crlf.rec": pdf(b"\r\n", z, b"\r\n"),
    "lf.rec": pdf(b"\n", z, b"\n"),
    "spaces.rec": pdf(b"\n", z, b" \t\r\n "),
    "nothing-between.rec": pdf(b"\n", z, b""),
    "cr-alone.raw": pdf(b"\r", z, b"\n"),
    "space-after-stream.raw": pdf(b" \n", z, b"\n"),
    "form-feed.raw": pdf(b"\n", z, b"\x0c"),
    "nul.raw": pdf(b"\n", z, b"\x00\n"),
    "adler-cut.raw": pdf(b"\n", z[:-1], b""),
}
for name, data in cases.items():
    open(os.path.join(dst, f"hand-{name}.pdf"), "wb").write(data)
EOF
echo "pdf fixtures: $(ls "$out" | wc -l) files in $out"
