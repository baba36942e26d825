#!/usr/bin/env bash
# Checks the README's two commands on a bare Debian 12 root, where nothing
# installed by hand on this machine can stand in for a missing install step.
#
#   scripts/fresh-machine.sh [--keep] [DIR]
#   scripts/fresh-machine.sh --package [--deb FILE] [--boot] [--keep] [DIR]
#
# As root: builds a minimal Debian 12 root with debootstrap in DIR (a new
# directory; default a fresh one under /var/tmp) from the Debian mirror that
# this machine's apt sources name, copies the working tree in (the files git
# tracks or would track, no build directories, no node_modules), and inside
# it, with chroot:
#   1. runs `scripts/setup.sh test`;
#   2. runs `scripts/setup.sh run` in a network namespace of its own (so its
#      fixed ports meet nothing of this machine's), checks that /index
#      answers 200 and that /get answers a JPEG for the page's hash, and
#      stops what the run command started, by PID.
# With --package it checks the Debian package instead: `scripts/setup.sh
# package` builds it (and runs lintian) on this machine, or --deb names one
# built before, and in the bare root
#   1. `apt install ./glyphgate_<version>_amd64.deb` installs it with what it
#      depends on and recommends (redis-server);
#   2. in a network namespace of its own, redis-server is started, then
#      glyphgate as its unit runs it (the glyphgate user, /var/lib/glyphgate,
#      no systemd needed); /index must answer 200, /get a JPEG, and the log
#      must grow under /var/log/glyphgate; both are stopped by PID;
#   3. with --boot, the root is booted with systemd-nspawn (this machine
#      needs systemd-container for it), on a network of its own: the unit
#      must be active once the boot is done, /index and /get must answer,
#      `systemd-analyze security` must rate the unit 2.0 or lower, and
#      `systemctl stop` must end it with success; the root is powered off
#      and its nspawn waited on by PID;
#   4. `apt remove` must keep the settings and the data, `apt purge` must
#      take them.
# The root also gets the two things every machine of this kind carries and a
# bare root lacks: the CA certificates under /usr/local/share/ca-certificates
# (copied) and npm's registry setting /etc/npmrc (bind-mounted read-only).
# Everything is mounted in a private mount namespace and unmounted on exit,
# also on failure. Each stage's time is printed at the end. DIR is removed
# after a passing run unless --keep is given, and kept after a failing one.
#
# A tool for changes to setup and for releases: it takes long (debootstrap,
# every package, two builds and the whole suite) and is not part of .ci/run.
set -Eeuo pipefail

on_error() {
  echo "fresh-machine: failed with status $1 at scripts/fresh-machine.sh line $2: $3" >&2
}
trap 'on_error $? $LINENO "$BASH_COMMAND"' ERR

die() {
  echo "fresh-machine: $*" >&2
  exit 1
}

SUITE=bookworm
PATH_IN_ROOT=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
TREE_IN_ROOT=/root/glyphgate

# chroot_exec ROOT COMMAND: replaces the calling (sub)shell with COMMAND, run
# by bash in the root with the environment a new login there would have:
# nothing of this machine's environment leaks in.
chroot_exec() {
  local root=$1
  shift
  exec chroot "$root" /usr/bin/env -i HOME=/root PATH="$PATH_IN_ROOT" LANG=C.UTF-8 TERM=dumb \
    /bin/bash -c "$*"
}

