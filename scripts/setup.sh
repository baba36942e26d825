#!/usr/bin/env bash
# glyphgate's one setup script.
#   scripts/setup.sh run    install what is missing, build, prepare deploy/,
#                           start a local redis-server when none answers, and
#                           run build/glyphgate from deploy/ (127.0.0.1:8080)
#   scripts/setup.sh test   install what is missing, build, run every test
#                           (plain build, then an ASan/UBSan build)
#   scripts/setup.sh build  install what is missing, build, prepare deploy/
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

BUILD_PKGS=(cmake make g++ pkg-config
  libcurl4-openssl-dev libhiredis-dev libfreetype-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev nlohmann-json3-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost1.74-dev
  libespeak-ng-dev espeak-ng-data
  redis-server redis-tools fonts-dejavu-core fonts-liberation2 curl)
TEST_PKGS=(nginx-light chromium wrk redis-sentinel prometheus fonts-wqy-zenhei
  clang libclang-rt-14-dev libfuzzer-14-dev
  tesseract-ocr tesseract-ocr-eng ocrad netpbm imagemagick
  pocketsphinx pocketsphinx-en-us)

# Installs the Debian packages that are not installed yet; `apt-get update`
# runs only when something is missing.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Every fuzz target (tests/fuzz, built with clang in build-fuzz/): its
# committed regression inputs, then 20 seconds from its seed corpus.
run_fuzz_targets() {
  "$ROOT/tests/fuzz/run.sh" 20
}

build() {
  cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build" -j"$JOBS"
}

# deploy/ is the ready working directory: glyphgate.conf and tpl/ are
# tracked; fonts/ is filled here from the Debian font packages.
prepare_deploy() {
  mkdir -p "$ROOT/deploy/fonts"
  local f
  for f in /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf \
           /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf \
           /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf \
           /usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf \
           /usr/share/fonts/truetype/liberation/LiberationSerif-Bold.ttf \
           /usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf; do
    [ -f "$f" ] && cp -u "$f" "$ROOT/deploy/fonts/"
  done
}

# The value of a key in deploy/glyphgate.conf (last entry wins), or $2.
conf_value() {
  local v
  v=$(grep -E "^[[:space:]]*$1[[:space:]]*=" "$ROOT/deploy/glyphgate.conf" 2>/dev/null | tail -n 1 |
      sed -E 's/^[^=]*=[[:space:]]*//; s/[[:space:]]*$//; s/^"//; s/"$//')
  echo "${v:-$2}"
}

start_redis_if_needed() {
  local hostport host port
  hostport=$(conf_value redis_host 127.0.0.1:6379)
  host=${hostport%:*}
  port=${hostport##*:}
  if redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1; then
    return
  fi
  echo "setup: starting redis-server on $host:$port"
  mkdir -p "$ROOT/deploy/run"
  redis-server --bind "$host" --port "$port" --save "" --appendonly no \
    --daemonize yes --dir "$ROOT/deploy/run" --logfile "$ROOT/deploy/run/redis.log"
  local i
  for i in $(seq 1 50); do
    redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "setup: redis-server did not answer on $host:$port" >&2
  exit 1
}

# playwright-core (npm) drives Debian's chromium in the browser test; the
# machine's Node.js is used, Debian's when there is none.
install_browser_driver() {
  command -v npm >/dev/null 2>&1 || install_missing nodejs npm
  if [ ! -d "$ROOT/tests/e2e/browser/node_modules/playwright-core" ]; then
    (cd "$ROOT/tests/e2e/browser" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# With the sample configuration the WAF's release API is expected on
# 127.0.0.1:8081. When that is the configured address and nothing listens
# there, the stand-in WAF (a test program of ours that accepts the configured
# user and token and prints each released address) is started in its place,
# so the whole visitor flow works on a development machine.
start_standin_waf_if_needed() {
  local api user token
  api=$(conf_value waf_undirect_api http://127.0.0.1:8081/api/unredirect_ip)
  [ "$api" = "http://127.0.0.1:8081/api/unredirect_ip" ] || return 0
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:8081/" && return 0
  user=$(conf_value waf_undirect_api_user "")
  token=$(conf_value waf_undirect_api_token "")
  echo "setup: starting the stand-in WAF on 127.0.0.1:8081 (log: deploy/run/standin-waf.log)"
  mkdir -p "$ROOT/deploy/run"
  nohup "$ROOT/build/glyphgate-standin-waf" --listen 127.0.0.1:8081 --user "$user" --token "$token" \
    >"$ROOT/deploy/run/standin-waf.log" 2>&1 &
}

case "${1:-}" in
  build)
    install_missing "${BUILD_PKGS[@]}"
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
    install_missing "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}"
    install_browser_driver
    build
    prepare_deploy
    (cd "$ROOT/build" && ctest --output-on-failure -j"$JOBS")
    # The same tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
    cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DGLYPHGATE_SANITIZE=ON \
      -DGLYPHGATE_BENCH=OFF >/dev/null
    cmake --build "$ROOT/build-asan" -j"$JOBS"
    (cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$JOBS")
    run_fuzz_targets
    ;;
  *)
    echo "usage: scripts/setup.sh run|test|build" >&2
    exit 2
    ;;
esac
