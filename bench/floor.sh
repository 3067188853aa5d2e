#!/usr/bin/env bash
# How far quorvane's forward path is above the floor of its runtime: bypassed JSON requests, at
# CONNS connections over HTTP/1.1, through nginx, through quorvane, and through floor_relay, a bare
# relay on the same Asio coroutines, executor and threads (bench/floor_relay.cpp), alone and with
# each of three pieces of quorvane's work added (--beast: both heads parsed by Beast into field
# lists; --json: both bodies parsed by simdjson; --timer: a read timeout armed and cancelled;
# --layers=16: the upstream reached through 16 coroutine calls, about as deep as quorvane's path)
# and with the first three. ROUNDS interleaved rounds, so that a burst of other work falls on all
# alike.
#
#   bench/floor.sh [CONNS]     default 64
#
# Reported per path, averaged over the rounds: req/s, user and system CPU µs a request (`/proc`
# ticks of the proxy's threads, nginx's workers summed) and involuntary context switches a request.
#
# Nothing is built here: the binaries are ./build/release/quorvane and
# ./build/release/bench/floor_relay (`make release`), or QUORVANE_BIN=/path and FLOOR_BIN=/path.
# Tunables (environment): DURATION (seconds per run, default 4), ROUNDS (default 3).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
DURATION=${DURATION:-4}
ROUNDS=${ROUNDS:-3}
case ${1:-} in
  -h|--help) sed -n '2,/^set -euo/{/^set/!p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
CONNS=${1:-64}
FLOOR_BIN=${FLOOR_BIN:-$(dirname "$QUORVANE_BIN")/bench/floor_relay}
[[ -x $FLOOR_BIN ]] || die "no floor_relay at $FLOOR_BIN: build the release tree first (make release)"

# user ticks, system ticks and involuntary switches of the given processes' threads
thread_sums() {
  local u=0 s=0 n=0 pid task a b
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      read -r a b < <(awk '{ print $14, $15 }' "$task/stat")
      u=$((u + a)); s=$((s + b))
      n=$((n + $(awk '/^nonvoluntary_ctxt/ { print $2 }' "$task/status")))
    done
  done
  echo "$u $s $n"
}

bench_setup
read -r P_UP P_LLM P_NG P_QV P_F0 P_F1 P_F2 P_F3 P_F4 P_F5 <<< "$(free_ports 10)"
start_fake_upstream "$P_UP" "$P_LLM"
start_nginx ref "$(nginx_common ref)
worker_processes 2;
events { worker_connections 16384; }
http {
$(nginx_http_common ref)
  upstream upstream_pool { server 127.0.0.1:$P_UP; keepalive 64; keepalive_requests 10000000; }
  proxy_http_version 1.1;
  proxy_set_header Connection \"\";
  server { listen 127.0.0.1:$P_NG backlog=4096; location / { proxy_pass http://upstream_pool; } }
}"
start_quorvane qv "$P_QV" "http://127.0.0.1:$P_UP/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions"
workers=$(nproc)
names=(floor floor+beast floor+json floor+timer floor+layers floor+all)
flags=("" "--beast" "--json" "--timer" "--layers=16" "--beast --json --timer")
ports=("$P_F0" "$P_F1" "$P_F2" "$P_F3" "$P_F4" "$P_F5")
for i in "${!names[@]}"; do
  # shellcheck disable=SC2086  # the flags are words
  "$FLOOR_BIN" "${ports[$i]}" "$P_UP" /v1/chat/completions "$workers" ${flags[$i]} > "$TMP/floor-$i.log" 2>&1 &
  PIDS+=($!)
  eval "PID_floor$i=$!"
done
wait_port "$P_UP" "the fake upstream"; wait_port "$P_NG" nginx; wait_port "$P_QV" quorvane
for port in "${ports[@]}"; do wait_port "$port" floor_relay; done
write_bodies
wrk_script "$TMP/w.lua" "$TMP/json.json" 1 0

targets=(nginx quorvane "${names[@]}")
declare -A port_of pids_of
port_of[nginx]=$P_NG; pids_of[nginx]=$(cat "/proc/$PID_ref/task/$PID_ref/children")
port_of[quorvane]=$P_QV; pids_of[quorvane]=$PID_qv
for i in "${!names[@]}"; do
  port_of[${names[$i]}]=${ports[$i]}
  pid=PID_floor$i; pids_of[${names[$i]}]=${!pid}
done
for t in "${targets[@]}"; do
  body=$(curl -s -H 'content-type: application/json' -d @"$TMP/json.json" "http://127.0.0.1:${port_of[$t]}/v1/chat/completions")
  [[ $body == *'"usage"'* ]] || die "$t did not relay the answer: $body"
  wrk -t1 -c"$CONNS" -d1s -s "$TMP/w.lua" "http://127.0.0.1:${port_of[$t]}/v1/chat/completions" > /dev/null
done

: > "$TMP/rows"
for ((round = 0; round < ROUNDS; round++)); do
  for t in "${targets[@]}"; do
    # shellcheck disable=SC2086  # nginx has two worker pids
    read -r u0 s0 i0 <<< "$(thread_sums ${pids_of[$t]})"
    line=$(timeout $((DURATION + 20)) wrk -t1 -c"$CONNS" -d"${DURATION}s" --timeout 5s -s "$TMP/w.lua" \
      "http://127.0.0.1:${port_of[$t]}/v1/chat/completions" | grep -m1 '^RESULT') || die "wrk failed against $t"
    # shellcheck disable=SC2086
    read -r u1 s1 i1 <<< "$(thread_sums ${pids_of[$t]})"
    read -r _ rps _ _ n err st <<< "$line"
    ((err == 0 && st == 0)) || die "$t: $err socket errors, $st bad statuses"
    echo "$t $rps $((u1 - u0)) $((s1 - s0)) $((i1 - i0)) $n" >> "$TMP/rows"
  done
done

machine_note
echo "bypassed JSON over HTTP/1.1, $CONNS connections, $ROUNDS rounds of ${DURATION}s, means over the rounds"
echo
echo "| Path | req/s | user µs a request | system µs a request | involuntary switches a request |"
echo "|---|---|---|---|---|"
for t in "${targets[@]}"; do
  awk -v t="$t" '$1 == t { r += $2; u += $3; s += $4; i += $5; n += $6; k++ }
    END { printf "| %s | %.0f | %.1f | %.1f | %.3f |\n", t, r / k, u * 10000 / n, s * 10000 / n, i / n }' "$TMP/rows"
done
