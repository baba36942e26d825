#!/usr/bin/env bash
# Load figures for a running glyphgate: starts its own redis-server and
# service on free loopback ports, drives them with wrk, prints requests per
# second, p50 and p99 latency per endpoint and connection count, and the
# service's peak memory. Bounded in time: DURATION seconds per run (default 8).
#   bench/load.sh            (after scripts/setup.sh build)
#   DURATION=15 THREADS=2 CONNS=32 ENDPOINTS=/get bench/load.sh
# wrk is one client, so the per-client limits are off unless EXTRA_CONF
# (glyphgate.conf lines) sets them:
#   EXTRA_CONF="limit_draws_per_captcha = 1000000000" ENDPOINTS=/get bench/load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=${BIN:-$ROOT/build/glyphgate}
DURATION=${DURATION:-8}
THREADS=${THREADS:-2}
CONNS=${CONNS:-"16 256"}
ENDPOINTS=${ENDPOINTS:-"/create /get /index /tpl/static"}
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
[ -x "$BIN" ] || { echo "$BIN is missing: run scripts/setup.sh build" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WORK=$(mktemp -d /tmp/glyphgate-load.XXXXXX)
REDIS_PORT=$(free_port)
PORT=$(free_port)
cleanup() {
  [ -n "${SVC_PID:-}" ] && kill "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null || true
  redis-cli -p "$REDIS_PORT" shutdown nosave >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --daemonize yes \
  --dir "$WORK" --logfile "$WORK/redis.log"
for _ in $(seq 1 50); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -p "$WORK/fonts"
cp -r "$ROOT/deploy/tpl" "$WORK/tpl"
if ls "$ROOT"/deploy/fonts/*.ttf >/dev/null 2>&1; then
  cp "$ROOT"/deploy/fonts/*.ttf "$WORK/fonts/"
else
  cp /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf "$WORK/fonts/"
fi
cat > "$WORK/glyphgate.conf" <<CONF
listen = 127.0.0.1:$PORT
redis_host = 127.0.0.1:$REDIS_PORT
redis_max_active = 0
redis_max_idle = 300
captcha_expire_second = 600
log_level = info
log_file = glyphgate.log
limit_issue_per_minute = 0
limit_wrong_per_window = 0
limit_draws_per_captcha = 0
${EXTRA_CONF:-}
CONF
(cd "$WORK" && exec "$BIN" >"$WORK/stdout.log" 2>"$WORK/stderr.log") &
SVC_PID=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/create" && break; sleep 0.1; done

# Hashes for /get, issued through the service itself.
for _ in $(seq 1 200); do curl -s "http://127.0.0.1:$PORT/create"; echo; done >"$WORK/hashes.txt"
cat >"$WORK/get.lua" <<LUA
local hashes = {}
for line in io.lines("$WORK/hashes.txt") do
  if #line > 0 then hashes[#hashes + 1] = line end
end
local i = 0
request = function()
  i = i % #hashes + 1
  return wrk.format("GET", "/get?hash=" .. hashes[i])
end
LUA
cat >"$WORK/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  io.write(string.format("RESULT %.0f %.2f %.2f %d %d\n", summary.requests / s,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status))
end
LUA
cat "$WORK/report.lua" >>"$WORK/get.lua"

printf '%-14s %6s %10s %9s %9s %7s\n' endpoint conns req/s p50_ms p99_ms errors
run() {
  local name=$1 conns=$2 url=$3 script=$4
  local line
  case " $ENDPOINTS " in *" $name "*) ;; *) return 0 ;; esac
  line=$(wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" --latency -s "$script" "$url" | grep '^RESULT')
  read -r _ rps p50 p99 errs bad <<<"$line"
  printf '%-14s %6s %10s %9s %9s %7s\n' "$name" "$conns" "$rps" "$p50" "$p99" "$((errs + bad))"
}
for c in $CONNS; do
  run /create "$c" "http://127.0.0.1:$PORT/create" "$WORK/report.lua"
  run /get "$c" "http://127.0.0.1:$PORT/get" "$WORK/get.lua"
  run /index "$c" "http://127.0.0.1:$PORT/index?from=aHR0cDovL2V4YW1wbGUuY29tLw%3D%3D" "$WORK/report.lua"
  run /tpl/static "$c" "http://127.0.0.1:$PORT/tpl/$(cd "$WORK/tpl" && ls *.css | head -n 1)" "$WORK/report.lua"
done
echo "peak memory (VmHWM): $(grep VmHWM /proc/$SVC_PID/status | awk '{print $2, $3}')"
echo "threads now: $(ls /proc/$SVC_PID/task | wc -l)"
