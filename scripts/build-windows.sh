#!/usr/bin/env bash
# Cross-builds sondalined for Windows x86-64 on Debian: installs the tools, builds the
# dependencies once (cached, see scripts/windows-deps.sh), builds RelWithDebInfo into
# build-windows/ and packs dist/sondaline-<version>-windows-x86_64.zip.
#
#   SONDALINE_WIN_CACHE   dependency cache (default /var/cache/sondaline-win)
set -euo pipefail
cd "$(dirname "$0")/.."
deps="$(scripts/windows-deps.sh | tail -n 1)"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-windows -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DSONDALINE_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build-windows -j "$(nproc)"

version="$(sed -n 's/^project(sondaline VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
name="sondaline-$version-windows-x86_64"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name" dist
# The debug information stays in build-windows/; the zip gets a lean copy.
x86_64-w64-mingw32-strip -o "$stage/$name/sondalined.exe" build-windows/app/sondalined.exe
cat > "$stage/$name/README.txt" <<TEXT
Sondaline server $version for Windows x86-64

Run sondalined.exe from a console. By default it keeps its database
(sondaline.db) and log (sondalined.log) next to the program and listens on
UDP port 9987; allow that port through the firewall. Type 'help' at the
prompt for the operator commands, 'stop' (or Ctrl+C) to shut down.

  sondalined.exe --help                  all options
  sondalined.exe --data-dir C:\\Sondaline\\  keep the data elsewhere

The data directory and its files are created readable by the current user
only. The program needs no other files: the C++ runtime, libsodium and
SQLite are built in.
TEXT
rm -f "dist/$name.zip"
(cd "$stage" && zip -qr "$OLDPWD/dist/$name.zip" "$name")
echo "built build-windows/app/sondalined.exe and dist/$name.zip"
