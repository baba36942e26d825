#!/usr/bin/env bash
# /get requests per second with metrics_listen off and on, side by side in
# one run: two instances of the service on one redis-server, identical but
# for the operators' listener, driven by wrk in alternating rounds while a
# scraper reads /metrics once a second from the instance that has it.
# Prints each round and the on/off ratio of the medians. Bounded in time:
# ROUNDS x 2 x DURATION seconds (defaults 3, 10).
#   bench/metrics_load.sh            (after scripts/setup.sh build)
#   ROUNDS=5 DURATION=8 CONNS=32 bench/metrics_load.sh
. "$(dirname "$0")/lib.sh"
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNS=${CONNS:-32}
bench_init metrics-load
REDIS_PORT=$(free_port)
start_redis "$REDIS_PORT"

# start NAME PORT METRICS_LISTEN
start() {
  start_instance "$WORK/$1" "$2" /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf <<CONF
listen = 127.0.0.1:$2
metrics_listen = $3
redis_host = 127.0.0.1:$REDIS_PORT
redis_max_active = 0
redis_max_idle = 300
captcha_expire_second = 3600
log_level = info
log_file = glyphgate.log
$NO_LIMITS
CONF
}
OFF_PORT=$(free_port)
ON_PORT=$(free_port)
METRICS_PORT=$(free_port)
start off "$OFF_PORT" ""
start on "$ON_PORT" "127.0.0.1:$METRICS_PORT"
curl -sf -o /dev/null "http://127.0.0.1:$METRICS_PORT/metrics" || { echo "no /metrics on $METRICS_PORT" >&2; exit 1; }

# Hashes are shared through Redis: either instance draws any of them.
write_get_lua "$OFF_PORT" "$WORK/get.lua"
cat >>"$WORK/get.lua" <<'LUA'
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  io.write(string.format("RESULT %.0f %.2f %d\n", summary.requests / s,
    latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout + summary.errors.status))
end
LUA

run() {  # run PORT -> "req/s p99_ms errors"
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$WORK/get.lua" \
    "http://127.0.0.1:$1/get" | awk '/^RESULT/ {print $2, $3, $4}'
}
printf '%-6s %-4s %10s %9s %7s\n' round mode req/s p99_ms errors
off_all=() on_all=()
for r in $(seq 1 "$ROUNDS"); do
  read -r rps p99 errs <<<"$(run "$OFF_PORT")"
  printf '%-6s %-4s %10s %9s %7s\n' "$r" off "$rps" "$p99" "$errs"
  off_all+=("$rps")
  # A scraper once a second, as Prometheus would, for this round only.
  ( end=$((SECONDS + DURATION)); while [ $SECONDS -lt $end ]; do
      curl -s -o /dev/null "http://127.0.0.1:$METRICS_PORT/metrics"; sleep 1; done ) &
  scraper=$!
  read -r rps p99 errs <<<"$(run "$ON_PORT")"
  wait "$scraper" 2>/dev/null || true
  printf '%-6s %-4s %10s %9s %7s\n' "$r" on "$rps" "$p99" "$errs"
  on_all+=("$rps")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
off_med=$(median "${off_all[@]}")
on_med=$(median "${on_all[@]}")
echo "median req/s: off $off_med, on $on_med, on/off $(awk -v a="$on_med" -v b="$off_med" 'BEGIN {printf "%.3f", a/b}')"
echo "scrapes served: $(curl -s "http://127.0.0.1:$METRICS_PORT/metrics" | grep -c '^glyphgate_' ) sample lines"
