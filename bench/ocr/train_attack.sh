#!/usr/bin/env bash
# The trained attack on the pictures: a bot that draws labelled captchas with
# the service's own renderer, trains a small CNN on them and reads held-out
# captchas drawn afterwards by another run (bench/ocr/cnn_attack.py).
#
#   bench/ocr/train_attack.sh [--count 60000] [--test 1000] [--pictures 3]
#                             [--minutes 15] [--threads 1] [--jobs 1]
#                             [--styles "classic hardened"] [--fonts DIR]
#                             [--dx 150] [--dy 50] [--work DIR] [--resume DIR]
#
# --count training captchas per style (one picture each), --test held-out
# captchas with --pictures pictures each (3: the default
# limit_draws_per_captcha); "single" scores the first picture, "vote" a
# per-character majority over all of them. --minutes bounds each style's
# training by the wall clock, --threads is torch's threads per style, --jobs
# how many styles train side by side. On a loaded machine one thread per
# process does far better than two: torch's OpenMP threads wait on each other
# when the cores are taken. --work keeps the pictures and each style's
# trained model (DIR/<style>.model); --resume DIR starts from the models an
# earlier run kept there, to train longer in steps. Needs Debian's
# python3-torch and python3-numpy (scripts/setup.sh bench installs them; the
# tests do not need them). Builds ocr_samples into build/ (BUILD=dir to
# change). CPU-heavy: run it under nice on a shared machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/attack_lib.sh"
BUILD=${BUILD:-$ROOT/build}
COUNT=60000 TEST=1000 PICTURES=3 MINUTES=15 THREADS=1 JOBS=1
STYLES="classic hardened" FONTS="" DX=150 DY=50 WORK="" KEEP=0 RESUME=
while (($#)); do
  case "$1" in
    --count) COUNT=$2; shift 2 ;;
    --test) TEST=$2; shift 2 ;;
    --pictures) PICTURES=$2; shift 2 ;;
    --minutes) MINUTES=$2; shift 2 ;;
    --threads) THREADS=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --styles) STYLES=$2; shift 2 ;;
    --fonts) FONTS=$2; shift 2 ;;
    --dx) DX=$2; shift 2 ;;
    --dy) DY=$2; shift 2 ;;
    --work) WORK=$2; KEEP=1; shift 2 ;;
    --resume) RESUME=$2; shift 2 ;;
    *) echo "train_attack.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

attack_torch_python train_attack.sh

attack_build ocr_samples

attack_workdir cnn

attack_fonts
echo "fonts: $(cd "$FONTS" && echo *.ttf); ${DX}x$DY; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# The training set first, the held-out set after it by another run: the
# renderer seeds itself from the operating system, so the two share nothing
# but the renderer, as a bot's training set and the service's captchas do.
one_style() {
  local style=$1 load=()
  [ -z "$RESUME" ] || load=(--load "$RESUME/$style.model")
  "$BUILD/ocr_samples" --fonts "$FONTS" --out "$WORK/train" --style "$style" --count "$COUNT" \
    --pictures 1 --dx "$DX" --dy "$DY" --format gray
  "$BUILD/ocr_samples" --fonts "$FONTS" --out "$WORK/test" --style "$style" --count "$TEST" \
    --pictures "$PICTURES" --dx "$DX" --dy "$DY" --format gray
  "$PYTHON" "$ROOT/bench/ocr/cnn_attack.py" --style "$style" --train "$WORK/train/$style" \
    --test "$WORK/test/$style" --minutes "$MINUTES" --threads "$THREADS" --dx "$DX" --dy "$DY" \
    --save "$WORK/$style.model" "${load[@]}"
}

running=0 failed=0
pids=()
for style in $STYLES; do
  one_style "$style" >"$WORK/$style.log" 2>&1 &
  pids+=($!)
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
wait "${pids[@]}" 2>/dev/null || true
for style in $STYLES; do
  cat "$WORK/$style.log"
  grep -q "^$style: single " "$WORK/$style.log" || failed=1
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
((failed == 0)) || { echo "train_attack.sh: a style failed (see above)" >&2; exit 1; }
