#!/usr/bin/env bash
# Load benchmark of the proxy against nginx as a plain reverse proxy.
#
#   bench/load.sh [--record]              throughput and latency scenarios (about 3.5 minutes)
#   bench/load.sh streams N [h1|h2] [--record]
#                                         RSS of quorvane holding N concurrent SSE streams
#                                         (HTTP/1.1, one connection each, or HTTP/2 multiplexed)
#
# Both proxies sit in front of the same fake upstream (nginx answering fixed bodies) on
# 127.0.0.1 and get the same load in the same run, so every figure is reported as a ratio to
# nginx. HTTP/1.1 load comes from wrk, HTTP/2 (cleartext, prior knowledge) from h2load.
#
# Scenarios:
#   bypass  non-streaming JSON with "x-quorvane-bypass: true": quorvane relays it unchanged.
#   routed  the same request without the header: quorvane asks the fake local LLM for a
#           classification (REVIEW, 0.9 -> local_then_remote), rewrites the messages and then
#           forwards. nginx just proxies, so this ratio is not like for like: it shows what the
#           classification round trip costs.
#   relay   the same body POSTed to /v1/responses, which quorvane relays as it comes (no
#           classification, no bypass header needed) while it reads the answer's usage.
#   sse     "stream": true; the upstream answers a static SSE body of about 4 KB that both
#           proxies stream back (nginx with proxy_buffering off, as for any SSE backend).
#   half    bypass at about half of quorvane's peak HTTP/1.1 rate (paced wrk connections),
#           against the upstream directly, through nginx and through quorvane: p99 added
#           latency = p99 through the proxy - p99 direct.
#
# Nothing is built here: the binary is ./build/release/quorvane (`make release`), or
# QUORVANE_BIN=/path. Everything runs in a temporary directory that is removed at the end;
# only --record writes outside it, updating the "Proxy load" section of bench/RESULTS.md.
#
# Tunables (environment): DURATION (seconds per run, default 8), CONNS (wrk connection counts,
# default "16 64"), H2_CONNS (default 16), H2_STREAMS (streams per connection, default 16),
# NGINX_WORKERS (reference proxy workers, default auto), KEEP_TMP=1 (keep the temp dir),
# STREAM_HOLD (seconds the N streams stay open in streams mode, default 10), STREAM_BODY_BYTES
# (streams mode: pad each request body by about this many bytes, default 0: 105-byte bodies).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
DURATION=${DURATION:-8}
CONNS=${CONNS:-"16 64"}
H2_CONNS=${H2_CONNS:-16}
H2_STREAMS=${H2_STREAMS:-16}
NGINX_WORKERS=${NGINX_WORKERS:-auto}
STREAM_HOLD=${STREAM_HOLD:-10}
STREAM_BODY_BYTES=${STREAM_BODY_BYTES:-0}

MODE=load
STREAMS=0
STREAM_PROTO=h1
RECORD=0
while (($#)); do
  case $1 in
    --record) RECORD=1 ;;
    streams)
      MODE=streams
      STREAMS=${2:-}
      [[ $STREAMS =~ ^[0-9]+$ && $STREAMS -gt 0 ]] || { echo "usage: $0 streams N [h1|h2] [--record]" >&2; exit 2; }
      shift
      if [[ ${2:-} == h1 || ${2:-} == h2 ]]; then STREAM_PROTO=$2; shift; fi ;;
    -h|--help) sed -n '2,/^set -euo/{/^set/!p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see $0 --help)" >&2; exit 2 ;;
  esac
  shift
done

bench_setup

if [[ $MODE == streams ]]; then
  # Over HTTP/1.1 each stream holds two descriptors in the proxy (client and upstream side);
  # over HTTP/2 the client side is a few multiplexed connections.
  if [[ $STREAM_PROTO == h1 ]]; then need_fds=$((STREAMS * 2 + 64)); else need_fds=$((STREAMS + STREAMS / 50 + 64)); fi
  raise_nofile "$need_fds" "$STREAMS $STREAM_PROTO streams in quorvane (try 'streams $STREAMS h2')"
fi