# check_index_and_get QUERY: /index followed by QUERY ("?from=..." or nothing) on
# 127.0.0.1:8080 answers 200 with a page carrying a captcha's hash, and /get
# answers that captcha as a JPEG.
check_index_and_get() {
  local page image code hash type
  page=$(mktemp)
  image=$(mktemp)
  code=$(curl -s --max-time 10 -o "$page" -w '%{http_code}' "http://127.0.0.1:8080/index$1") ||
    die "GET /index failed"
  [ "$code" = 200 ] || die "GET /index answered $code, not 200"
  hash=$(grep -o 'name="hash" value="[^"]*"' "$page" | head -n 1 | sed 's/.*value="//; s/"$//') || true
  [ ${#hash} = 16 ] || die "the page from /index carries no 16-character hash"
  echo "fresh-machine: GET /index: 200, hash $hash"
  type=$(curl -s --max-time 10 -o "$image" -w '%{http_code} %{content_type}' \
    "http://127.0.0.1:8080/get?hash=$hash") || die "GET /get failed"
  [ "$type" = "200 image/jpeg" ] || die "GET /get answered \"$type\", not \"200 image/jpeg\""
  [ "$(head -c 3 "$image" | od -An -tx1 | tr -d ' \n')" = ffd8ff ] ||
    die "GET /get's body is no JPEG (it does not start with FF D8 FF)"
  echo "fresh-machine: GET /get: 200 image/jpeg, $(stat -c %s "$image") bytes"
  rm -f "$page" "$image"
}

# ---------------------------------------------------------------------------
# The serve check, run by the main part below as `unshare --net "$0"
# --serve-check ROOT`: a network namespace of its own with only loopback.
if [ "${1:-}" = "--serve-check" ]; then
  root=$2
  tree=$root$TREE_IN_ROOT
  log=$tree/deploy/run/fresh-machine-run.log
  serve_pid=""
  stop_pid() {
    local what=$1 pid=$2 i
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || { echo "fresh-machine: stopped $what (pid $pid)"; return 0; }
      sleep 0.1
    done
    echo "fresh-machine: $what (pid $pid) ignored SIGTERM for 10 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  }
  stop_all() {
    stop_pid glyphgate "$serve_pid"
    local f
    for f in standin-waf redis; do
      [ -f "$tree/deploy/run/$f.pid" ] && stop_pid "$f" "$(cat "$tree/deploy/run/$f.pid")"
    done
    return 0
  }
  trap stop_all EXIT
  ip link set lo up || die "cannot bring up loopback in the network namespace"
  mkdir -p "$tree/deploy/run"
  rm -f "$tree/deploy/run/redis.pid" "$tree/deploy/run/standin-waf.pid"
  echo "fresh-machine: scripts/setup.sh run (output in $log)"
  # setup.sh ends by exec'ing the service, so this PID becomes glyphgate's.
  (chroot_exec "$root" "cd $TREE_IN_ROOT && exec scripts/setup.sh run") >"$log" 2>&1 &
  serve_pid=$!
  # The run command may still have to build; allow for that, not forever.
  answered=""
  for i in $(seq 1 1800); do
    if curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/index; then
      answered=yes
      break
    fi
    kill -0 "$serve_pid" 2>/dev/null || { tail -n 30 "$log" >&2; die "the run command exited before serving"; }
    sleep 0.5
  done
  [ -n "$answered" ] || { tail -n 30 "$log" >&2; die "nothing answered on 127.0.0.1:8080 within 15 min"; }

  from=$(printf 'http://example.test/article?id=7' | base64 | tr '+/' '-_')
  check_index_and_get "?from=$from"
  exit 0
fi

# ---------------------------------------------------------------------------
# /index and /get in a booted root's network, run as `nsenter --net=... "$0"
# --index-check`.
if [ "${1:-}" = "--index-check" ]; then
  check_index_and_get ""
  exit 0
fi

# ---------------------------------------------------------------------------
# The package's serve check, run as `unshare --net "$0" --package-serve-check
# ROOT`: the installed package, started as its unit starts it.
if [ "${1:-}" = "--package-serve-check" ]; then
  root=$2
  gg_pid=""
  redis_pid_file=/run/glyphgate-check-redis.pid
  stop_all() {
    local pid i
    for pid in "$gg_pid" "$(cat "$root$redis_pid_file" 2>/dev/null || true)"; do
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || continue
      kill -TERM "$pid" 2>/dev/null || true
      for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    done
    return 0
  }
  trap stop_all EXIT
  ip link set lo up || die "cannot bring up loopback in the network namespace"
  (chroot_exec "$root" "redis-server --bind 127.0.0.1 --port 6379 --save '' --appendonly no \
      --daemonize yes --pidfile $redis_pid_file --logfile /tmp/glyphgate-check-redis.log") ||
    die "redis-server did not start in the root"
  # As the unit runs it: its user and group, its working directory, its umask.
  (chroot_exec "$root" "cd /var/lib/glyphgate && umask 0027 && \
      exec setpriv --reuid=glyphgate --regid=glyphgate --init-groups /usr/sbin/glyphgate") \
    >"$root/tmp/glyphgate-check.out" 2>&1 &
  gg_pid=$!
  answered=""
  for i in $(seq 1 300); do
    if curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/index; then answered=yes; break; fi
    kill -0 "$gg_pid" 2>/dev/null || { cat "$root/tmp/glyphgate-check.out" >&2; die "the packaged glyphgate exited before serving"; }
    sleep 0.2
  done
  [ -n "$answered" ] || { cat "$root/tmp/glyphgate-check.out" >&2; die "the packaged glyphgate did not answer on 127.0.0.1:8080 within 60 s"; }
  check_index_and_get ""
  code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/tpl/argon2.umd.min.js) ||
    die "GET /tpl/argon2.umd.min.js failed"
  [ "$code" = 200 ] || die "GET /tpl/argon2.umd.min.js answered $code: the page's proof of work cannot run"
  stop_all
  gg_pid=""
  log=$root/var/log/glyphgate/glyphgate.log
  [ -s "$log" ] || die "no log in /var/log/glyphgate/glyphgate.log"
  # Names as the root knows them, not as this machine does.
  owner=$(chroot "$root" stat -c %U /var/log/glyphgate/glyphgate.log)
  [ "$owner" = glyphgate ] || die "the log is owned by $owner, not glyphgate"
  grep -q 'listening: 127.0.0.1:8080' "$log" || die "the log has no listening line"
  echo "fresh-machine: /var/log/glyphgate/glyphgate.log: $(wc -l <"$log") lines, owned by glyphgate"
  exit 0
fi

# ---------------------------------------------------------------------------
# Everything mounted below stays in a mount namespace of this run, so nothing
# propagates to this machine and nothing outlives the run, however it ends.
if [ "${GG_FRESH_MACHINE_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || die "run as root (debootstrap, mount and chroot need it)"
  GG_FRESH_MACHINE_NS=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

keep=""
package=""
boot=""
deb=""
root=""
while (($#)); do
  case $1 in
    --keep) keep=yes ;;
    --package) package=yes ;;
    --boot) boot=yes ;;
    --deb)
      [ $# -ge 2 ] && [ -f "$2" ] || die "--deb needs a .deb file"
      deb=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift
      ;;
    -*) die "usage: scripts/fresh-machine.sh [--package [--deb FILE] [--boot]] [--keep] [DIR]" ;;
    *) root=$1 ;;
  esac
  shift
