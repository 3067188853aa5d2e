#!/usr/bin/env bash
# Many concurrent keep-alive connections held open against the proxy at a low request rate.
#
#   bench/connections.sh [h1] [h2]        default: h1, then h2 (each about 2.5 minutes)
#
# For each protocol a fresh quorvane takes CONNS client connections (bench/conn_hold.py, Python
# asyncio, one connection per client; HTTP/2 is cleartext with prior knowledge). Each connection
# answers one request before it counts as open; once all are open they are held for HOLD seconds,
# each sending a request about every INTERVAL seconds: alternately GET /health and a bypassed
# POST /v1/chat/completions with a small JSON body, which quorvane forwards to the fake upstream
# (nginx, as in load.sh). Every SAMPLE seconds the script records quorvane's VmRSS, open
# descriptors and threads, and the established connections on its client and upstream sides, in
# $TMP/<proto>-samples.csv. A summary per protocol is printed at the end.
#
# Exits non-zero if quorvane died, if a connection could not be opened or was not held to the
# end, or if a request failed.
#
# Tunables (environment): CONNS (default 10000), HOLD (seconds, default 60), INTERVAL (seconds
# between the requests of one connection, default 10), OPEN_TIMEOUT (seconds for the opening
# phase, default 120), SAMPLE (seconds, default 2), ROUNDS (client runs one after the other against
# the same quorvane, default 1: a second round shows whether memory kept after the first is
# reused), LOAD_NICE (niceness of the client, default 0), QUORVANE_BIN, KEEP_TMP=1 (keep the temp dir with the logs and CSV files).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
CONNS=${CONNS:-10000}
HOLD=${HOLD:-60}
INTERVAL=${INTERVAL:-10}
OPEN_TIMEOUT=${OPEN_TIMEOUT:-120}
SAMPLE=${SAMPLE:-2}
ROUNDS=${ROUNDS:-1}
LOAD_NICE=${LOAD_NICE:-0}

PROTOS=()
while (($#)); do
  case $1 in
    h1|h2) PROTOS+=("$1") ;;
    -h|--help) sed -n '2,/^set -euo/{/^set/!p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see $0 --help)" >&2; exit 2 ;;
  esac
  shift