RECORD_HEADING='## Proxy load (`load.sh`)'

#
# streams mode
#
if [[ $MODE == streams ]]; then
  read -r P_SLOW P_QV P_LLM <<< "$(free_ports 3)"
  # Streams last long enough for the slowest opening (120 s) plus the hold.
  python3 "$ROOT/bench/slow_sse.py" serve --port "$P_SLOW" --duration 240 --interval 1 > "$TMP/slow.log" 2>&1 &
  PIDS+=($!)
  wait_port "$P_SLOW" "the slow SSE upstream"
  start_quorvane qv "$P_QV" "http://127.0.0.1:$P_SLOW/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions" 600
  wait_port "$P_QV" quorvane
  probe=$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' -X POST -H 'content-type: application/json' \
    -d '{"model":"m","stream":true,"messages":[{"role":"user","content":"x"}]}' \
    "http://127.0.0.1:$P_QV/v1/chat/completions" || true)
  [[ $probe == 200 ]] || die "quorvane answered $probe to a streaming request (see $TMP/qv/log); KEEP_TMP=1 keeps it"
  rss0=$(vm "$PID_qv" VmRSS)
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "quorvane idle (one stream served): VmRSS $(mib "$rss0") MiB; opening $STREAMS streams ..."
  streams_open "$P_QV" "$STREAM_PROTO" "$STREAMS" "$STREAM_BODY_BYTES"
  streams_sample "$PID_qv"
  fds=$(fd_count "$PID_qv")
  threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$PID_qv/status")
  streams_close
  sleep 2
  rss_after=$(vm "$PID_qv" VmRSS)
  sleep 8
  rss_later=$(vm "$PID_qv" VmRSS)
  hwm=$(vm "$PID_qv" VmHWM)
  per_stream=$(awk -v a="$RSS_OPEN" -v b="$rss0" -v n="$OPENED" 'BEGIN { if (n > 0) printf "%.1f", (a - b) / n; else print "?" }')
  {
    body_note=""
    ((STREAM_BODY_BYTES > 0)) && body_note=", request bodies padded by $STREAM_BODY_BYTES bytes"
    echo "### Streams run of $(date -u +%Y-%m-%d) ($STREAMS streams requested over $STREAM_PROTO$body_note)"
    echo
    echo "Machine: $(nproc) cores, load average before the run $load0; client and slow upstream are Python asyncio on the same cores; open-file limit $(ulimit -n). The upstream sends one event per second on each stream."
    echo
    echo "| Figure | Value |"
    echo "|---|---|"
    echo "| streams open at once | $OPENED ($(cut -d' ' -f3- <<< "$OPEN_LINE")) |"
    echo "| while held | $(cut -d' ' -f2- <<< "$HELD_LINE") |"
    echo "| quorvane VmRSS before | $(mib "$rss0") MiB |"
    echo "| quorvane VmRSS with the streams open (max of 1 s samples) | $(mib "$RSS_OPEN") MiB |"
    echo "| per stream | $per_stream KiB |"
    echo "| quorvane VmRSS at the last sample with the streams open | $(mib "$RSS_LAST") MiB |"
    echo "| quorvane VmHWM | $(mib "$hwm") MiB |"
    echo "| quorvane VmRSS 2 s / 10 s after the streams closed | $(mib "$rss_after") / $(mib "$rss_later") MiB |"
    echo "| quorvane descriptors / threads with the streams open | $fds / $threads |"
    echo "| quorvane CPU while holding them (100% = one core) | $CPU_SHARE |"
  } > "$TMP/streams.md"
  echo
  cat "$TMP/streams.md"
  if ((RECORD)); then record "streams-$STREAM_PROTO$( ((STREAM_BODY_BYTES > 0)) && echo -padded)" "$TMP/streams.md" "$RECORD_HEADING"; fi
  exit 0
fi

#
# load mode
#
read -r P_UP P_LLM P_NG1 P_NG2 P_NGS1 P_NGS2 P_QV P_QVS <<< "$(free_ports 8)"

start_fake_upstream "$P_UP" "$P_LLM"

