#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang-14 with libFuzzer, ASan and
# UBSan) if needed, replays each target's committed regression inputs, then
# fuzzes each target for SECONDS (default 20) from a copy of its seed
# corpus, as many targets at once as there are cores. Prints one line per
# target; exits 1 if any target fails, keeping the failing input under
# build-fuzz-crashes/<target>/.
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
#   tests/fuzz/run.sh --build-only
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
FUZZ_DIR=$ROOT/tests/fuzz
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
build_only=""
if [ "${1:-}" = --build-only ]; then
  build_only=yes
  shift
fi
SECONDS_PER_TARGET=${1:-20}
shift || true
JOBS=$(nproc 2>/dev/null || echo 2)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$FUZZ_DIR" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${launcher[@]}" >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS" >/dev/null
[ -z "$build_only" ] || exit 0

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
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; writes its line (and, on failure, the log's tail) to
# $work/<target>.result and exits 1 on failure.
run_target() {
  local t=$1 bin=$BUILD/${1}_fuzz log=$work/$1.log out=$work/$1.result
  local common=(-close_fd_mask=3 -timeout=10 -rss_limit_mb=2048 -max_len=16384)
  mkdir -p "$work/tmp-$t"
  export TMPDIR=$work/tmp-$t
  # Inputs that once failed, run once each.
  local regressions=("$FUZZ_DIR"/regressions/"$t"/*)
  if [ -e "${regressions[0]}" ] && ! "$bin" "${common[@]}" "${regressions[@]}" >"$log" 2>&1; then
    { echo "fuzz $t: FAIL on a regression input"; tail -n 40 "$log"; } >"$out"
    return 1
  fi
  local corpus=$work/corpus-$t dict=()
  mkdir -p "$corpus" "$work/artifacts-$t"
  [ -d "$FUZZ_DIR/corpus/$t" ] && cp -r "$FUZZ_DIR/corpus/$t/." "$corpus/"
  [ -f "$FUZZ_DIR/$t.dict" ] && dict=(-dict="$FUZZ_DIR/$t.dict")
  if "$bin" "${common[@]}" "${dict[@]}" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
      -artifact_prefix="$work/artifacts-$t/" "$corpus" >"$log" 2>&1; then
    local stats
    stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 |
            sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/\1 runs, /; s/[[:space:]]+(lim|exec\/s|rss|L|MS):.*//' || true)
    echo "fuzz $t: ok, ${SECONDS_PER_TARGET}s, $stats" >"$out"
    return 0
  fi
  {
    echo "fuzz $t: FAIL"
    tail -n 60 "$log"
    local a
    for a in "$work/artifacts-$t"/*; do
      [ -e "$a" ] || continue
      mkdir -p "$ROOT/build-fuzz-crashes/$t"
      cp "$a" "$ROOT/build-fuzz-crashes/$t/"
      echo "fuzz $t: failing input kept as build-fuzz-crashes/$t/$(basename "$a")"
    done
  } >"$out"
  return 1
}

pids=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  run_target "$t" &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || failed=1
  grep -q ": FAIL" "$work/${targets[$i]}.result" 2>/dev/null && failed=1
  cat "$work/${targets[$i]}.result" 2>/dev/null || { echo "fuzz ${targets[$i]}: FAIL (no result)"; failed=1; }
done
exit $failed
