#!/usr/bin/env bash
# The OCR attack bench: draws captchas with known answers, attacks them as a
# bot would (thresholds, colour distance, colour clusters, openings,
# upscaling, tesseract and ocrad restricted to the answer alphabet, a vote
# over the preparations and over pictures), and prints the share solved.
#
#   bench/ocr/attack.sh [--count 600] [--pictures 5] [--styles "classic hardened"]
#                       [--fonts DIR] [--dx 150] [--dy 50] [--jobs N] [--work DIR]
#
# --fonts: the *.ttf directory to draw with (default: deploy/fonts, filled by
# scripts/setup.sh, else the Debian fonts it copies there). Each captcha gets
# --pictures pictures, as reloading /get gives; "single" scores the first
# picture alone, "vote" a per-character majority over all of them. A picture
# or captcha counts as solved only when all four characters are right.
# Builds what it needs into build/ (BUILD=dir to change); needs tesseract-ocr,
# tesseract-ocr-eng and ocrad (installed by scripts/setup.sh). CPU-heavy: run
# it under nice on a shared machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/attack_lib.sh"
BUILD=${BUILD:-$ROOT/build}
COUNT=600 PICTURES=5 STYLES="classic hardened" FONTS="" DX=150 DY=50 WORK="" KEEP=0
JOBS=$(nproc 2>/dev/null || echo 2)
while (($#)); do
  case "$1" in
    --count) COUNT=$2; shift 2 ;;
    --pictures) PICTURES=$2; shift 2 ;;
    --styles) STYLES=$2; shift 2 ;;
    --fonts) FONTS=$2; shift 2 ;;
    --dx) DX=$2; shift 2 ;;
    --dy) DY=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --work) WORK=$2; KEEP=1; shift 2 ;;
    *) echo "attack.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