# Reference: nginx as a plain reverse proxy with upstream keep-alive, HTTP/1.1 and h2c.
start_nginx ref "$(nginx_common ref)
worker_processes $NGINX_WORKERS;
events { worker_connections 16384; }
http {
$(nginx_http_common ref)
  upstream upstream_pool {
    server 127.0.0.1:$P_UP;
    keepalive 64;
    keepalive_requests 10000000;
  }
  proxy_http_version 1.1;
  proxy_set_header Connection \"\";
  server {
    listen 127.0.0.1:$P_NG1 backlog=4096;
    listen 127.0.0.1:$P_NG2 http2 backlog=4096;
    location / { proxy_pass http://upstream_pool; }
  }
  server {
    listen 127.0.0.1:$P_NGS1 backlog=4096;
    listen 127.0.0.1:$P_NGS2 http2 backlog=4096;
    location / {
      proxy_pass http://upstream_pool/sse/;
      proxy_buffering off;
    }
  }
}"

# quorvane: one instance for the JSON scenarios, one whose upstream serves the SSE body.
start_quorvane qv "$P_QV" "http://127.0.0.1:$P_UP/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions"
start_quorvane qvs "$P_QVS" "http://127.0.0.1:$P_UP/sse/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions"

for p in "$P_UP:upstream nginx" "$P_LLM:fake LLM" "$P_NG1:reference nginx" "$P_NG2:reference nginx (h2)" \
  "$P_NGS1:reference nginx (SSE)" "$P_QV:quorvane" "$P_QVS:quorvane (SSE)"; do
  wait_port "${p%%:*}" "${p#*:}"
done

# Request bodies and wrk scripts.
write_bodies

wrk_script "$TMP/bypass.lua" "$TMP/json.json" 1 0
wrk_script "$TMP/routed.lua" "$TMP/json.json" 0 0
wrk_script "$TMP/sse.lua" "$TMP/sse.json" 0 0
wrk_script "$TMP/relay.lua" "$TMP/json.json" 0 0

RESULTS=$TMP/results.tsv
: > "$RESULTS"

run_h2() {  # scenario target url body bypass(0/1)
  local tag=$1-$2 out log
  out=$TMP/h2-$tag.out
  log=$TMP/h2-$tag.log
  local hdr=(-H 'content-type: application/json')
  if (($5)); then hdr+=(-H 'x-quorvane-bypass: true'); fi
  if timeout $((DURATION + 20)) h2load -t1 -c"$H2_CONNS" -m"$H2_STREAMS" -D"$DURATION" --warm-up-time=1 \
    -d "$4" "${hdr[@]}" --log-file="$log" "$3" > "$out" 2>&1; then
    local rps bad p50 p99 n
    rps=$(awk '/^finished in/ { sub(",", "", $4); print $4 }' "$out")
    # requests: T total, S started, D done, OK succeeded, F failed, E errored, X timeout
    n=$(awk '/^requests:/ { print $8 }' "$out")
    bad=$(awk '/^requests:/ { e += $10 + $12 + $14 } /^status codes:/ { e += $5 + $7 + $9 } END { print e + 0 }' "$out")
    read -r p50 p99 < <(awk -F'\t' '$2 == 200 { print $3 }' "$log" | sort -n | awk '
      function at(q,  i) { i = int(NR * q); if (i < 1) i = 1; return a[i] }
      { a[NR] = $1 } END { if (NR) print at(0.50), at(0.99); else print "- -" }')
    printf '%s\th2\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "${H2_CONNS}x${H2_STREAMS}" "$2" "$rps" "$p50" "$p99" "$n" "$bad" >> "$RESULTS"
    printf '  %-7s h2 c=%sx%-3s %-9s %8.0f req/s  p50 %6s us  p99 %6s us  errors %d\n' "$1" "$H2_CONNS" "$H2_STREAMS" "$2" "$rps" "$p50" "$p99" "$bad"
  else
    printf '%s\th2\t%sx%s\t%s\tfail\t-\t-\t-\t-\n' "$1" "$H2_CONNS" "$H2_STREAMS" "$2" >> "$RESULTS"
    echo "  $1 h2 $2: h2load failed (see $out)"
  fi
}

Q=http://127.0.0.1:$P_QV/v1/chat/completions
QS=http://127.0.0.1:$P_QVS/v1/chat/completions
QR=http://127.0.0.1:$P_QV/v1/responses
NR1=http://127.0.0.1:$P_NG1/v1/responses
NR2=http://127.0.0.1:$P_NG2/v1/responses
N1=http://127.0.0.1:$P_NG1/v1/chat/completions
N2=http://127.0.0.1:$P_NG2/v1/chat/completions
NS1=http://127.0.0.1:$P_NGS1/v1/chat/completions
NS2=http://127.0.0.1:$P_NGS2/v1/chat/completions
U=http://127.0.0.1:$P_UP/v1/chat/completions
US=http://127.0.0.1:$P_UP/sse/v1/chat/completions

MACHINE=$(machine_note)
echo "quorvane $QUORVANE_BIN; $MACHINE"
echo "runs of ${DURATION}s; wrk -t1 at c = $CONNS; h2load -t1 -c$H2_CONNS -m$H2_STREAMS; SSE body $sse_bytes bytes"

# One request through each path before measuring (check); a quorvane path that does not answer
# as expected is reported and skipped, nginx is measured anyway.
ok_bypass=1 ok_routed=1 ok_relay=1 ok_sse=1
check "nginx bypass" "$N1" "$TMP/json.json" '"total_tokens":42' 1 || die "the reference nginx does not answer (see $TMP/ref/error.log)"
check "quorvane bypass" "$Q" "$TMP/json.json" '"total_tokens":42' 1 || ok_bypass=0
check "quorvane routed" "$Q" "$TMP/json.json" '"total_tokens":42' 0 || ok_routed=0
check "quorvane sse" "$QS" "$TMP/sse.json" 'data: [DONE]' 0 || ok_sse=0
check "quorvane relay" "$QR" "$TMP/json.json" '"total_tokens":42' 0 || ok_relay=0

for sc in bypass routed relay sse; do
  echo "$sc:"
  case $sc in
    bypass) lua=$TMP/bypass.lua body=$TMP/json.json byp=1 q=$Q n1=$N1 n2=$N2 ok=$ok_bypass ;;
    routed) lua=$TMP/routed.lua body=$TMP/json.json byp=0 q=$Q n1=$N1 n2=$N2 ok=$ok_routed ;;
    relay) lua=$TMP/relay.lua body=$TMP/json.json byp=0 q=$QR n1=$NR1 n2=$NR2 ok=$ok_relay ;;
    sse) lua=$TMP/sse.lua body=$TMP/sse.json byp=0 q=$QS n1=$NS1 n2=$NS2 ok=$ok_sse ;;
  esac
  for c in $CONNS; do
    run_wrk "$sc" nginx "$n1" "$lua" "$c"
    if ((ok)); then run_wrk "$sc" quorvane "$q" "$lua" "$c"; fi
  done
  run_h2 "$sc" nginx "$n2" "$body" "$byp"
  if ((ok)); then run_h2 "$sc" quorvane "$q" "$body" "$byp"; fi
