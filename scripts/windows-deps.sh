#!/bin/sh
# Prepares this Debian 12 machine for the Windows cross-build: installs the
# MinGW-w64 toolchain, Wine and zip when missing, and cross-builds the
# libraries Debian ships no MinGW build of (OpenSSL, RE2, GoogleTest) from
# Debian's own sources into a cache folder outside the checkout.
#
#   windows-deps.sh     prints the cache folder (the dependency prefix)
#
# The cache folder's name carries the versions of those sources, of the
# toolchain and of the Boost headers, and a digest of this script, so a change
# of any of them builds a fresh folder while an unchanged set is reused as it
# is. A folder is built under a temporary name and renamed only once
# complete: an interrupted build is never taken for a finished one. The folder
# can be moved (a CI cache restored elsewhere): nothing in it names its own
# path. VARNEL_WINDOWS_CACHE overrides the cache root; the build's output goes
# to build.log there.
set -eu

cache_root="${VARNEL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-windows}"
jobs=$(nproc)

say() { echo "windows-deps: $*" >&2; }

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# --- Debian packages -------------------------------------------------------
# The cross compiler with the posix thread model (std::thread and std::mutex
# need it with GCC 12), Wine to run what it builds, MinGW's zlib, and what
# unpacking and building the library sources takes.
PACKAGES="g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev
  cmake make pkg-config perl dpkg-dev xz-utils zip
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev googletest
  unicode-data python3-six"

missing=""
for pkg in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $pkg"
  fi
done

# `apt-get source` needs source lists: mirror every Debian binary source as a
# deb-src one (same URIs, suites and components) when none exists.
src_list=/etc/apt/sources.list.d/varnel-debian-src.sources
have_src() {
  grep -qsE '^[[:space:]]*(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}
need_update=""
if ! have_src; then
  say "adding Debian source lists ($src_list)"
  tmp_list=$(mktemp)
  {
    # deb822 stanzas whose URIs are Debian's, with Types swapped to deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)URIs:[^\n]*debian/ && /(^|\n)Types:[^\n]*deb/ {
             sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done
    # one-line entries of the classic list, as deb822 stanzas.
    if [ -f /etc/apt/sources.list ]; then
      awk '$1 == "deb" && $2 ~ /debian/ && $2 !~ /^\[/ {
             printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3
             for (i = 4; i <= NF; i++) printf " %s", $i
             printf "\n\n" }' /etc/apt/sources.list
    fi
  } >"$tmp_list"
  if ! grep -q '^Types: deb-src' "$tmp_list"; then
    rm -f "$tmp_list"
    say "no Debian mirror found in the apt sources; add a deb-src entry by hand"
    exit 1
  fi
  $SUDO install -m 644 "$tmp_list" "$src_list"
  rm -f "$tmp_list"
  need_update=1
fi

if [ -n "$missing" ] || [ -n "$need_update" ]; then
  $SUDO apt-get update -qq >&2
fi
if [ -n "$missing" ]; then
  say "installing:$missing"
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing >&2
fi

# --- Cache key -------------------------------------------------------------
# The source versions `apt-get source` would fetch now (the newest the lists
# know), read from the .dsc names it prints.
src_version() {
  # The second field is the file's name, decoded: NAME_VERSION.dsc.
  v=$(apt-get source --print-uris -qq "$1" 2>/dev/null |
    awk -v p="$1_" '$2 ~ /\.dsc$/ && index($2, p) == 1 { sub(/\.dsc$/, "", $2); print substr($2, length(p) + 1); exit }')
  [ -n "$v" ] || { say "no source package $1 in the apt lists"; exit 1; }
  echo "$v"
}
openssl_version=$(src_version openssl)
re2_version=$(src_version re2)
pkg_version() { dpkg-query -W -f='${Version}' "$1"; }
gtest_version=$(pkg_version googletest)
boost_version=$(pkg_version libboost1.81-dev)
gcc_version=$(pkg_version g++-mingw-w64-x86-64-posix)
mingw_version=$(pkg_version mingw-w64-x86-64-dev)
recipe=$(sha256sum <"$0" | cut -c1-16)

# Readable for the two main libraries, a digest for the rest.
digest=$(echo "$openssl_version $re2_version $gtest_version $boost_version $gcc_version $mingw_version $recipe" |
  sha256sum | cut -c1-12)
key=$(echo "openssl-$openssl_version.re2-$re2_version.$digest" | tr -c 'A-Za-z0-9._\n-' '_')
prefix="$cache_root/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# --- Cross-build -----------------------------------------------------------
say "building the Windows libraries into $prefix"
mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.build-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
log="$cache_root/build.log"
: >"$log"
# Runs a build step with its output in the log; on failure shows the log's end.
step() {
  "$@" >>"$log" 2>&1 || {
    say "failed: $*"
    tail -n 40 "$log" >&2
    say "whole output: $log"
    exit 1
  }
}
# Installs go to $stage$prefix (DESTDIR), so paths that a library records at
# build time already name the final folder.
stage="$work/stage"
src="$work/src"
mkdir -p "$src"
started=$(date +%s)

