#!/usr/bin/env bash
# Instructions the proxy executes per forwarded request, counted by valgrind's callgrind: a figure
# that does not move with whatever else runs on the machine, unlike the rates of load.sh.
#
#   bench/instructions.sh [BIN ...]     default: ./build/release/quorvane
#
# For each binary and each kind of request (bypass JSON, the same body relayed to /v1/responses,
# bypass SSE, and with KINDS="... routed" the JSON request without the bypass header, which the
# fake local model classifies so that it is rewritten and forwarded), quorvane runs under
# callgrind with one worker against the fake upstream of load.sh (nginx), and curl sends the
# requests one after another on one kept-alive connection: first FEW, then MANY in a second run.
# The figure is (instructions of the MANY run - those of the FEW run) / (MANY - FEW), so start-up
# and shut-down cancel out. Requests go with "x-quorvane-bypass: true" and the 2.1 KB body of
# load.sh; the SSE answer is its static 5.7 KB stream.
#
# Tunables (environment): FEW (default 50), MANY (default 250), KINDS (default "bypass relay sse"); KEEP=DIR keeps each run's
# callgrind output there as KIND-COUNT.out, for callgrind_annotate.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
FEW=${FEW:-50}
MANY=${MANY:-250}
case ${1:-} in -h|--help) sed -n '2,/^set -euo/{/^set/!p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
BINS=("$@")
((${#BINS[@]})) || BINS=("$QUORVANE_BIN")
for bin in "${BINS[@]}"; do [[ -x $bin ]] || die "no binary at $bin"; done
QUORVANE_BIN=${BINS[0]}
command -v valgrind >/dev/null || die "valgrind is needed"

bench_setup
read -r P_UP P_LLM P_QV <<< "$(free_ports 3)"
start_fake_upstream "$P_UP" "$P_LLM"
wait_port "$P_UP" "the fake upstream"
write_bodies

# Instructions of one callgrind run of `bin` serving `count` requests of `kind`.
count_run() {  # bin kind count
  local bin=$1 kind=$2 count=$3 dir=$TMP/run-$RANDOM
  local path=/v1 body=$TMP/json.json endpoint=chat/completions
  [[ $kind == sse ]] && { path=/sse/v1; body=$TMP/sse.json; }
  [[ $kind == relay ]] && endpoint=responses
  mkdir -p "$dir"
  cat > "$dir/quorvane.yaml" <<EOF
server:
  bind: "127.0.0.1:$P_QV"
  upstream-url: "http://127.0.0.1:$P_UP$path"
  workers: 1
llm:
  endpoint: "http://127.0.0.1:$P_LLM/v1/chat/completions"
logging:
  level: "warn"
EOF
  # Under valgrind the binary does not start itself again with its malloc tunable: given here.
  (cd "$dir" && GLIBC_TUNABLES=glibc.malloc.tcache_count=64 exec valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$bin" \
    --config "$dir/quorvane.yaml" > "$dir/log" 2>&1) &
  local pid=$!
  wait_port "$P_QV" "quorvane under callgrind"
  local args=() i bypass=(-H 'x-quorvane-bypass: true')
  [[ $kind == routed ]] && bypass=()
  for ((i = 0; i < count; i++)); do
    ((i)) && args+=(--next)
    args+=(-s -o /dev/null -H 'content-type: application/json' "${bypass[@]}"
      --data-binary "@$body" "http://127.0.0.1:$P_QV/v1/$endpoint")
  done
  curl "${args[@]}"
  kill -TERM "$pid"
  wait "$pid" || true
  [[ -n ${KEEP:-} ]] && mkdir -p "$KEEP" && cp "$dir/cg.out" "$KEEP/$kind-$count.out"
  awk '/^summary:/ { print $2 }' "$dir/cg.out"
}

printf '| binary | request | instructions / request |\n|---|---|---|\n'
for bin in "${BINS[@]}"; do
  for kind in ${KINDS:-bypass relay sse}; do
    few=$(count_run "$bin" "$kind" "$FEW")
    many=$(count_run "$bin" "$kind" "$MANY")
    printf '| %s | %s | %s |\n' "$bin" "$kind" "$(((many - few) / (MANY - FEW)))"
  done
done