done

# Direct to the upstream at the highest connection count, for the cost of the proxy hop.
top_c=$(tr ' ' '\n' <<< "$CONNS" | sort -n | tail -1)
echo "direct to the fake upstream:"
run_wrk bypass direct "$U" "$TMP/bypass.lua" "$top_c"
run_wrk sse direct "$US" "$TMP/sse.lua" "$top_c"

# Half of peak: pace each connection with a 10 ms delay between its requests (a cycle of about
# 11 ms with the answer and the timer), with as many connections as make about half of
# quorvane's best bypass rate (nginx's if quorvane failed).
peak=$(awk -F'\t' '$1 == "bypass" && $2 == "h1" && $4 == "quorvane" && $5 != "fail" && $5 > m { m = $5 } END { print m + 0 }' "$RESULTS")
[[ $peak != 0 ]] || peak=$(awk -F'\t' '$1 == "bypass" && $2 == "h1" && $4 == "nginx" && $5 != "fail" && $5 > m { m = $5 } END { print m + 0 }' "$RESULTS")
half_c=$(awk -v p="$peak" 'BEGIN { c = int(p / 2 * 0.011 + 0.5); if (c < 2) c = 2; print c }')
wrk_script "$TMP/half.lua" "$TMP/json.json" 1 10
echo "half of peak ($peak req/s): $half_c connections, 10 ms between requests on each:"
run_wrk half direct "$U" "$TMP/half.lua" "$half_c"
run_wrk half nginx "$N1" "$TMP/half.lua" "$half_c"
if ((ok_bypass)); then run_wrk half quorvane "$Q" "$TMP/half.lua" "$half_c"; fi

