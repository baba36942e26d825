#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang-14 with libFuzzer, ASan and
# UBSan) if needed, replays each target's committed regression inputs, then
# fuzzes each target for SECONDS (default 20) from a copy of its seed
# corpus. Prints one line per target; exits 1 if any target fails.
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
FUZZ_DIR=$ROOT/tests/fuzz
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_PER_TARGET=${1:-20}
shift || true

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$FUZZ_DIR" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${launcher[@]}" >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null

if (($#)); then
  targets=("$@")
else
  targets=()
  for f in "$FUZZ_DIR"/*_fuzz.cc; do
    n=$(basename "$f" .cc)
    targets+=("${n%_fuzz}")
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for t in "${targets[@]}"; do
  bin=$BUILD/${t}_fuzz
  log=$work/$t.log
  common=(-close_fd_mask=3 -timeout=10 -rss_limit_mb=2048 -max_len=16384)
  # Inputs that once failed, run once each.
  regressions=("$FUZZ_DIR"/regressions/"$t"/*)
  if [ -e "${regressions[0]}" ] && ! "$bin" "${common[@]}" "${regressions[@]}" >"$log" 2>&1; then
    echo "fuzz $t: FAIL on a regression input"
    tail -n 40 "$log"
    failed=1
    continue
  fi
  corpus=$work/corpus-$t
  mkdir -p "$corpus" "$work/artifacts-$t"
  [ -d "$FUZZ_DIR/corpus/$t" ] && cp -r "$FUZZ_DIR/corpus/$t/." "$corpus/"
  dict=()
  [ -f "$FUZZ_DIR/$t.dict" ] && dict=(-dict="$FUZZ_DIR/$t.dict")
  if "$bin" "${common[@]}" "${dict[@]}" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
      -artifact_prefix="$work/artifacts-$t/" "$corpus" >"$log" 2>&1; then
    stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/\1 runs, /; s/[[:space:]]+(lim|exec\/s|rss|L|MS):.*//')
    echo "fuzz $t: ok, ${SECONDS_PER_TARGET}s, $stats"
  else
    echo "fuzz $t: FAIL"
    tail -n 60 "$log"
    for a in "$work/artifacts-$t"/*; do
      [ -e "$a" ] || continue
      mkdir -p "$ROOT/build-fuzz-crashes/$t"
      cp "$a" "$ROOT/build-fuzz-crashes/$t/"
      echo "fuzz $t: failing input kept as build-fuzz-crashes/$t/$(basename "$a")"
    done
    failed=1
  fi
done
exit $failed
