# The start-up the load scripts share (sourced by load.sh, metrics_load.sh
# and scaleout.sh, not run): a work directory, a redis-server and service
# instances on free loopback ports, each process stopped by its PID when the
# script ends, whatever way it ends.
#
#   . "$(dirname "$0")/lib.sh"
#   bench_init NAME          cd to the repository; sets ROOT, BIN (from $BIN or
#                            build/glyphgate), WORK (a fresh /tmp/glyphgate-NAME.*)
#                            and the clean-up; exits when wrk or BIN is missing
#   free_port                prints a port of 127.0.0.1 free a moment ago
#   start_redis PORT         redis-server on 127.0.0.1:PORT, nothing saved
#   start_instance DIR PORT FONT...
#                            the service in DIR (a copy of deploy/tpl, fonts
#                            from deploy/fonts or else the FONT files, the
#                            glyphgate.conf read from standard input), output
#                            in DIR/stdout.log and DIR/stderr.log; returns once
#                            http://127.0.0.1:PORT/create answers; its PID in
#                            LAST_PID
#   wait_http URL            waits (10 s at most) until URL answers
#   write_get_lua PORT FILE  issues 200 captchas through PORT and writes a wrk
#                            script whose requests are /get of each in turn
#                            (append a `done` function to report)
#   $NO_LIMITS               glyphgate.conf lines that turn the per-client
#                            limits off: wrk is one client, and with them on
#                            a run measures 429s
set -euo pipefail
PIDS=()
NO_LIMITS="limit_issue_per_minute = 0
limit_wrong_per_window = 0
limit_draws_per_captcha = 0"

bench_init() {
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  ROOT=$(pwd)
  BIN=${BIN:-$ROOT/build/glyphgate}
  command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
  [ -x "$BIN" ] || { echo "$BIN is missing: run scripts/setup.sh build" >&2; exit 1; }
  WORK=$(mktemp -d "/tmp/glyphgate-$1.XXXXXX")
  trap bench_cleanup EXIT
}

# The last started goes first: the instances before the store they use.
bench_cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null || true; done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do wait "${PIDS[i]}" 2>/dev/null || true; done
  rm -rf "$WORK"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_http() {
  for _ in $(seq 1 100); do curl -s -o /dev/null "$1" && break; sleep 0.1; done
}

start_redis() {
  redis-server --port "$1" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
    --dir "$WORK" --logfile "$WORK/redis.log" &
  PIDS+=($!)
  for _ in $(seq 1 50); do redis-cli -p "$1" ping >/dev/null 2>&1 && break; sleep 0.1; done
}

start_instance() {
  local dir=$1 port=$2
  shift 2
  mkdir -p "$dir/fonts"
  cp -r "$ROOT/deploy/tpl" "$dir/tpl"
  if ls "$ROOT"/deploy/fonts/*.ttf >/dev/null 2>&1; then
    cp "$ROOT"/deploy/fonts/*.ttf "$dir/fonts/"
  else
    cp "$@" "$dir/fonts/"
  fi
  cat >"$dir/glyphgate.conf"
  (cd "$dir" && exec "$BIN" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
  wait_http "http://127.0.0.1:$port/create"
}

write_get_lua() {
  local port=$1 file=$2
  for _ in $(seq 1 200); do curl -s "http://127.0.0.1:$port/create"; echo; done >"$WORK/hashes.txt"
  cat >"$file" <<LUA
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
}
