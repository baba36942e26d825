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
# Optional rows after the closed-loop table (each with ENDPOINTS=/get):
#   PACE_MS=50     /get at each of CONNS under paced load (bench/paced.lua:
#                  a random delay of mean PACE_MS before each request)
#   IDLE=10000     resident memory and threads with that many idle connections
#                  (raise ulimit -n first)
#   ATTACK=1       /get at 32 connections while 1,000 slow-dribble and 10
#                  header-flood clients run (bench/hostile_clients.py)
#   BIN=path       another build of the service, e.g. the current main's
. "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-8}
THREADS=${THREADS:-2}
CONNS=${CONNS:-"16 256"}
ENDPOINTS=${ENDPOINTS:-"/create /get /index /tpl/static"}
bench_init load
REDIS_PORT=$(free_port)
PORT=$(free_port)
start_redis "$REDIS_PORT"
start_instance "$WORK" "$PORT" /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf \
  /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf <<CONF
listen = 127.0.0.1:$PORT
redis_host = 127.0.0.1:$REDIS_PORT
redis_max_active = 0
redis_max_idle = 300
captcha_expire_second = 600
log_level = info
log_file = glyphgate.log
$NO_LIMITS
${EXTRA_CONF:-}
CONF
SVC_PID=$LAST_PID

# Hashes for /get, issued through the service itself.
write_get_lua "$PORT" "$WORK/get.lua"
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
cat "$WORK/get.lua" "$ROOT/bench/paced.lua" >"$WORK/get_paced.lua"

# The service's CPU time so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SVC_PID/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))
# cpu_us/req: the service's CPU time per request; unlike req/s it does not
# depend on the share of a busy machine the service gets.
printf '%-14s %6s %10s %9s %9s %7s %12s\n' endpoint conns req/s p50_ms p99_ms errors cpu_us/req
run() {
  local name=$1 conns=$2 url=$3 script=$4
  local line t0 t1
  case " $ENDPOINTS " in *" $name "*) ;; *) return 0 ;; esac
  t0=$(cpu_ticks)
  line=$(wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" --latency -s "$script" "$url" | grep '^RESULT')
  t1=$(cpu_ticks)
  read -r _ rps p50 p99 errs bad <<<"$line"
  printf '%-14s %6s %10s %9s %9s %7s %12s\n' "$name" "$conns" "$rps" "$p50" "$p99" "$((errs + bad))" \
    "$(awk -v t=$((t1 - t0)) -v us="$TICK_US" -v r="$rps" -v d="$DURATION" 'BEGIN { if (r > 0) printf "%.0f", t * us / (r * d) }')"
}
for c in $CONNS; do
  run /create "$c" "http://127.0.0.1:$PORT/create" "$WORK/report.lua"
  run /get "$c" "http://127.0.0.1:$PORT/get" "$WORK/get.lua"
  run /index "$c" "http://127.0.0.1:$PORT/index?from=aHR0cDovL2V4YW1wbGUuY29tLw%3D%3D" "$WORK/report.lua"
  run /tpl/static "$c" "http://127.0.0.1:$PORT/tpl/$(cd "$WORK/tpl" && ls *.css | head -n 1)" "$WORK/report.lua"
done
if [ -n "${PACE_MS:-}" ]; then
  for c in $CONNS; do
    export PACE_MS
    run /get "$c" "http://127.0.0.1:$PORT/get" "$WORK/get_paced.lua"
  done
fi
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$SVC_PID/status"; }
threads() { ls "/proc/$SVC_PID/task" | wc -l; }
if [ -n "${IDLE:-}" ]; then
  before=$(rss_kib); threads_before=$(threads)
  "$ROOT/bench/hostile_clients.py" --port "$PORT" --idle "$IDLE" --seconds 12 >"$WORK/idle.log" &
  idle_pid=$!
  sleep 9
  during=$(rss_kib); threads_during=$(threads)
  wait "$idle_pid" || true
  echo "idle connections: $IDLE; RSS ${before} -> ${during} KiB ($(( (during - before) * 1024 / IDLE )) bytes each); threads ${threads_before} -> ${threads_during}"
  sed 's/^/  /' "$WORK/idle.log"
  sleep 2
fi
if [ -n "${ATTACK:-}" ]; then
  "$ROOT/bench/hostile_clients.py" --port "$PORT" --dribble 1000 --flood 10 \
    --seconds $((DURATION + 8)) >"$WORK/attack.log" &
  attack_pid=$!
  peak=0
  ( while kill -0 "$attack_pid" 2>/dev/null; do rss_kib; sleep 0.2; done ) >"$WORK/rss.log" &
  sleep 4
  echo "under attack (1,000 slow-dribble + 10 header-flood clients):"
  run /get 32 "http://127.0.0.1:$PORT/get" "$WORK/get.lua"
  wait "$attack_pid" || true
  sleep 0.3
  echo "  RSS during the attack: max $(sort -n "$WORK/rss.log" | tail -n 1) KiB"
  sed 's/^/  /' "$WORK/attack.log"
fi
echo "peak memory (VmHWM): $(grep VmHWM /proc/$SVC_PID/status | awk '{print $2, $3}')"
echo "threads now: $(ls /proc/$SVC_PID/task | wc -l)"
