#!/usr/bin/env bash
# How often Debian's pocketsphinx reads the whole answer from audio captcha
# replies (English voice). Needs the packages pocketsphinx and
# pocketsphinx-en-us, and build/bench/audio_samples.
#   bench/audio_asr.sh [COUNT]     (default 200)
# Two recognisers are tried on the same replies:
#   grammar  an attacker's set-up: nothing but letter names and digits (the
#            whole vocabulary of the answers), any number of them, since the
#            recogniser splits a reply at its pauses and reads each part
#            on its own
#   lm       pocketsphinx's general English language model
# Prints, for each, the replies read whole and the characters read right.
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT=${1:-200}
MODEL=/usr/share/pocketsphinx/model/en-us
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build/bench/audio_samples "$WORK" "$COUNT" en

# Letter names are the dictionary's one-letter words; digits are spelled.
digits=(zero one two three four five six seven eight nine)
{
  echo "#JSGF V1.0;"
  echo "grammar captcha;"
  printf 'public <answer> = <sym>+;\n<sym> = '
  printf '%s | ' {a..z} "${digits[@]:0:9}"
  echo "${digits[9]};"
} >"$WORK/captcha.gram"

# A recognised line back to symbols: letters as they are, digit words as digits.
to_symbols() {
  local out="" w i
  for w in $1; do
    w=${w%%(*}
    if [[ $w =~ ^[a-z]$ ]]; then out+=$w; continue; fi
    for i in "${!digits[@]}"; do [[ $w == "${digits[$i]}" ]] && out+=$i; done
  done
  echo "$out"
}

run() {
  local mode=$1 whole=0 chars=0 i=0 answer heard args
  if [[ $mode == grammar ]]; then
    args=(-jsgf "$WORK/captcha.gram")
  else
    args=(-lm "$MODEL/en-us.lm.bin")
  fi
  while read -r answer; do
    heard=$(pocketsphinx_continuous -hmm "$MODEL/en-us" -dict "$MODEL/cmudict-en-us.dict" \
      "${args[@]}" -infile "$(printf '%s/%03d.wav' "$WORK" "$i")" -logfn /dev/null 2>/dev/null |
      tr '\n' ' ')
    heard=$(to_symbols "$heard")
    [[ $heard == "$answer" ]] && whole=$((whole + 1))
    local k
    for k in 0 1 2 3; do [[ ${heard:$k:1} == "${answer:$k:1}" ]] && chars=$((chars + 1)); done
    i=$((i + 1))
  done <"$WORK/answers.txt"
  echo "$mode: whole answer $whole/$i, characters in place $chars/$((4 * i))"
}

run grammar
run lm
