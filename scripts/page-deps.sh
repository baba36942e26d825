#!/usr/bin/env bash
# Installs the page's third-party script, hash-wasm (Argon2id in WebAssembly
# for the proof of work), from npm as deploy/tpl-deps/package-lock.json pins
# it, and prints the path of the one file the page loads. A node_modules/
# holding another version than the lock file names is installed again.
# Used by scripts/setup.sh (which copies the file into deploy/tpl/) and by
# the Debian package's build (which installs it with the pages). Needs node
# and npm.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../deploy/tpl-deps" && pwd)
cd "$dir"
want=$(node -p 'require("./package-lock.json").packages["node_modules/hash-wasm"].version') || {
  echo "page-deps: cannot read hash-wasm's version from deploy/tpl-deps/package-lock.json" >&2
  exit 1
}
have=$(node -p 'require("./node_modules/hash-wasm/package.json").version' 2>/dev/null) || have=none
if [ "$have" != "$want" ]; then
  echo "page-deps: installing hash-wasm $want in deploy/tpl-deps (npm ci)" >&2
  npm ci --no-audit --no-fund --loglevel=error >&2 || {
    echo "page-deps: npm ci in deploy/tpl-deps failed" >&2
    exit 1
  }
fi
echo "$dir/node_modules/hash-wasm/dist/argon2.umd.min.js"
