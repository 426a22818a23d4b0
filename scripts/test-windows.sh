#!/usr/bin/env bash
# Runs the Windows test suites (built by scripts/build-windows.sh) under Wine.
#
#   SONDALINE_WINEPREFIX   Wine prefix to use (default: a fresh one under build-windows/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-windows
[ -f "$build/CTestTestfile.cmake" ] || { echo "run scripts/build-windows.sh first" >&2; exit 1; }

export WINEDEBUG=-all
export WINEPREFIX="${SONDALINE_WINEPREFIX:-$PWD/$build/wineprefix}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w  # the prefix is complete once its server has ended
fi
# One wine server for the whole run, stopped at the end: otherwise its helper
# processes keep the test runner's pipes open and tests seem to hang.
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit >/dev/null 2>&1

# The soak drives all its clients from one thread. Under Wine on a busy machine that
# thread, given 60 clients (as on Linux) or other suites beside it, falls behind the
# clients' 5 s acknowledgement limit: it runs on its own after the rest, with 30.
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 -E '^Soak\.' || status=1
SONDALINE_SOAK_CLIENTS="${SONDALINE_SOAK_CLIENTS:-30}" \
  ctest --test-dir "$build" --output-on-failure --timeout 300 -R '^Soak\.' || status=1
exit "$status"
