#!/usr/bin/env bash
# Installs what is missing, builds, and starts sondalined with its data in ./data.
# Extra arguments go to sondalined (for example --port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONDALINE_TESTS=OFF >/dev/null
cmake --build build --target sondalined
exec build/app/sondalined --data-dir ./data "$@"
