#!/bin/sh
# Regenerates the block page's font: DejaVu Sans ExtraLight (Debian package
# fonts-dejavu-extra) cut down to printable ASCII, without hinting, as WOFF,
# and writes it into blockpage.html as the base64 data URL of the
# "avenir-light" font face. A developer tool only; the build uses the
# committed files and never runs this.
#   sh make-font.sh          (needs python3-fonttools and fonts-dejavu-extra)
set -eu
cd "$(dirname "$0")"
src=/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf
out=dejavu-sans-extralight.woff

# Fixed timestamps keep the output the same from run to run.
SOURCE_DATE_EPOCH=1450131025 python3 -m fontTools.subset "$src" \
  --unicodes=U+0020-007E --layout-features=kern --no-hinting \
  --flavor=woff --output-file="$out"

python3 - "$out" <<'PY'
import base64, re, sys
font = base64.b64encode(open(sys.argv[1], "rb").read()).decode("ascii")
page = open("blockpage.html", encoding="ascii").read()
page, n = re.subn(r"url\(data:font/woff;base64,[A-Za-z0-9+/=]*\)",
                  "url(data:font/woff;base64," + font + ")", page)
if n != 1:
    sys.exit("make-font.sh: expected exactly one WOFF data URL in blockpage.html, found %d" % n)
open("blockpage.html", "w", encoding="ascii", newline="\n").write(page)
PY
echo "wrote $out ($(wc -c < "$out") bytes) and updated blockpage.html"
