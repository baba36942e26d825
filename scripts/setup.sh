#!/usr/bin/env bash
# glyphgate's one setup script.
#   scripts/setup.sh run    install what is missing, build, prepare deploy/,
#                           start a local redis-server when none answers, and
#                           run build/glyphgate from deploy/ (127.0.0.1:8080)
#   scripts/setup.sh test   install what is missing, build (no benchmarks),
#                           run every test (plain build, then an ASan/UBSan
#                           build, compiled while the plain tests run, then
#                           the fuzz targets), and build the Debian package
#                           (while the sanitizer tests run) and lintian it;
#                           the output ends with each stage's summary
#   scripts/setup.sh build  install what is missing, build, prepare deploy/
#   scripts/setup.sh package  install what is missing, build the Debian
#                           package from the tracked files in build-deb/
#                           (build-deb/glyphgate_<version>_amd64.deb) and
#                           check it with lintian
#   scripts/setup.sh bench  as build, plus what only the bench tools need
#                           (the trained attacks' python3-torch); the tests
#                           never install these
#
# Every step that fails says so on standard error before the script exits
# non-zero: a step with a message of its own prints it, and the ERR trap
# names any other failing command and its line.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

on_error() {
  local status=$1 line=$2 command=$3
  # Subshells inherit the trap; the top level reports once for them.
  [ "$BASHPID" = "$$" ] || return 0
  echo "setup: failed with status $status at scripts/setup.sh line $line: $command" >&2
}
trap 'on_error $? $LINENO "$BASH_COMMAND"' ERR

die() {
  echo "setup: $*" >&2
  exit 1
}

BUILD_PKGS=(cmake make g++ pkg-config
  libcurl4-openssl-dev libhiredis-dev libfreetype-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev nlohmann-json3-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost1.74-dev
  libespeak-ng-dev espeak-ng-data libargon2-dev
  redis-server redis-tools fonts-dejavu-core fonts-liberation2 curl)
TEST_PKGS=(nginx-light chromium wrk redis-sentinel prometheus fonts-wqy-zenhei python3
  clang libclang-rt-14-dev libfuzzer-14-dev
  tesseract-ocr tesseract-ocr-eng ocrad netpbm imagemagick
  ca-certificates)
# The Debian package's build and its check (debian/control's Build-Depends
# are the build's packages above; dpkg-buildpackage also requires
# build-essential, which a bare machine lacks).
PACKAGE_PKGS=(build-essential debhelper dpkg-dev lintian)
# Only the bench's trained attacks (bench/ocr/train_attack.sh,
# bench/audio_attack.sh) use these; they are large, and no test needs them.
BENCH_PKGS=(python3 python3-numpy python3-torch)
# Debian's Node.js for the browser test, when the machine has no npm of its own.
NODE_PKGS=(nodejs npm)

# The fonts copied into deploy/fonts/, each with the Debian package that
# installs it (both packages are in BUILD_PKGS).
DEPLOY_FONTS=(
  fonts-dejavu-core:DejaVuSans-Bold.ttf
  fonts-dejavu-core:DejaVuSerif-Bold.ttf
  fonts-dejavu-core:DejaVuSansMono-Bold.ttf
  fonts-liberation2:LiberationSans-Bold.ttf
  fonts-liberation2:LiberationSerif-Bold.ttf
  fonts-liberation2:LiberationMono-Bold.ttf
)

# Installs the Debian packages that are not installed yet; `apt-get update`
# runs only when something is missing.
install_missing() {
  local missing=() p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "setup: installing ${missing[*]}"
  apt-get update -qq || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    die "apt-get install failed for: ${missing[*]}"
}

# build [CMAKE_OPTION...]: configures and builds build/. The benchmarks are
# built unless an option says otherwise (the test command needs only the
# OCR attack bench, which the tests build anyway).
build() {
  cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHGATE_BENCH=ON "$@" >/dev/null ||
    die "configuring build/ failed"
  cmake --build "$ROOT/build" -j"$JOBS" || die "building build/ failed"
}