done

src=$(cd "$(dirname "$0")/.." && pwd)
[ -z "$boot" ] || [ -n "$package" ] || die "--boot checks the package: give --package too"
for tool in debootstrap chroot unshare ip curl git findmnt; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing on this machine"
done
if [ -n "$boot" ]; then
  for tool in systemd-nspawn nsenter pgrep; do
    command -v "$tool" >/dev/null 2>&1 ||
      die "$tool is missing on this machine (--boot needs systemd-container, util-linux and procps)"
  done
fi

# The first URI that this machine's apt sources give for SUITE (one-line
# sources.list entries and deb822 .sources files alike).
apt_source_uri() {
  local suite=$1 f uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk -v want="$suite" -v oneline="$([[ $f == *.list ]] && echo 1)" '
      function found(uri) { print uri; done = 1; exit }
      function stanza(  n, s, i, u) {
        if (!done && types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
          n = split(suites, s, " ")
          for (i = 1; i <= n; i++) if (s[i] == want) { split(uris, u, " "); found(u[1]) }
        }
        types = uris = suites = enabled = ""
      }
      oneline {
        if ($1 != "deb") next
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == want) found($i)
        next
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { stanza(); next }
      { key = tolower($1); $1 = ""; sub(/^ +/, "") }
      key == "types:" { types = $0 }
      key == "uris:" { uris = $0 }
      key == "suites:" { suites = $0 }
      key == "enabled:" { enabled = $0 }
      END { stanza() }
    ' "$f") || return 1
    if [ -n "$uri" ]; then
      echo "$uri"
      return 0
    fi
  done
  return 1
}

