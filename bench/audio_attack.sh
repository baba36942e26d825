#!/usr/bin/env bash
# A trained attack on the audio replies (English voice): each reply cut into
# four by energy, each cut described by log-mel energies and classified by
# k-nearest neighbours (k = 1, 5) and by a small CNN (bench/audio_attack.py).
#
#   bench/audio_attack.sh [--train 3000] [--test 200] [--minutes 2] [--threads 1]
#                         [--lang en] [--work DIR]
#
# Training and held-out replies come from two runs of audio_samples (every
# reply takes a fresh seed). Prints, per classifier, the held-out replies
# read whole and the characters read right. Needs Debian's python3-torch and
# python3-numpy (scripts/setup.sh bench installs them). Builds audio_samples
# into build/ (BUILD=dir to change).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
TRAIN=3000 TEST=200 MINUTES=2 THREADS=1 LANG_=en WORK="" KEEP=0
while (($#)); do
  case "$1" in
    --train) TRAIN=$2; shift 2 ;;
    --test) TEST=$2; shift 2 ;;
    --minutes) MINUTES=$2; shift 2 ;;
    --threads) THREADS=$2; shift 2 ;;
    --lang) LANG_=$2; shift 2 ;;
    --work) WORK=$2; KEEP=1; shift 2 ;;
    *) echo "audio_attack.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

PYTHON=""
for p in /usr/bin/python3 python3; do
  if "$p" -c 'import torch, numpy' 2>/dev/null; then PYTHON=$p; break; fi
done
if [ -z "$PYTHON" ]; then
  echo "audio_attack.sh: python3-torch is missing: run scripts/setup.sh bench" \
    "(or apt-get install python3-torch python3-numpy)" >&2
  exit 2
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j2 --target audio_samples >/dev/null

if [ -z "$WORK" ]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/glyphgate-audio.XXXXXX")
fi
mkdir -p "$WORK/train" "$WORK/test"
cleanup() { ((KEEP)) || rm -rf "$WORK"; }
trap cleanup EXIT

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BUILD/bench/audio_samples" "$WORK/train" "$TRAIN" "$LANG_"
"$BUILD/bench/audio_samples" "$WORK/test" "$TEST" "$LANG_"
"$PYTHON" "$ROOT/bench/audio_attack.py" --train "$WORK/train" --test "$WORK/test" \
  --minutes "$MINUTES" --threads "$THREADS"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
