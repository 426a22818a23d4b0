#!/usr/bin/env bash
# Builds every libFuzzer target with clang in build-fuzz and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per target, default 20]
# Each run starts from a fresh corpus plus tests/fuzz/seeds/<target> when present.
# Inputs that crash are kept in build-fuzz/fuzz-artifacts. Exits 1 if any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

scripts/install-deps.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DSONDALINE_FUZZ=ON -DSONDALINE_WERROR=ON >/dev/null
# The targets are whatever tests/fuzz/CMakeLists.txt declares.
mapfile -t targets < <(sed -n 's/^sondaline_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' \
  tests/fuzz/CMakeLists.txt)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
cmake --build build-fuzz -j 2 --target "${targets[@]}"

artifacts="$PWD/build-fuzz/fuzz-artifacts"
mkdir -p "$artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for target in "${targets[@]}"; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "tests/fuzz/seeds/$target" ] && dirs+=("tests/fuzz/seeds/$target")
  log="$work/$target.log"
  echo "== $target: ${seconds}s"
  if "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    "${dirs[@]}" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" || true
  else
    failed+=("$target")
    tail -n 60 "$log"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
