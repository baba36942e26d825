#!/usr/bin/env bash
# The soak: the whole service on loopback (Redis master, replica and three
# sentinels; the stand-in WAF; two instances behind nginx) under people,
# bots and faults on a schedule, for MINUTES minutes (default 60; 3 is the
# short form the test suite runs). Prints a table per minute and each check,
# writes build/soak.json (SOAK_JSON=path to choose), exits 1 when a check
# fails.
# Mounting a tmpfs for one instance's log directory needs root; without it
# the full-disk fault is skipped and the report says so.
#   bench/soak.sh [MINUTES]      (after scripts/setup.sh build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-$(pwd)/build}
SOAK_JSON=${SOAK_JSON:-$BUILD_DIR/soak.json}
export BUILD_DIR SOAK_JSON
command -v python3 >/dev/null || { echo "python3 is missing: apt-get install python3" >&2; exit 1; }
exec python3 bench/soak.py "${1:-60}"