mirror=$(apt_source_uri "$SUITE") || true
[ -n "$mirror" ] || die "this machine's apt sources name no Debian mirror for $SUITE"
security=$(apt_source_uri "$SUITE-security") || true

if [ -z "$root" ]; then
  root=$(mktemp -d /var/tmp/glyphgate-fresh.XXXXXX)
else
  [ ! -e "$root" ] || [ -z "$(ls -A "$root")" ] || die "$root is not empty: a fresh root needs a new directory"
  mkdir -p "$root"
fi
root=$(cd "$root" && pwd)
[ "$root" != / ] || die "the root cannot be /"
# mktemp's 0700 would keep the root's services that drop privileges out of /.
chmod 755 "$root"

mounts=()
bg_pid=""
STAGES=()
result=1

cleanup() {
  local status=$? i target
  set +e
  trap - ERR
  if [ -n "$bg_pid" ] && kill -0 "$bg_pid" 2>/dev/null; then
    echo "fresh-machine: stopping process group $bg_pid" >&2
    kill -TERM -- "-$bg_pid" 2>/dev/null
    sleep 2
    kill -KILL -- "-$bg_pid" 2>/dev/null
  fi
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    target=${mounts[i]}
    umount "$target" 2>/dev/null || umount -l "$target" ||
      echo "fresh-machine: cannot unmount $target" >&2
  done
  echo
  echo "fresh-machine: stage times"
  for i in "${STAGES[@]}"; do echo "  $i"; done
  local mounted
  mounted=$(findmnt -rn -o TARGET)
  if grep -q -F -- "$root/" <<<"$mounted"; then
    echo "fresh-machine: something is still mounted under $root; leaving it" >&2
  elif ((status == 0 && result == 0)) && [ -z "$keep" ]; then
    rm -rf --one-file-system -- "$root"
    echo "fresh-machine: removed $root"
  else
    echo "fresh-machine: the root stays in $root"
  fi
  if ((status == 0 && result == 0)); then
    echo "fresh-machine: passed"
  else
    echo "fresh-machine: FAILED" >&2
    ((status)) || status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# stage NAME COMMAND...: runs COMMAND in a process group of its own (so an
# interrupted run can stop all of it) and records its time and result.
stage() {
  local name=$1 start status
  shift
  echo "fresh-machine: == $name =="
  start=$(date +%s)
  set -m
  ("$@") &
  bg_pid=$!
  set +m
  status=0
  wait "$bg_pid" || status=$?
  bg_pid=""
  local took=$(($(date +%s) - start))
  STAGES+=("$(printf '%-12s %4dm%02ds  %s' "$name" $((took / 60)) $((took % 60)) \
    "$([ "$status" = 0 ] && echo ok || echo "FAILED (status $status)")")")
  echo "fresh-machine: == $name: ${STAGES[-1]#"$name"}"
  return "$status"
}

mount_in_root() {
  local target=$root$1
  shift
  mount "$@" "$target" || die "mount $* $target failed"
  mounts+=("$target")
}

bootstrap() {
  debootstrap --variant=minbase "$SUITE" "$root" "$mirror"
}

prepare_root() {
  # A bare Debian 12 machine's sources: the suite, its updates and, when this
  # machine has one, its security archive.
  rm -f "$root/etc/apt/sources.list"
  {
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' "$mirror" "$SUITE" "$SUITE"
    printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    if [ -n "$security" ]; then
      printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n' "$security" "$SUITE"
      printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    fi
  } >"$root/etc/apt/sources.list.d/debian.sources"
  # Packages must not start their services in the root: they would run on
  # this machine's network. A booted machine starts them; setup does not
  # rely on it (the run command starts its own redis-server).
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  [ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$root/etc/hosts"
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  # The tree as a fresh clone of it would be, with uncommitted edits.
  mkdir -p "$root$TREE_IN_ROOT"
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      [ -e "$src/$f" ] || [ -L "$src/$f" ] || continue
      printf '%s\0' "$f"
    done |
    tar -C "$src" --null -T - -cf - | tar -C "$root$TREE_IN_ROOT" -xf -
  [ -x "$root$TREE_IN_ROOT/scripts/setup.sh" ] || die "the copied tree has no scripts/setup.sh"
}

mount_all() {
  mount_in_root /proc -t proc proc
  mount_in_root /sys --bind /sys
  mount_in_root /dev --bind /dev
  mount_in_root /dev/pts --bind /dev/pts
  mount_in_root /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
  if [ -f /etc/npmrc ]; then
    touch "$root/etc/npmrc"
    mount_in_root /etc/npmrc --bind /etc/npmrc
    mount -o remount,bind,ro "$root/etc/npmrc" || die "cannot make $root/etc/npmrc read-only"
  fi
}

test_command() {
  chroot_exec "$root" "cd $TREE_IN_ROOT && scripts/setup.sh test"
}

serve_check() {
  unshare --net -- "$0" --serve-check "$root"
}

# The package's check: built here, installed, served, removed and purged in
# the root.
build_package() {
  "$src/scripts/setup.sh" package
}

install_package() {
  [ -n "$deb" ] || deb=$(ls "$src"/build-deb/glyphgate_*_amd64.deb | head -n 1)
  cp "$deb" "$root/root/"
  (chroot_exec "$root" "apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq /root/${deb##*/}")
  local mode
  # Names as the root knows them, not as this machine does.
  mode=$(chroot "$root" stat -c '%a %U %G' /etc/glyphgate/glyphgate.conf)
  [ "$mode" = "640 root glyphgate" ] || die "/etc/glyphgate/glyphgate.conf is $mode, not 640 root glyphgate"
  local link
  for link in glyphgate.conf tpl fonts; do
    [ -L "$root/var/lib/glyphgate/$link" ] || die "/var/lib/glyphgate/$link is no link"
  done
  # The links are absolute within the root: follow them there.
  (chroot_exec "$root" 'set -e; n=0; for f in /var/lib/glyphgate/fonts/*.ttf; do
      [ -f "$f" ] || { echo "$f points at no font file" >&2; exit 1; }; n=$((n + 1)); done
    [ $n -gt 0 ] || { echo "/var/lib/glyphgate/fonts holds no font" >&2; exit 1; }
    echo "fresh-machine: /var/lib/glyphgate/fonts: $n fonts"') || die "the fonts are not in place"
}

package_serve_check() {
  unshare --net -- "$0" --package-serve-check "$root"
}

# The installed package under a real systemd: the root booted as a container.
boot_check() {
  (chroot_exec "$root" "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd systemd-sysv dbus")
  local log=$root/tmp/glyphgate-boot.log nspawn leader="" i state score result
  # nspawn brings its own /dev, /proc and /sys and refuses a populated /dev,
  # so it runs in a mount namespace without the root's mounts; the stages
  # after it keep them.
  unshare --mount --propagation private -- /bin/bash -c '
      findmnt -rn -o TARGET | grep "^$1/" | sort -r | while read -r m; do umount "$m" || exit 1; done
      exec systemd-nspawn -D "$1" -b --private-network --register=no --keep-unit \
        --console=passive -M "$2"' boot "$root" "glyphgate-fresh-$$" >"$log" 2>&1 &
  nspawn=$!
  power_off() {
    [ -z "$leader" ] || nsenter -t "$leader" -a systemctl poweroff 2>/dev/null || true
    for i in $(seq 1 600); do kill -0 "$nspawn" 2>/dev/null || return 0; sleep 0.1; done
    echo "fresh-machine: the booted root (nspawn pid $nspawn) did not power off in 60 s; killing it" >&2
    kill -KILL "$nspawn" 2>/dev/null || true
  }
  trap power_off EXIT
  for i in $(seq 1 300); do
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [ -z "$leader" ] || break
    kill -0 "$nspawn" 2>/dev/null || { cat "$log" >&2; die "systemd-nspawn ended before the root booted"; }
    sleep 0.2
  done
  [ -n "$leader" ] || { cat "$log" >&2; die "no systemd in the booted root within 60 s"; }
  # systemctl answers once systemd's own socket is up; the boot is done when
  # it says running (or degraded: a unit of the base system failed).
  state=""
  for i in $(seq 1 600); do
    state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) break ;; esac
    kill -0 "$nspawn" 2>/dev/null || { cat "$log" >&2; die "the booted root stopped while starting"; }
    sleep 0.2
  done
  echo "fresh-machine: booted root (systemd pid $leader): ${state:-no answer}"
  case $state in running | degraded) ;; *) die "the root did not finish booting within 120 s" ;; esac
  nsenter -t "$leader" -a systemctl is-active --quiet glyphgate || {
    nsenter -t "$leader" -a systemctl status --no-pager glyphgate >&2 || true
    die "glyphgate.service is not active after the boot"
  }
  nsenter --net=/proc/"$leader"/ns/net -- "$0" --index-check
  score=$(nsenter -t "$leader" -a systemd-analyze security --no-pager glyphgate.service 2>&1 |
    sed -n 's/.*Overall exposure level for glyphgate.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || die "systemd-analyze security gave no exposure level for glyphgate.service"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || die "systemd-analyze security rates the unit $score, over 2.0"
  echo "fresh-machine: systemd-analyze security glyphgate.service: $score"
  local glog=$root/var/log/glyphgate/glyphgate.log stops
  # The serve stage stopped it once already; this stop must add its line.
  stops=$(grep -c 'received SIGTERM, stopped' "$glog" || true)
  nsenter -t "$leader" -a systemctl stop glyphgate
  result=$(nsenter -t "$leader" -a systemctl show -p Result --value glyphgate)
  [ "$result" = success ] || die "systemctl stop glyphgate ended with result \"$result\""
  (($(grep -c 'received SIGTERM, stopped' "$glog" || true) > stops)) ||
    die "the log does not say the service stopped on systemd's SIGTERM"
  echo "fresh-machine: systemctl stop glyphgate: success"
  power_off
  trap - EXIT
}

remove_and_purge() {
  (chroot_exec "$root" "DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq glyphgate")
  [ ! -e "$root/usr/sbin/glyphgate" ] || die "apt remove left /usr/sbin/glyphgate"
  local kept
  for kept in /etc/glyphgate/glyphgate.conf /var/lib/glyphgate /var/log/glyphgate/glyphgate.log; do
    [ -e "$root$kept" ] || die "apt remove took $kept, which only purge may take"
  done
  echo "fresh-machine: apt remove kept the settings, /var/lib/glyphgate and the log"
  (chroot_exec "$root" "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq glyphgate")
  for kept in /etc/glyphgate /var/lib/glyphgate /var/log/glyphgate; do
    [ ! -e "$root$kept" ] || die "apt purge left $kept"
  done
  echo "fresh-machine: apt purge took /etc/glyphgate, /var/lib/glyphgate and /var/log/glyphgate"
}

if [ -n "$package" ]; then
  echo "fresh-machine: the package; root $root, mirror $mirror${security:+, security $security}"
  if [ -z "$deb" ]; then
    stage package build_package
  else
    echo "fresh-machine: the package $deb (not built here)"
  fi
  stage debootstrap bootstrap
  stage prepare prepare_root
  mount_all
  stage install install_package
  stage serve package_serve_check
  [ -z "$boot" ] || stage boot boot_check
  stage purge remove_and_purge
  result=0
  exit 0
fi

echo "fresh-machine: root $root, mirror $mirror${security:+, security $security}"
stage debootstrap bootstrap
stage prepare prepare_root
mount_all
failed=()
stage test test_command || failed+=("scripts/setup.sh test")
stage run serve_check || failed+=("scripts/setup.sh run")
if ((${#failed[@]})); then
  echo "fresh-machine: failed in the root: ${failed[*]}" >&2
  exit 1
fi
result=0
