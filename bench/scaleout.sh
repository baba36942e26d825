#!/usr/bin/env bash
# Scale-out figures, side by side in one run on loopback:
#   - /create req/s straight to one instance, through nginx to one instance,
#     and through nginx to two instances (round robin), all on one Redis;
#   - the captchas per second one Redis stores: redis-benchmark sending
#     "SET <16 chars> <4 chars> EX 60", the command behind each /create.
# Starts its own redis-server, instances and nginx on free ports and stops
# them by PID. DURATION seconds per wrk run (default 8).
#   bench/scaleout.sh            (after scripts/setup.sh build)
. "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-8}
CONNS=${CONNS:-64}
[ -x /usr/sbin/nginx ] || { echo "nginx is missing: apt-get install nginx-light" >&2; exit 1; }
bench_init scaleout
REDIS_PORT=$(free_port)
start_redis "$REDIS_PORT"

start_instance_on() {  # name port
  start_instance "$WORK/$1" "$2" /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf <<CONF
listen = 127.0.0.1:$2
redis_host = 127.0.0.1:$REDIS_PORT
redis_max_active = 0
redis_max_idle = 300
log_file = stdout
log_level = error
$NO_LIMITS
CONF
}

start_nginx() {  # name port upstream-ports...
  local dir=$WORK/$1 port=$2
  shift 2
  mkdir -p "$dir"
  {
    echo "daemon off; master_process off; worker_processes 1;"
    echo "error_log $dir/error.log; pid $dir/nginx.pid;"
    echo "events { worker_connections 4096; }"
    echo "http { access_log off;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo " ${t}_temp_path $dir/$t;"; done
    echo " upstream instances { keepalive 64;"
    for p in "$@"; do echo "  server 127.0.0.1:$p;"; done
    echo " }"
    echo " server { listen 127.0.0.1:$port; location / { proxy_pass http://instances;"
    echo "  proxy_http_version 1.1; proxy_set_header Connection \"\";"
    echo "  proxy_set_header X-Real-IP \$remote_addr; } }"
    echo "}"
  } >"$dir/nginx.conf"
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  PIDS+=($!)
  wait_http "http://127.0.0.1:$port/create"
}

A=$(free_port)
B=$(free_port)
start_instance_on a "$A"
start_instance_on b "$B"
N1=$(free_port)
N2=$(free_port)
start_nginx nginx1 "$N1" "$A"
start_nginx nginx2 "$N2" "$A" "$B"

cat >"$WORK/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  io.write(string.format("%.0f %.2f %d\n", summary.requests / s, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout + summary.errors.status))
end
LUA
printf '%-28s %8s %8s %7s\n' "/create via" req/s p99_ms errors
for round in 1 2; do
  for case in "one instance:$A" "nginx, one instance:$N1" "nginx, two instances:$N2"; do
    name=${case%%:*}
    port=${case##*:}
    read -r rps p99 errors < <(wrk -t2 -c"$CONNS" -d"${DURATION}s" -s "$WORK/report.lua" \
      "http://127.0.0.1:$port/create" | tail -1)
    printf '%-28s %8s %8s %7s\n' "$name (round $round)" "$rps" "$p99" "$errors"
  done
done

echo
echo "one Redis, SET <hash> <answer> EX 60 (redis-benchmark, 50 clients):"
redis-benchmark -p "$REDIS_PORT" -c 50 -n 400000 -r 1000000000 -q \
  SET captcha:__rand_int__ abcd EX 60 | tr '\r' '\n' | grep -v '^$' | tail -1
redis-benchmark -p "$REDIS_PORT" -c 50 -n 400000 -r 1000000000 -q -P 16 \
  SET captcha:__rand_int__ abcd EX 60 | tr '\r' '\n' | grep -v '^$' | tail -1 | sed 's/^/pipelined 16: /'

# What each command costs Redis itself (CPU time in the server, no network):
# the ceiling of one Redis core, whatever the clients' machine can send.
echo
echo "Redis CPU per command during the runs above (INFO commandstats):"
redis-cli -p "$REDIS_PORT" info commandstats | tr -d '\r' |
  awk -F'[:,=]' '/^cmdstat_(set|ping|get|getdel):/ {
    printf "  %-8s calls=%-9s usec_per_call=%s  (%.0f per second per core)\n", substr($1, 9), $3, $7, 1e6 / $7 }'