# The path of the file NAME among those Debian's package PKG installed.
# Asking the package, not a fixed directory, follows a package that moves its
# files (fonts-liberation2 does not use fonts-liberation's directory).
package_file() {
  local pkg=$1 name=$2 files f
  files=$(dpkg-query -L "$pkg" 2>/dev/null) || return 1
  while IFS= read -r f; do
    if [ "${f##*/}" = "$name" ] && [ -f "$f" ]; then
      echo "$f"
      return 0
    fi
  done <<<"$files"
  return 1
}

# hash-wasm (npm) gives the page Argon2id in WebAssembly for the proof of
# work: scripts/page-deps.sh installs it as the lock file pins it, and its one
# file the page loads is copied into deploy/tpl/ (ignored by git, never
# committed).
install_page_deps() {
  local script
  command -v npm >/dev/null 2>&1 || install_missing "${NODE_PKGS[@]}"
  script=$("$ROOT/scripts/page-deps.sh") || die "installing the page's hash-wasm failed"
  cp -f "$script" "$ROOT/deploy/tpl/argon2.umd.min.js" ||
    die "cannot copy hash-wasm's argon2.umd.min.js into deploy/tpl/"
}

# deploy/ is the ready working directory: glyphgate.conf and tpl/ are
# tracked; fonts/ is filled here from the Debian font packages, and tpl/
# gets the page's Argon2id script from npm.
prepare_deploy() {
  install_page_deps
  mkdir -p "$ROOT/deploy/fonts"
  local entry pkg name path missing=0
  for entry in "${DEPLOY_FONTS[@]}"; do
    pkg=${entry%%:*}
    name=${entry#*:}
    if path=$(package_file "$pkg" "$name"); then
      cp -f "$path" "$ROOT/deploy/fonts/$name"
    elif dpkg-query -L "$pkg" >/dev/null 2>&1; then
      echo "setup: font $name not found among the files of package $pkg" >&2
      missing=1
    else
      echo "setup: font $name not found: package $pkg is not installed (apt-get install $pkg)" >&2
      missing=1
    fi
  done
  ((missing == 0)) || die "deploy/fonts/ is incomplete"
}

# The value of a key in deploy/glyphgate.conf (last entry wins), or $2.
conf_value() {
  local v
  v=$({ grep -E "^[[:space:]]*$1[[:space:]]*=" "$ROOT/deploy/glyphgate.conf" 2>/dev/null || true; } |
      tail -n 1 | sed -E 's/^[^=]*=[[:space:]]*//; s/[[:space:]]*$//; s/^"//; s/"$//')
  echo "${v:-$2}"
}

start_redis_if_needed() {
  local hostport host port i
  hostport=$(conf_value redis_host 127.0.0.1:6379)
  host=${hostport%:*}
  port=${hostport##*:}
  if redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1; then
    return 0
  fi
  echo "setup: starting redis-server on $host:$port (pid in deploy/run/redis.pid)"
  mkdir -p "$ROOT/deploy/run"
  redis-server --bind "$host" --port "$port" --save "" --appendonly no \
    --daemonize yes --pidfile "$ROOT/deploy/run/redis.pid" \
    --dir "$ROOT/deploy/run" --logfile "$ROOT/deploy/run/redis.log" ||
    die "redis-server did not start on $host:$port (see deploy/run/redis.log)"
  for i in $(seq 1 50); do
    redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "redis-server did not answer on $host:$port within 5 s (see deploy/run/redis.log)"
}

# playwright-core (npm) drives Debian's chromium in the browser test; the
# machine's Node.js is used, Debian's when there is none. A node_modules/
# holding another version than the lock file names is installed again.
install_browser_driver() {
  local dir=$ROOT/tests/e2e/browser want have
  command -v npm >/dev/null 2>&1 || install_missing "${NODE_PKGS[@]}"
  want=$(cd "$dir" && node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version') ||
    die "cannot read playwright-core's version from tests/e2e/browser/package-lock.json"
  have=$(cd "$dir" && node -p 'require("./node_modules/playwright-core/package.json").version' 2>/dev/null) ||
    have=none
  [ "$have" = "$want" ] && return 0
  echo "setup: installing playwright-core $want in tests/e2e/browser (npm ci)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
    die "npm ci in tests/e2e/browser failed"
}

# With the sample configuration the WAF's release API is expected on
# 127.0.0.1:8081. When that is the configured address and nothing listens
# there, the stand-in WAF (a test program of ours that accepts the configured
# user and token and prints each released address) is started in its place,
# so the whole visitor flow works on a development machine.
start_standin_waf_if_needed() {
  local api user token pid i
  api=$(conf_value waf_undirect_api http://127.0.0.1:8081/api/unredirect_ip)
  [ "$api" = "http://127.0.0.1:8081/api/unredirect_ip" ] || return 0
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:8081/" && return 0
  user=$(conf_value waf_undirect_api_user "")
  token=$(conf_value waf_undirect_api_token "")
  echo "setup: starting the stand-in WAF on 127.0.0.1:8081 (log: deploy/run/standin-waf.log, pid in deploy/run/standin-waf.pid)"
  mkdir -p "$ROOT/deploy/run"
  nohup "$ROOT/build/glyphgate-standin-waf" --listen 127.0.0.1:8081 --user "$user" --token "$token" \
    >"$ROOT/deploy/run/standin-waf.log" 2>&1 &
  pid=$!
  echo "$pid" >"$ROOT/deploy/run/standin-waf.pid"
  for i in $(seq 1 50); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:8081/" && return 0
    kill -0 "$pid" 2>/dev/null || die "the stand-in WAF exited (see deploy/run/standin-waf.log)"
    sleep 0.1
  done
  die "the stand-in WAF did not answer on 127.0.0.1:8081 within 5 s (see deploy/run/standin-waf.log)"
}

# Builds the Debian package in build-deb/ from a copy of the source tree as
# git sees it (tracked and new files; nothing git ignores, such as build/ or
# node_modules/, gets in); outside a git checkout, the tree less the paths
# .gitignore names, listed again below (keep the two in step). Its output
# goes to build-deb/package.log.
# PACKAGE_BUILD_OPTIONS adds to DEB_BUILD_OPTIONS.
build_package() {
  local dir=$ROOT/build-deb log=$ROOT/build-deb/package.log
  rm -rf "$dir"
  mkdir -p "$dir/src"
  if command -v git >/dev/null 2>&1 && git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do
        if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
      done |
      tar --null -T - -cf - | tar -C "$dir/src" -xf -) ||
      die "cannot copy the source tree into build-deb/src"
  else
    # A tree that is no git checkout (an unpacked archive, a copy): what
    # .gitignore names is left out by hand.
    (cd "$ROOT" && tar --exclude=./.git --exclude=./build --exclude='./build-*' \
        --exclude=./deploy/fonts --exclude='./deploy/*.log' --exclude='./deploy/*.oldlog' \
        --exclude=./deploy/run --exclude=node_modules --exclude=./tests/e2e/browser/output \
        --exclude=./deploy/tpl/argon2.umd.min.js -cf - . | tar -C "$dir/src" -xf -) ||
      die "cannot copy the source tree into build-deb/src"
  fi
  # node_modules/ is not tracked: reuse the page script installed here.
  if [ -d "$ROOT/deploy/tpl-deps/node_modules" ]; then
    cp -a "$ROOT/deploy/tpl-deps/node_modules" "$dir/src/deploy/tpl-deps/"
  fi
  if ! (cd "$dir/src" && DEB_BUILD_OPTIONS="parallel=$JOBS ${PACKAGE_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "dpkg-buildpackage failed (see build-deb/package.log)"
  fi
}

# Runs lintian on the package build_package made: an error, or a warning
# not overridden in debian/glyphgate.lintian-overrides, fails.
check_package() {
  local dir=$ROOT/build-deb log=$ROOT/build-deb/package.log deb
  deb=$(ls "$dir"/glyphgate_*_amd64.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || die "dpkg-buildpackage made no build-deb/glyphgate_*_amd64.deb"
  echo "setup: lintian on ${deb#"$ROOT"/}"
  lintian --fail-on error,warning --display-info "$deb" 2>&1 | tee -a "$log" ||
    die "lintian found errors or warnings in ${deb#"$ROOT"/} (see build-deb/package.log)"
  echo "package ${deb##*/}: built, $(($(stat -c %s "$deb") / 1024)) KiB, lintian clean" | tee -a "$log"
}

# Test stages. Each stage runs one set of tests, keeps their output in a log
# and registers it with add_summary; a failing stage is recorded in FAILED
# and the later stages still run, so one run shows every failure. The output
# ends with the summary of every registered log, in stage order.
SUMMARIES=()
FAILED=()

# add_summary NAME LOG PATTERN: LOG's summary runs from its first line that
# matches the extended regular expression PATTERN to its end; a log without
# such a line ran no test.
add_summary() {
  SUMMARIES+=("$1|$2|$3")
}

# run_ctest NAME DIR [ENV=VALUE...]: DIR's tests, their output also kept in
# DIR/ctest.log. One more test at a time than there are cores: most of a
# test's time is spent waiting on servers it started, and every wait has a
# deadline generous enough for a loaded machine (the suite passes under
# stress-ng --cpu 4).
run_ctest() {
  local name=$1 dir=$2 log=$2/ctest.log
  shift 2
  echo "setup: running the $name build's tests"
  add_summary "$name build" "$log" '^[0-9]+% tests passed, '
  if env "$@" ctest --test-dir "$dir" --output-on-failure --no-label-summary -j"$((JOBS + 1))" 2>&1 | tee "$log"; then
    return 0
  fi
  FAILED+=("$name build")
}

stage_plain_tests() {
  run_ctest plain "$ROOT/build"
}

# The sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer)
# compiles in the background while the plain build's tests run: much of
# their time is spent waiting on servers and deadlines, which leaves the
# cores to the compiler. Its output goes to build-asan/build.log.
start_sanitizer_build() {
  cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DGLYPHGATE_SANITIZE=ON \
    -DGLYPHGATE_BENCH=OFF >/dev/null || die "configuring build-asan/ failed"
  echo "setup: building build-asan/ in the background (log: build-asan/build.log)"
  cmake --build "$ROOT/build-asan" -j"$JOBS" >"$ROOT/build-asan/build.log" 2>&1 &
  ASAN_BUILD_PID=$!
}

# The same tests again under the sanitizers, once their build is done;
# the package builds beside them.
stage_sanitizer_tests() {
  if ! wait "$ASAN_BUILD_PID"; then
    tail -n 50 "$ROOT/build-asan/build.log" >&2
    die "building build-asan/ failed (see build-asan/build.log)"
  fi
  start_package_build
  run_ctest ASan/UBSan "$ROOT/build-asan" ASAN_OPTIONS=detect_leaks=1
}

# The Debian package builds in the background while the sanitizer tests
# run, not beside the sanitizer build: those tests mostly wait on the
# servers they start, while the build keeps both cores busy. Lintian checks
# the package as soon as it is built: a change that breaks packaging fails
# the test command. What is checked is the packaging, not the compiler's
# optimiser, so this build skips optimisation and the debug symbols
# package, which takes a quarter off its time; `scripts/setup.sh package`
# builds the package as released.
start_package_build() {
  echo "setup: building the Debian package in the background (log: build-deb/package.log)"
  (PACKAGE_BUILD_OPTIONS="noopt noautodbgsym" build_package && check_package >/dev/null) &
  PACKAGE_BUILD_PID=$!
}

# The fuzz targets (a small clang build) build in the background while the
# sanitizer build finishes; stage_fuzz's run.sh finds them built (or builds
# what is left, and reports a failure itself).
start_fuzz_build() {
  echo "setup: building the fuzz targets in the background (log: build/fuzz-build.log)"
  "$ROOT/tests/fuzz/run.sh" --build-only >"$ROOT/build/fuzz-build.log" 2>&1 &
  FUZZ_BUILD_PID=$!
}

stage_package() {
  add_summary package "$ROOT/build-deb/package.log" '^package [^ ]+: built'
  if wait "$PACKAGE_BUILD_PID"; then
    return 0
  fi
  FAILED+=(package)
}

# Every fuzz target (tests/fuzz, built with clang in build-fuzz/): its
# committed regression inputs, then 12 seconds from its seed corpus.
stage_fuzz() {
  local log="$ROOT/build/fuzz.log"
  [ -z "${FUZZ_BUILD_PID:-}" ] || wait "$FUZZ_BUILD_PID" || true
  echo "setup: running the fuzz targets"
  add_summary fuzz "$log" '^fuzz [a-z0-9_]+: (ok|FAIL)'
  if "$ROOT/tests/fuzz/run.sh" 12 2>&1 | tee "$log"; then
    return 0
  fi
  FAILED+=(fuzz)
}

# Repeats the summary of every registered log, so that the output ends with
# them, and fails when a stage failed or ran no test.
print_summaries() {
  local entry name log pattern
  for entry in "${SUMMARIES[@]}"; do
    IFS='|' read -r name log pattern <<<"$entry"
    grep -Eq -- "$pattern" "$log" 2>/dev/null || FAILED+=("$name (no test ran)")
  done
  echo
  if ((${#FAILED[@]})); then
    echo "setup: tests failed in: ${FAILED[*]}" >&2
  fi
  for entry in "${SUMMARIES[@]}"; do
    IFS='|' read -r name log pattern <<<"$entry"
    echo "== $name: test summary =="
    if grep -Eq -- "$pattern" "$log" 2>/dev/null; then
      awk -v re="$pattern" 'shown || $0 ~ re { shown = 1; print }' "$log"
    else
      echo "no test ran (see $log)"
    fi
  done
  ((${#FAILED[@]} == 0))
}

case "${1:-}" in
  build)
    install_missing "${BUILD_PKGS[@]}"
    build
    prepare_deploy
    ;;
  package)
    install_missing "${BUILD_PKGS[@]}" "${PACKAGE_PKGS[@]}"
    command -v npm >/dev/null 2>&1 || install_missing "${NODE_PKGS[@]}"
    echo "setup: building the Debian package in build-deb/ (log: build-deb/package.log)"
    build_package
    check_package
    ;;
  bench)
    install_missing "${BUILD_PKGS[@]}" "${BENCH_PKGS[@]}"
    build
    prepare_deploy
    ;;
  run)
    install_missing "${BUILD_PKGS[@]}"
    build
    prepare_deploy
    start_redis_if_needed
    start_standin_waf_if_needed
    cd "$ROOT/deploy"
    exec "$ROOT/build/glyphgate"
    ;;
  test)
    install_missing "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${PACKAGE_PKGS[@]}"
    install_browser_driver
    build -DGLYPHGATE_BENCH=OFF
    prepare_deploy
    start_sanitizer_build
    stage_plain_tests
    start_fuzz_build
    stage_sanitizer_tests
    stage_fuzz
    stage_package
    print_summaries || exit 1
    ;;
  *)
    echo "usage: scripts/setup.sh run|test|build|package|bench" >&2
    exit 2
    ;;
esac