for tool in tesseract ocrad; do
  command -v "$tool" >/dev/null || { echo "attack.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

attack_build ocr_samples ocr_prep

attack_workdir ocr

attack_fonts

# The answer alphabet: the service's characters, lower-cased.
ALPHABET=acdefghjklmnpqrstuvwxyz012346789
export OMP_THREAD_LIMIT=1  # one thread per tesseract; the jobs run side by side

# tesseract over a list of images in $JOBS processes; prints one line
# "<image base name> <text>" per image, in any order.
ocr_list() {  # list-file psm
  local list=$1 psm=$2 dir
  dir=$(mktemp -d "$WORK/ocr.XXXXXX")
  split -n "l/$JOBS" -d "$list" "$dir/part."
  for part in "$dir"/part.*; do
    [ -s "$part" ] || continue
    tesseract "$part" "$part.out" --psm "$psm" -c tessedit_char_whitelist=$ALPHABET \
      >/dev/null 2>&1 &
  done
  wait
  for part in "$dir"/part.*[0-9]; do
    [ -s "$part" ] || continue
    # One page per image, each ended by a form feed.
    awk -v list="$part" '
      BEGIN { while ((getline line < list) > 0) name[++n] = line; RS = "\f" }
      NR in name { gsub(/[ \t\r\n]/, ""); f = name[NR]; sub(/.*\//, "", f); sub(/\.pgm$/, "", f); print f, $0 }' \
      "$part.out.txt"
  done
  rm -rf "$dir"
}

for style in $STYLES; do
  samples=$WORK/samples
  rm -rf "$samples/$style" "$WORK/prep/$style"
  "$BUILD/ocr_samples" --fonts "$FONTS" --out "$samples" --style "$style" --count "$COUNT" \
    --pictures "$PICTURES" --dx "$DX" --dy "$DY"
  prep=$WORK/prep/$style
  mkdir -p "$prep"
  find "$samples/$style" -name '*.jpg' | sort > "$WORK/$style.jpgs"
  split -n "l/$JOBS" -d "$WORK/$style.jpgs" "$WORK/$style.jpgs."
  for part in "$WORK/$style.jpgs".*; do "$BUILD/ocr_prep" "$prep" < "$part" & done
  wait
  find "$prep" -name '*.pgm' | grep -E '\.(lum|dist|open|open5)\.pgm$' | sort > "$WORK/$style.lines" || true
  find "$prep" -name '*.pgm' | grep -E '\.[ck][1-4]\.pgm$' | sort > "$WORK/$style.chars" || true
  results=$WORK/$style.results
  {
    ocr_list "$WORK/$style.lines" 7
    ocr_list "$WORK/$style.chars" 10
    # ocrad on the opened picture: it knows no whitelist, so its text is
    # lower-cased and cut to the alphabet (reading O as 0, I as 1, S as 5 is
    # no help: 5 is not in the alphabet and O, I are not either).
    grep '\.open\.pgm$' "$WORK/$style.lines" | xargs -r -P "$JOBS" -n 100 sh -c '
      for f; do
        t=$(ocrad -F utf8 "$f" 2>/dev/null | tr "A-Z" "a-z" | tr -cd "$0")
        n=${f##*/}
        echo "${n%.open.pgm}.ocrad $t"
      done' "$ALPHABET"
  } > "$results"

  # Scoring. Candidates per picture: each preparation's reading, the two
  # four-slice readings (equal slices, colour clusters) joined, and ocrad's.
  # A picture's guess is a per-character vote over its candidates of four
  # characters, ties going to the candidate listed first in PRIORITY; the
  # captcha's vote pools the candidates of all its pictures the same way.
  awk -v answers="$samples/$style/answers.txt" -v pictures="$PICTURES" -v style="$style" '
    BEGIN {
      while ((getline line < answers) > 0) { split(line, f, " "); answer[f[1]] = f[2]; captchas++ }
      split("k c open dist lum open5 ocrad", order, " ")
      for (i in order) rank[order[i]] = i
    }
    {
      key = $1; text = (NF > 1 ? $2 : "")
      n = split(key, parts, ".")
      pic = parts[1]; variant = parts[2]
      if (variant ~ /^[ck][1-4]$/) {
        slot[pic, substr(variant, 1, 1), substr(variant, 2, 1)] = substr(text, 1, 1)
        next
      }
      cand[pic, variant] = text
    }
    function vote(list, nlist,    pos, i, c, best, bestc, seen, k, s, out) {
      out = ""
      for (pos = 1; pos <= 4; pos++) {
        delete seen; best = 0; bestc = ""
        for (i = 1; i <= nlist; i++) {
          c = substr(list[i], pos, 1)
          seen[c]++
          if (seen[c] > best) { best = seen[c]; bestc = c }
        }
        out = out bestc
      }
      return out
    }
    function candidates(pic, list, nlist,    v, i, s, k) {
      for (i = 1; i <= 7; i++) {
        v = order[i]
        if (v == "k" || v == "c") {
          s = ""
          for (k = 1; k <= 4; k++) s = s slot[pic, v, k]
        } else {
          s = cand[pic, v]
        }
        if (length(s) == 4) list[++nlist] = s
        if (length(s) == 4 && s == answer[substr(pic, 1, index(pic, "_") - 1)] && substr(pic, index(pic, "_") + 1) == "1") hits[v]++
      }
      return nlist
    }
    END {
      for (n = 1; n <= captchas; n++) {
        delete pool; npool = 0
        for (k = 1; k <= pictures; k++) {
          delete one; none = candidates(n "_" k, one, 0)
          if (k == 1 && none > 0 && vote(one, none) == answer[n]) single++
          for (i = 1; i <= none; i++) pool[++npool] = one[i]
        }
        if (npool > 0 && vote(pool, npool) == answer[n]) voted++
      }
      printf "%s: single %d of %d (%.1f%%), %d-picture vote %d of %d (%.1f%%)\n", style, single, captchas, \
        100 * single / captchas, pictures, voted, captchas, 100 * voted / captchas
      printf "  %s by preparation alone (first picture):", style
      for (i = 1; i <= 7; i++) printf " %s %d", order[i], hits[order[i]]
      printf "\n"
    }' "$results"
done
