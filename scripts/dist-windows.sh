#!/bin/sh
# Packs the Windows programs for users: a zip with proxy.exe and blockctl.exe
# (without debug symbols), README's Windows section, and the licence texts of
# everything linked into them.
#   dist-windows.sh BUILD-FOLDER OUTPUT.zip
set -eu
[ $# -eq 2 ] || { echo "usage: dist-windows.sh BUILD-FOLDER OUTPUT.zip" >&2; exit 2; }
build=$(cd "$1" && pwd)
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)

deps=$(sed -n 's/^VP_WINDOWS_DEPS:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -d "$deps" ] || { echo "dist-windows.sh: $build is not a configured Windows build" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM
dist="$stage/varnel-windows"
mkdir -p "$dist/licenses"

for program in proxy/proxy.exe blockctl/blockctl.exe; do
  x86_64-w64-mingw32-strip -o "$dist/$(basename "$program")" "$build/$program"
done

# README's "Windows" section, up to the next section of the same level.
awk '/^## / { inside = ($0 == "## Windows") } inside' "$root/README.md" >"$dist/README.txt"
[ -s "$dist/README.txt" ] || { echo "dist-windows.sh: README.md has no Windows section" >&2; exit 1; }

# The text of licence NAME in a Debian copyright file (the indented lines
# after the first "License: NAME" that has any), as plain text.
debian_license() {
  awk -v name="$2" '
    /^License: / { inside = (substr($0, 10) == name); next }
    inside && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; printed = 1; next }
    { inside = 0; if (printed) exit }' "$1"
}

cp "$deps/licenses/OpenSSL-LICENSE.txt" "$dist/licenses/OpenSSL.txt"
cp "$deps/licenses/RE2-LICENSE.txt" "$dist/licenses/RE2.txt"
debian_license /usr/share/doc/libboost1.81-dev/copyright BSL-1.0 >"$dist/licenses/Boost.txt"
{
  # The copyright line of zlib's own files, then its licence.
  awk '/^Files: \*$/ { f = 1; next } f && /^Copyright: / { sub(/^Copyright: /, "zlib: Copyright (C) "); print; exit }' \
    /usr/share/doc/libz-mingw-w64-dev/copyright
  echo
  debian_license /usr/share/doc/libz-mingw-w64-dev/copyright Zlib
} >"$dist/licenses/zlib.txt"
cp "$root/proxy/blockpage/dejavu-sans-extralight.LICENSE" "$dist/licenses/DejaVu-fonts.txt"
# The MinGW-w64 runtime (its thread library included) is linked in as well.
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dist/licenses/MinGW-w64-runtime.txt"
for f in "$dist"/licenses/*.txt; do
  [ -s "$f" ] || { echo "dist-windows.sh: empty licence text $f" >&2; exit 1; }
done

rm -f "$out"
out_abs=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
(cd "$stage" && zip -q -X -r "$out_abs" varnel-windows)
echo "$out"
