#!/usr/bin/env bash
# Latency a proxy adds at one connection: one wrk connection sends bypassed JSON requests one
# after another straight to the fake upstream, through nginx and through quorvane, in ROUNDS
# interleaved rounds so that a burst of other work on the machine falls on all three alike.
#
#   bench/latency.sh [--record]
#
# Reported per path: mean and p99 of each round (the median round's figures), and what each
# proxy adds to the direct path's mean and p99. Both proxies use upstream keep-alive.
#
# Nothing is built here: the binary is ./build/release/quorvane (`make release`), or
# QUORVANE_BIN=/path. Tunables (environment): DURATION (seconds per run, default 5), ROUNDS
# (default 5).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-5}
RECORD=0
case ${1:-} in
  --record) RECORD=1 ;;
  -h|--help) sed -n '2,/^set -euo/{/^set/!p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "unknown argument: $1 (see $0 --help)" >&2; exit 2 ;;
esac

bench_setup
read -r P_UP P_LLM P_QV P_NG <<< "$(free_ports 4)"
start_fake_upstream "$P_UP" "$P_LLM"
write_bodies
start_quorvane qv "$P_QV" "http://127.0.0.1:$P_UP/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions"
start_nginx ref "$(nginx_common ref)
worker_processes auto;
events { worker_connections 1024; }
http {
$(nginx_http_common ref)
  upstream upstream_pool { server 127.0.0.1:$P_UP; keepalive 64; keepalive_requests 10000000; }
  proxy_http_version 1.1;
  proxy_set_header Connection \"\";
  server { listen 127.0.0.1:$P_NG; location / { proxy_pass http://upstream_pool; } }
}"
wait_port "$P_UP" "the fake upstream"
wait_port "$P_QV" quorvane
wait_port "$P_NG" nginx

lua=$TMP/latency.lua
{
  echo 'local f = assert(io.open("'"$TMP/json.json"'", "rb")); local body = f:read("*a"); f:close()'
  echo 'wrk.method = "POST"; wrk.body = body'
  echo 'wrk.headers["Content-Type"] = "application/json"; wrk.headers["x-quorvane-bypass"] = "true"'
  cat <<'LUA'
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.1f %d %d\n", latency.mean, latency:percentile(99), summary.requests,
    e.connect + e.read + e.write + e.timeout + e.status))
end
LUA
} > "$lua"

declare -A URL=([direct]="http://127.0.0.1:$P_UP/v1/chat/completions"
  [nginx]="http://127.0.0.1:$P_NG/v1/chat/completions" [quorvane]="http://127.0.0.1:$P_QV/v1/chat/completions")
PATHS=(direct nginx quorvane)
for p in "${PATHS[@]}"; do wrk -t1 -c1 -d1s -s "$lua" "${URL[$p]}" > /dev/null; done  # warm the pools
for ((round = 1; round <= ROUNDS; round++)); do
  for p in "${PATHS[@]}"; do
    line=$(timeout $((DURATION + 20)) wrk -t1 -c1 -d"${DURATION}s" -s "$lua" "${URL[$p]}" | grep -m1 '^RESULT') ||
      die "wrk failed on $p"
    read -r _ mean p99 n errors <<< "$line"
    ((errors == 0)) || die "$errors errors on $p"
    printf '%s %s %s %s\n' "$p" "$round" "$mean" "$p99" >> "$TMP/rounds"
  done
done

# The median round of each path, by mean; the p99 is that of the same round.
report=$TMP/report
{
  machine_note
  echo "one connection, $ROUNDS rounds of ${DURATION}s per path, bypassed 2.1 KB JSON; figures of the median round (µs)"
  echo
  echo '| Path | mean | p99 | mean added | p99 added |'
  echo '|---|---|---|---|---|'
  for p in "${PATHS[@]}"; do
    awk -v p="$p" '$1 == p { print $3, $4 }' "$TMP/rounds" | sort -n | awk -v r="$ROUNDS" 'NR == int((r + 1) / 2)'
  done | awk 'NR == 1 { dm = $1; dp = $2; printf "| direct | %.0f | %.0f | - | - |\n", $1, $2; next }
    { printf "| %s | %.0f | %.0f | %+.0f | %+.0f |\n", (NR == 2 ? "nginx" : "quorvane"), $1, $2, $1 - dm, $2 - dp }'
} > "$report"
cat "$report"
((RECORD)) && record latency "$report" '## Latency at one connection (`latency.sh`)'
exit 0
