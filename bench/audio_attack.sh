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
. "$ROOT/bench/attack_lib.sh"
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

attack_torch_python audio_attack.sh

attack_build audio_samples

attack_workdir audio
mkdir -p "$WORK/train" "$WORK/test"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BUILD/bench/audio_samples" "$WORK/train" "$TRAIN" "$LANG_"
"$BUILD/bench/audio_samples" "$WORK/test" "$TEST" "$LANG_"
"$PYTHON" "$ROOT/bench/audio_attack.py" --train "$WORK/train" --test "$WORK/test" \
  --minutes "$MINUTES" --threads "$THREADS"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