(cd "$src" && apt-get source -qq --download-only "openssl=$openssl_version" "re2=$re2_version" >>"$log" 2>&1) || {
  # A mirror snapshot may list a .dsc it no longer serves; its original
  # tarball (the upstream release) still builds.
  say "source packages incomplete; using the upstream tarballs"
}
# Upstream's release as Debian ships it, without Debian's patches (which serve
# its Linux packaging): the same sources whether the .dsc or only the tarball
# could be fetched.
unpack() { # name version -> directory with the sources
  dsc=$(ls "$src/$1_"*.dsc 2>/dev/null | head -n 1 || true)
  if [ -n "$dsc" ] && (cd "$src" && dpkg-source -q -x --skip-patches "$dsc" "$1" >>"$log" 2>&1); then
    echo "$src/$1"
    return
  fi
  orig=$(ls "$src/$1_"*.orig.tar.* 2>/dev/null | grep -v "\.asc$" | head -n 1 || true)
  if [ -z "$orig" ]; then
    (cd "$src" && apt-get source -qq --download-only --tar-only "$1=$2" >>"$log" 2>&1) || true
    orig=$(ls "$src/$1_"*.orig.tar.* | grep -v "\.asc$" | head -n 1)
  fi
  mkdir -p "$src/$1"
  tar -xf "$orig" -C "$src/$1" --strip-components=1
  echo "$src/$1"
}

# OpenSSL: only the libraries and headers, static, no tests, and without DSO
# support (so no engine or provider is ever loaded from a file). The folders it
# records name places that only administrators can write on Windows, so no
# user can plant an openssl.cnf that the programs would read at start. They are
# given to make: Configure, running on Linux, would take "C:/..." for a path
# relative to the prefix.
t=$(date +%s)
openssl_src=$(unpack openssl "$openssl_version")
ssl_dir="C:/Program Files/Common Files/SSL"
cd "$openssl_src"
step ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" --libdir=lib \
  no-shared no-tests no-dso no-engine -D_WIN32_WINNT=0x0A00
step make -j"$jobs" build_libs \
  OPENSSLDIR="$ssl_dir" ENGINESDIR="$ssl_dir/engines-3" MODULESDIR="$ssl_dir/ossl-modules"
step make install_dev DESTDIR="$stage" \
  OPENSSLDIR="$ssl_dir" ENGINESDIR="$ssl_dir/engines-3" MODULESDIR="$ssl_dir/ossl-modules"
rm -rf "$stage$prefix/bin" "$stage$prefix/lib/pkgconfig"
cd "$work"
say "OpenSSL $openssl_version built in $(($(date +%s) - t)) s"

# The libraries' own CMake builds need only the compilers and the sysroot.
cat >"$work/toolchain.cmake" <<'EOF'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake_cross() { # source-dir build-dir [cmake options...]
  s=$1 b=$2
  shift 2
  step cmake -S "$s" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  step cmake --build "$b" -j"$jobs"
  step env DESTDIR="$stage" cmake --install "$b"
}

# RE2: its Debian source leaves out the generated Unicode tables; make them
# from Debian's Unicode data (as Debian's own patch does; never from the
# network), and check that none came out empty.
t=$(date +%s)
re2_src=$(unpack re2 "$re2_version")
cd "$re2_src"
sed -i 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' re2/unicode.py
for table in re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc; do
  [ -s "$table" ] || { rm -f "$table"; step make REBUILD_TABLES=1 "$table"; }
  [ -s "$table" ] || { say "RE2 table $table came out empty"; exit 1; }
done
cd "$work"
cmake_cross "$re2_src" "$work/re2-build" -DRE2_BUILD_TESTING=OFF
# RE2 installs no pkg-config file at this version; the build finds it that way.
mkdir -p "$stage$prefix/lib/pkgconfig"
cat >"$stage$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: $re2_version
Libs: -L\${libdir} -lre2
Cflags: -I\${includedir}
EOF
say "RE2 $re2_version built in $(($(date +%s) - t)) s"

# GoogleTest (with GoogleMock) from the sources the googletest package installs.
t=$(date +%s)
cmake_cross /usr/src/googletest "$work/gtest-build" -Dgtest_force_shared_crt=OFF -DINSTALL_GTEST=ON
# Its pkg-config files name the build-time prefix; the build uses its CMake files.
rm -f "$stage$prefix/lib/pkgconfig/gtest"* "$stage$prefix/lib/pkgconfig/gmock"*
say "GoogleTest $gtest_version built in $(($(date +%s) - t)) s"

# Boost: header-only here. A folder holding only a link to Debian's Boost
# headers (adding /usr/include itself would pull glibc headers into MinGW
# builds) and a package description for find_package(Boost CONFIG).
boost_dotted=$(echo "$boost_version" | sed 's/-.*//')
mkdir -p "$stage$prefix/boost/include" "$stage$prefix/boost/lib/cmake/Boost-$boost_dotted"
ln -s /usr/include/boost "$stage$prefix/boost/include/boost"
cat >"$stage$prefix/boost/lib/cmake/Boost-$boost_dotted/BoostConfig.cmake" <<'EOF'
# Boost's headers for the MinGW build: Asio, Beast, JSON and URL are used
# header-only, so Boost::headers is all there is.
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  get_filename_component(_vp_boost_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_vp_boost_root}/include")
  unset(_vp_boost_root)
endif()
set(Boost_FOUND TRUE)
set(Boost_headers_FOUND TRUE)
EOF
cat >"$stage$prefix/boost/lib/cmake/Boost-$boost_dotted/BoostConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$boost_dotted")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF

# Licence texts that go into the Windows distribution beside the programs.
mkdir -p "$stage$prefix/licenses"
cp "$openssl_src/LICENSE.txt" "$stage$prefix/licenses/OpenSSL-LICENSE.txt"
cp "$re2_src/LICENSE" "$stage$prefix/licenses/RE2-LICENSE.txt"

touch "$stage$prefix/.complete"
if [ ! -f "$prefix/.complete" ]; then # another run may have finished first
  rm -rf "$prefix"
  mv -T "$stage$prefix" "$prefix"
fi
say "libraries ready in $(($(date +%s) - started)) s"
echo "$prefix"