done
((${#PROTOS[@]})) || PROTOS=(h1 h2)

bench_setup

# Descriptors: the client and quorvane each hold one per connection (quorvane also its pooled
# upstream connections and a few of its own); each process has its own limit.
need_fds=$((CONNS + 512))
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < need_fds)); then
  die "open-file limit $(ulimit -n) (the hard limit) is too low for $CONNS connections, which need about $need_fds descriptors in the client and in quorvane; lower CONNS"
fi

read -r P_UP P_LLM P_H1 P_H2 <<< "$(free_ports 4)"
start_fake_upstream "$P_UP" "$P_LLM"
wait_port "$P_UP" "the fake upstream"
wait_port "$P_LLM" "the fake LLM"
write_bodies

load0=$(cut -d' ' -f1-3 /proc/loadavg)
echo "quorvane $QUORVANE_BIN; $(machine_note); open-file limit $(ulimit -n)"
echo "$CONNS connections per protocol, held ${HOLD}s, one request per connection about every ${INTERVAL}s"

FAILED=0
SUMMARY=$TMP/summary.md
: > "$SUMMARY"

round() {  # proto
  local proto=$1 port name pid
  if [[ $proto == h1 ]]; then port=$P_H1; else port=$P_H2; fi
  name=qv_$proto
  start_quorvane "$name" "$port" "http://127.0.0.1:$P_UP/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions"
  wait_port "$port" "quorvane ($proto)"
  pid=PID_$name
  pid=${!pid}

  # One request of each kind through the proxy first, so the start figures are of a process that
  # has served (and pooled an upstream connection).
  local code
  code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health" || true)
  [[ $code == 200 ]] || die "quorvane ($proto) answered $code to /health (KEEP_TMP=1 keeps $TMP/$name/log)"
  code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' -X POST -H 'content-type: application/json' \
    -H 'x-quorvane-bypass: true' --data-binary "@$TMP/json.json" "http://127.0.0.1:$port/v1/chat/completions" || true)
  [[ $code == 200 ]] || die "quorvane ($proto) answered $code to a bypass request (KEEP_TMP=1 keeps $TMP/$name/log)"

  local rn
  for ((rn = 1; rn <= ROUNDS; rn++)); do
    client_round "$proto" "$port" "$name" "$pid" "$rn" || break
  done
  kill -TERM "$pid" 2>/dev/null || true
}

# One run of the client against the running quorvane; returns 1 if quorvane died.
client_round() {  # proto port name pid round
  local proto=$1 port=$2 name=$3 pid=$4 rn=$5 tag=$1
  ((ROUNDS == 1)) || tag=$proto-round$rn
  local rss0 fd0 csv=$TMP/$tag-samples.csv t0 out=$TMP/$tag-client.log
  rss0=$(vm "$pid" VmRSS)
  fd0=$(fd_count "$pid")
  echo
  echo "== $tag: quorvane pid $pid, VmRSS $(mib "$rss0") MiB, $fd0 descriptors; opening $CONNS connections ..."
  echo "t_s,vmrss_kib,fds,threads,client_conns,upstream_conns" > "$csv"
  t0=$(date +%s)
  timeout $((OPEN_TIMEOUT + HOLD + 60)) nice -n "$LOAD_NICE" python3 "$ROOT/bench/conn_hold.py" --port "$port" \
    --conns "$CONNS" --proto "$proto" --hold "$HOLD" --interval "$INTERVAL" --open-timeout "$OPEN_TIMEOUT" \
    --progress 10 > "$out" 2>&1 &
  local client=$!
  PIDS+=("$client")

  local rss_peak=$rss0 fd_peak=$fd0 est_peak=0 up_peak=0 r f th e u shown=0
  while kill -0 "$client" 2>/dev/null; do
    r=$(vm "$pid" VmRSS); f=$(fd_count "$pid")
    th=$(awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    e=$(established sport "$port"); u=$(established dport "$P_UP")
    echo "$(($(date +%s) - t0)),${r:-0},$f,${th:-0},$e,$u" >> "$csv"
    ((${r:-0} > rss_peak)) && rss_peak=$r
    ((f > fd_peak)) && fd_peak=$f
    ((e > est_peak)) && est_peak=$e
    ((u > up_peak)) && up_peak=$u
    # Relay the client's progress lines as they come.
    local lines
    lines=$(wc -l < "$out")
    if ((lines > shown)); then sed -n "$((shown + 1)),${lines}p" "$out" | sed "s/^/  $proto client: /"; shown=$lines; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep "$SAMPLE"
  done
  local client_rc=0
  wait "$client" || client_rc=$?
  sed -n "$((shown + 1)),\$p" "$out" | grep -v '^RESULT' | sed "s/^/  $proto client: /" || true

  local alive=1
  kill -0 "$pid" 2>/dev/null || alive=0
  # The end figures: after the client has closed everything and quorvane has had time to notice.
  sleep 5
  local rss1=0 fd1=0 hwm=0 est1=0
  if ((alive)) && kill -0 "$pid" 2>/dev/null; then
    rss1=$(vm "$pid" VmRSS); fd1=$(fd_count "$pid"); hwm=$(vm "$pid" VmHWM); est1=$(established sport "$port")
  else
    alive=0
  fi
  local errors_logged
  errors_logged=$(grep -c 'ERROR' "$TMP/$name/log" || true)

  local result
  result=$(grep -m1 '^RESULT ' "$out" | cut -d' ' -f2- || true)
  [[ -n $result ]] || result='{}'
  local title=$proto
  ((ROUNDS == 1)) || title="$proto, round $rn of $ROUNDS (same quorvane)"
  python3 - "$result" "$title" "$CONNS" "$HOLD" "$INTERVAL" "$rss0" "$rss_peak" "$hwm" "$rss1" "$fd0" "$fd_peak" "$fd1" \
    "$est_peak" "$up_peak" "$est1" "$alive" "$errors_logged" "$load0" "$(cut -d' ' -f1-3 /proc/loadavg)" \
    "$(($(date +%s) - t0))" >> "$SUMMARY" <<'EOF'
import json, sys
(r, proto, conns, hold, interval, rss0, rss_peak, hwm, rss1, fd0, fd_peak, fd1, est_peak, up_peak, est1,
 alive, errors_logged, load0, load1, secs) = sys.argv[1:]
r = json.loads(r)
mib = lambda k: "%.1f MiB" % (int(k) / 1024)
def kv(d):
    return ", ".join("%s %s" % (k, v) for k, v in sorted(d.items())) if d else "none"
if r:
    lat = r["latency_ms"]
    rows = [
        ("connections opened (each answered one request)",
         "%d of %s in %.1f s; open failures: %s" % (r["opened"], conns, r["open_secs"], kv(r["open_failures"]))),
        ("connections held to the end of the hold, error-free", "%d (client side); %s established on quorvane's port at the peak" % (r["held_to_end"], est_peak)),
        ("closed early by the server", str(r["closed_early"])),
        ("requests done", "%d (health %d, bypass chat %d) in %.0f s, p50 %s ms, p99 %s ms, max %s ms" % (
            r["requests_total"], r["requests"]["health"], r["requests"]["chat"], r["secs"], lat["p50"], lat["p99"], lat["max"])),
        ("request errors (read, timeout, non-2xx)", kv(r["errors"])),
    ]
else:
    rows = [("client", "no result (see the client log)")]
rows += [
    ("quorvane VmRSS start / peak / end", "%s / %s / %s (VmHWM %s)" % (mib(rss0), mib(rss_peak), mib(rss1), mib(hwm))),
    ("quorvane descriptors start / peak / end", "%s / %s / %s" % (fd0, fd_peak, fd1)),
    ("quorvane upstream connections at the peak", up_peak),
    ("established client connections 5 s after the client closed", est1),
    ("quorvane alive at the end / ERROR lines logged", "%s / %s" % ("yes" if alive == "1" else "NO", errors_logged)),
]
print("### %s: %s connections, held %s s, a request every %s s on each" % (proto, conns, hold, interval))
print()
print("Load average before / after: %s / %s." % (load0, load1))
print()
print("| Figure | Value |")
print("|---|---|")
for k, v in rows:
    print("| %s | %s |" % (k, v))
print()
EOF
  echo "  samples: $csv"
  if ((!alive)); then echo "  quorvane ($proto) DIED during the run" >&2; FAILED=1; fi
  if ((client_rc != 0)); then echo "  the client reports failures (exit $client_rc)" >&2; FAILED=1; fi
  if ((errors_logged > 0)); then echo "  quorvane logged $errors_logged ERROR lines" >&2; FAILED=1; fi
  ((alive))
}

for proto in "${PROTOS[@]}"; do round "$proto"; done

echo
cat "$SUMMARY"
if ((FAILED)); then echo "connections.sh: FAILED" >&2; exit 1; fi
echo "connections.sh: passed"
