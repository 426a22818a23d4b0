#!/usr/bin/env bash
# Builds the Debian package in build-release: a Release (-O3) build with Debian's
# hardening flags and warnings as errors, then cpack. Prints the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONDALINE_WERROR=ON \
  -DSONDALINE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build-release >&2
rm -f build-release/sondaline_*.deb
(cd build-release && cpack -G DEB >&2)
ls build-release/sondaline_*.deb