# Peak memory.
hwm_qv=$(vm "$PID_qv" VmHWM)
hwm_qvs=$(vm "$PID_qvs" VmHWM)
hwm_ref=$(tree_vm "$PID_ref" VmHWM)
hwm_up=$(tree_vm "$PID_up" VmHWM)
for p in qv qvs ref up; do
  pv=PID_$p
  kill -0 "${!pv}" 2>/dev/null || note "$p exited during the run"
done
# The routed figures mean something only if the fake LLM answered every classification.
fallbacks=$(grep -c 'falling back to fast classifier' "$TMP/qv/log" || true)
((fallbacks == 0)) || note "quorvane fell back to the keyword classifier $fallbacks times (the fake LLM failed or was slow)"
errors=$(cat "$TMP/qv/log" "$TMP/qvs/log" | grep -c 'ERROR' || true)
((errors == 0)) || note "quorvane logged $errors ERROR lines (kept in the temp dir with KEEP_TMP=1)"

# Summary.
{
  echo "### Run of $(date -u +%Y-%m-%d)"
  echo
  echo "Machine: $MACHINE. The load generator, both proxies and the fake upstream share these cores."
  echo "Each run ${DURATION} s; HTTP/1.1 by wrk (1 thread), HTTP/2 by h2load (1 thread, ${H2_CONNS} connections x ${H2_STREAMS} streams). Latencies in µs; ratio = quorvane / nginx (for latency, lower is better)."
  echo
  ratio_table
  echo
  echo "Direct to the fake upstream (no proxy), c=$top_c: $(awk -F'\t' '$4 == "direct" && $1 != "half" { printf "%s %.0f req/s p50 %s p99 %s; ", $1, $5, $6, $7 }' "$RESULTS")"
  echo
  echo "Bypass at about half of the peak (peak = best quorvane bypass HTTP/1.1 rate above, $(printf %.0f "$peak") req/s; $half_c connections paced at 10 ms):"
  echo
  echo "| Path | req/s | share of the peak | p50 | p99 | p99 added to direct |"
  echo "|---|---|---|---|---|---|"
  awk -F'\t' -v peak="$peak" '$1 == "half" { t[$4] = 1; rps[$4] = $5; p50[$4] = $6; p99[$4] = $7 }
    END {
      split("direct nginx quorvane", o, " ")
      for (i = 1; i <= 3; i++) { x = o[i]; if (!(x in t)) continue
        if (rps[x] == "fail") { printf "| %s | fail | | | | |\n", x; continue }
        printf "| %s | %.0f | %.2f | %s | %s | %s |\n", x, rps[x], rps[x] / peak, p50[x], p99[x],
          (x == "direct" || p99["direct"] == "-") ? "-" : (p99[x] - p99["direct"]) " µs" }
    }' "$RESULTS"
  echo
  echo "Peak RSS (VmHWM): quorvane $(mib "$hwm_qv") MiB (JSON scenarios), $(mib "$hwm_qvs") MiB (SSE scenario); reference nginx $(mib "$hwm_ref") MiB (master and workers summed; shared pages counted in each); fake upstream nginx $(mib "$hwm_up") MiB."
  if [[ -f $TMP/notes ]]; then
    echo
    sed 's/^/Note: /' "$TMP/notes"
  fi
} > "$TMP/load.md"

echo
cat "$TMP/load.md"
if ((RECORD)); then record load "$TMP/load.md" "$RECORD_HEADING"; fi
exit 0
