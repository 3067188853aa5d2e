#!/usr/bin/env bash
# Time to first byte of a streamed request, with and without `routing.classify-streams`.
#
#   bench/ttfb.sh [N]     N sequential streamed requests per case (default 300)
#
# The fake upstream and the fake local LLM (nginx, as in load.sh) answer at once, so the
# difference between the cases is what quorvane adds: the classification round trip to the
# local model, the routing and the rewriting of the request. Cases: straight to the upstream;
# through quorvane with streams unclassified (the default); through quorvane with
# classify-streams on, uncached; and with the classification cache on (one task repeated).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-300}
[[ $N =~ ^[0-9]+$ && $N -gt 0 ]] || die "usage: $0 [N]"
bench_setup

read -r P_UP P_LLM P_OFF P_ON P_CACHE < <(free_ports 5)
start_fake_upstream "$P_UP" "$P_LLM" 1
wait_port "$P_UP" "the fake upstream"
routing=$'routing:\n  local-only-intents: [SHELL, META]\n  remote-only-intents: [ARCHITECTURE, EXPLORATION]\n  classify-streams: true'
start_quorvane off "$P_OFF" "http://127.0.0.1:$P_UP/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions"
start_quorvane on "$P_ON" "http://127.0.0.1:$P_UP/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions" 120 "$routing"
start_quorvane cache "$P_CACHE" "http://127.0.0.1:$P_UP/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions" 120 \
  "$routing"$'\n  classification-cache-entries: 1024'
for p in "$P_OFF" "$P_ON" "$P_CACHE"; do wait_port "$p" quorvane; done

body='{"model":"m","messages":[{"role":"system","content":"You are a coding agent."},{"role":"user","content":"please review the parser in src/parse.c and suggest fixes"}],"stream":true}'
measure() {  # name, port
  local i out=$TMP/$1.ttfb
  : > "$out"
  for ((i = 0; i < N; i++)); do
    curl -s -o /dev/null -w '%{time_starttransfer}\n' -H 'content-type: application/json' \
      -H 'authorization: Bearer sse' --data "$body" "http://127.0.0.1:$2/v1/chat/completions" >> "$out"
  done
}
measure direct "$P_UP"
measure off "$P_OFF"
measure on "$P_ON"
measure cache "$P_CACHE"

python3 - "$TMP" "$N" <<'PY'
import statistics, sys
tmp, n = sys.argv[1], int(sys.argv[2])
def load(name):
    return sorted(float(x) * 1e6 for x in open(f"{tmp}/{name}.ttfb") if x.strip())
cases = [("direct to the upstream", "direct"), ("quorvane, streams unclassified (default)", "off"),
         ("quorvane, classify-streams", "on"), ("quorvane, classify-streams + cache", "cache")]
base = statistics.median(load("off"))
print(f"time to first byte over {n} sequential streamed requests (µs)")
print(f"{'case':44} {'median':>8} {'p90':>8}  {'median added by classification':>30}")
for label, name in cases:
    v = load(name)
    med, p90 = statistics.median(v), v[int(len(v) * 0.9) - 1]
    added = "" if name in ("direct", "off") else f"{med - base:+.0f}"
    print(f"{label:44} {med:8.0f} {p90:8.0f}  {added:>30}")
PY
grep -c 'falling back to fast classifier' "$TMP/on/log" >/dev/null && echo "note: quorvane fell back to keywords (the fake LLM failed)" || true
