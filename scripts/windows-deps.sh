#!/usr/bin/env bash
# Cross-builds the Windows dependencies (static libsodium, SQLite and GoogleTest for
# x86_64-w64-mingw32) from Debian's own source packages into a cache folder outside
# the repository. Each library is rebuilt only when its Debian version or this recipe
# changes. Prints the install prefixes, separated by ";", on its last line.
#
#   SONDALINE_WIN_CACHE   cache folder (default /var/cache/sondaline-win)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cache="${SONDALINE_WIN_CACHE:-/var/cache/sondaline-win}"
recipe=1  # bump when a build step below changes
jobs="$(nproc)"
triplet=x86_64-w64-mingw32
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

log() { echo "windows-deps: $*" >&2; }

install_packages() {
  local packages=(g++-mingw-w64-x86-64-posix cmake ninja-build make pkg-config autoconf
    automake libtool tcl dpkg-dev googletest wine wine64 zip ca-certificates)
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >&2
}

# apt-get source needs deb-src entries; add them beside the machine's own lists.
enable_sources() {
  if apt-cache showsrc libsodium 2>/dev/null | grep -q '^Version:'; then return 0; fi
  log "enabling deb-src entries"
  local codename
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  $sudo tee /etc/apt/sources.list.d/sondaline-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${codename} ${codename}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $sudo apt-get update -qq
}

# The version apt-get source would fetch: the highest one listed.
source_version() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -n 1
}

# Unpacks a source package into $2 and prints the tree's path.
fetch_source() {
  local package="$1" work="$2"
  (cd "$work" && apt-get source -qq --download-only "$package" >&2 &&
    dpkg-source --no-check -x ./*.dsc src >&2)
  echo "$work/src"
}

build_sodium() {
  local prefix="$1" work="$2" src
  src="$(fetch_source libsodium "$work")"
  # Its autogen script downloads files; autoreconf uses only what is installed.
  (cd "$src" && autoreconf -if >&2 &&
    ./configure --host=$triplet --prefix="$prefix" --disable-shared --enable-static \
      --disable-dependency-tracking CC=$triplet-gcc-posix CFLAGS="-O2" >&2 &&
    make -j"$jobs" >&2 && make install >&2)
}

build_sqlite() {
  local prefix="$1" work="$2" src
  src="$(fetch_source sqlite3 "$work")"
  # The package is the full tree: make the single-file source natively (needs tclsh),
  # then compile that one file for Windows.
  mkdir -p "$work/native"
  (cd "$work/native" && "$src/configure" >&2 && make sqlite3.c >&2)
  mkdir -p "$prefix/include" "$prefix/lib"
  $triplet-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0 -c "$work/native/sqlite3.c" \
    -o "$work/sqlite3.o"
  $triplet-gcc-ar-posix rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$work/native/sqlite3.h" "$work/native/sqlite3ext.h" "$prefix/include/"
}

build_gtest() {
  local prefix="$1" work="$2"
  cmake -S /usr/src/googletest -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON >&2
  cmake --build "$work/build" -j"$jobs" >&2
  cmake --install "$work/build" >&2
}

# Builds one library into $cache/<name>-<version>-r<recipe> unless it is there.
ensure() {
  local name="$1" version="$2" builder="$3"
  local prefix="$cache/$name-$version-r$recipe"
  if [ ! -f "$prefix/.complete" ]; then
    log "building $name $version"
    rm -rf "$prefix"
    local work
    work="$(mktemp -d)"
    "$builder" "$prefix" "$work"
    rm -rf "$work"
    touch "$prefix/.complete"
  fi
  prefixes+=("$prefix")
}

install_packages
enable_sources
$sudo mkdir -p "$cache"
[ -w "$cache" ] || $sudo chown "$(id -u):$(id -g)" "$cache"

prefixes=()
ensure libsodium "$(source_version libsodium)" build_sodium
ensure sqlite3 "$(source_version sqlite3)" build_sqlite
ensure googletest "$(dpkg-query -W -f='${Version}' googletest)" build_gtest
(IFS=";"; echo "${prefixes[*]}")
