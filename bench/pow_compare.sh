#!/usr/bin/env bash
# The page's proof of work against a bot's, side by side on the same
# puzzles in one run: headless chromium running the page's own code
# (bench/pow_browser.mjs) and the native solver on every core
# (build/bench/pow_native), for SHA-256 at 16, 18, 20 and 22 bits and
# Argon2id at the shipped default. Prints per puzzle class the mean solve
# time and the tries per second of each, and their ratio (native/browser:
# the bot's advantage). Raw results go to build/pow_compare/.
#   bench/pow_compare.sh [puzzles per class, default 8]
# Needs: scripts/setup.sh test (playwright-core, hash-wasm copied into
# deploy/tpl/), cmake --build build --target pow_native.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-8}
out=build/pow_compare
mkdir -p "$out"
# The default Argon2id difficulty and memory, from the settings' own
# defaults (pow_difficulty empty means the algorithm's default).
argon_bits=$(sed -n 's/^.*return algorithm == PowAlgorithm::kArgon2id ? \([0-9]*\) : 0;.*$/\1/p' server/pow.cc)
argon_mem=$(sed -n 's/^ *{"pow_memory_kib", "\([0-9]*\)",.*$/\1/p' server/settings.cc)
[ -n "$argon_bits" ] && [ -n "$argon_mem" ] || { echo "cannot read the Argon2id defaults" >&2; exit 1; }
puzzles=()
for spec in sha256:16:0 sha256:18:0 sha256:20:0 sha256:22:0 "argon2id:$argon_bits:$argon_mem"; do
  for i in $(seq 1 "$n"); do
    # Hashes as issued: 16 letters and digits, a fixed list so both solvers
    # meet the same puzzles.
    puzzles+=("$spec:$(printf 'Bench%02d%s' "$i" "${spec//[:]/x}" | head -c 16)")
  done
done
echo "pow_compare: ${#puzzles[@]} puzzles; browser first, then native" >&2
node bench/pow_browser.mjs "${puzzles[@]}" >"$out/browser.json"
build/bench/pow_native "${puzzles[@]}" >"$out/native.jsonl"
python3 - "$out/browser.json" "$out/native.jsonl" <<'PY'
import json, sys
browser = json.load(open(sys.argv[1]))
native = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
assert all(r["verified"] for r in native), "a native proof the server refuses"
def classes(rows):
    out = {}
    for r in rows:
        out.setdefault((r["algorithm"], r["bits"], r["memoryKib"]), []).append(r)
    return out
b, nat = classes(browser), classes(native)
print("%-22s %6s %12s %12s %14s %14s %8s" % ("puzzle", "solves", "browser ms", "native ms",
      "browser try/s", "native try/s", "ratio"))
for key in b:
    br, nr = b[key], nat[key]
    # Tries: the nonces up to the one found (the browser's workers and the
    # native threads each take every k-th nonce, so the count is close).
    bt = sum(int(r["nonce"]) + 1 for r in br); bms = sum(r["ms"] for r in br)
    nt = sum(r["tries"] for r in nr); nms = sum(r["ms"] for r in nr)
    brate, nrate = bt / bms * 1000, nt / nms * 1000
    expected = 2 ** key[1]
    name = "%s %d bits%s" % (key[0], key[1], " %d KiB" % key[2] if key[0] == "argon2id" else "")
    print("%-22s %6d %12.0f %12.1f %14.1f %14.1f %7.1fx" % (name, len(br), bms / len(br), nms / len(nr),
          brate, nrate, nrate / brate))
    print("%-22s %6s %12.0f %12.1f   (expected: 2^%d tries at each rate)" % ("", "", expected / brate * 1000,
          expected / nrate * 1000, key[1]))
PY
