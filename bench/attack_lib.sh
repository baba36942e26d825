# What the attack scripts share (sourced by bench/ocr/attack.sh,
# bench/ocr/train_attack.sh and bench/audio_attack.sh, not run). The caller
# sets ROOT (the repository), BUILD, WORK ("" for a fresh one) and KEEP (1
# keeps WORK) before calling:
#
#   attack_build TARGET...   configures BUILD when it has no cache yet and
#                            builds the targets (JOBS processes, default 2)
#   attack_workdir NAME      WORK, made fresh as /tmp/glyphgate-NAME.* when
#                            empty; removed at exit unless KEEP is 1
#   attack_fonts             FONTS, when empty: deploy/fonts (filled by
#                            scripts/setup.sh), else Debian's DejaVu bold
#                            faces copied into WORK/fonts
#   attack_torch_python SCRIPT
#                            PYTHON: a python3 that imports torch and numpy;
#                            Debian's torch is built for Debian's python3,
#                            which need not be the first python3 on PATH;
#                            exits naming SCRIPT and the install when none

attack_build() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" -j"${JOBS:-2}" --target "$@" >/dev/null
}

attack_workdir() {
  if [ -z "$WORK" ]; then
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/glyphgate-$1.XXXXXX")
  fi
  mkdir -p "$WORK"
  trap attack_cleanup EXIT
}

attack_cleanup() { ((KEEP)) || rm -rf "$WORK"; }

attack_fonts() {
  [ -z "$FONTS" ] || return 0
  if compgen -G "$ROOT/deploy/fonts/*.ttf" >/dev/null; then
    FONTS=$ROOT/deploy/fonts
    return 0
  fi
  FONTS=$WORK/fonts
  mkdir -p "$FONTS"
  local f
  for f in /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf \
           /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf \
           /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf; do
    [ -f "$f" ] && cp "$f" "$FONTS/"
  done
  return 0
}

attack_torch_python() {
  local p
  PYTHON=""
  for p in /usr/bin/python3 python3; do
    if "$p" -c 'import torch, numpy' 2>/dev/null; then PYTHON=$p; return 0; fi
  done
  echo "$1: python3-torch is missing: run scripts/setup.sh bench" \
    "(or apt-get install python3-torch python3-numpy)" >&2
  exit 2
}
