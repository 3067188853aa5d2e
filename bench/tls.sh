#!/usr/bin/env bash
# Load benchmark of the proxy against nginx with an HTTPS upstream, as the real API is.
#
#   bench/tls.sh [--record]      throughput, then held SSE streams (about 2.5 minutes)
#
# A throwaway CA and a server certificate for 127.0.0.1 and localhost are made with openssl in
# the temporary directory. The fake upstream is nginx with TLS and HTTP/2 on one port (session
# cache and tickets on), answering the fixed JSON and SSE bodies of load.sh, and under /slow/ the
# slow SSE source of `load.sh streams` (slow_sse.py serve behind it, one event per second).
# quorvane trusts the CA through SSL_CERT_FILE. The reference nginx proxies to https with
# upstream keep-alive, TLS session reuse, and verification of the certificate against the CA.
# nginx 1.22 speaks HTTP/1.1 to its upstreams, one connection per request in flight, and so does
# quorvane (its client offers only HTTP/1.1 by ALPN); the upstream's HTTP/2 serves the direct run.
#
# Scenarios, each through both proxies in the same run (ratio = quorvane / nginx):
#   bypass   non-streaming JSON with "x-quorvane-bypass: true", HTTP/1.1 clients (wrk).
#   sse      "stream": true; the static SSE body of about 5.7 KB, HTTP/1.1 clients (wrk).
#   streams  STREAMS SSE streams held open at once through each proxy in turn, with the RSS of
#            each proxy (nginx: master and workers summed).
#
# Nothing is built here: the binary is ./build/release/quorvane (`make release`), or
# QUORVANE_BIN=/path. Everything runs in a temporary directory that is removed at the end; only
# --record writes outside it, updating the "TLS upstream" section of bench/RESULTS.md.
#
# Tunables (environment): DURATION (seconds per wrk run, default 8), CONNS (wrk connection
# counts, default "16 64"), STREAMS (default 2000), STREAM_PROTO (client side of the held
# streams: h1, a connection each, or h2, multiplexed; default h1), STREAM_HOLD (seconds the
# streams stay open, default 10), NGINX_WORKERS (reference proxy workers, default auto),
# UPSTREAM_HTTP2=0 (the upstream offers HTTP/1.1 only, so quorvane uses it too), KEEP_TMP=1
# (keep the temp dir).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
DURATION=${DURATION:-8}
CONNS=${CONNS:-"16 64"}
STREAMS=${STREAMS:-2000}
STREAM_PROTO=${STREAM_PROTO:-h1}
STREAM_HOLD=${STREAM_HOLD:-10}
NGINX_WORKERS=${NGINX_WORKERS:-auto}
UPSTREAM_HTTP2=${UPSTREAM_HTTP2:-1}

RECORD=0
while (($#)); do
  case $1 in
    --record) RECORD=1 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set/!p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see $0 --help)" >&2; exit 2 ;;
  esac
  shift
done
[[ $STREAMS =~ ^[0-9]+$ && $STREAMS -gt 0 ]] || die "STREAMS must be a positive number"
[[ $STREAM_PROTO == h1 || $STREAM_PROTO == h2 ]] || die "STREAM_PROTO must be h1 or h2"

bench_setup tls
# A held stream costs each process on its way two descriptors at most (client and upstream side).
raise_nofile $((STREAMS * 2 + 256)) "$STREAMS held streams"
MACHINE=$(machine_note)

UP_HTTP2=""
((UPSTREAM_HTTP2)) && UP_HTTP2=http2
read -r P_UP P_STATUS P_SLOW P_LLM P_NG P_NGS P_NGT1 P_NGT2 P_QV P_QVS P_QVT <<< "$(free_ports 11)"

# The CA and the server certificate, on P-256 keys: quick to make and to handshake with.
CERTS=$TMP/tls
mkdir -p "$CERTS"
printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > "$CERTS/server.ext"
{
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=quorvane bench CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" -keyout "$CERTS/ca.key" -out "$CERTS/ca.pem" &&
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$CERTS/server.key" -out "$CERTS/server.csr" &&
  openssl x509 -req -in "$CERTS/server.csr" -CA "$CERTS/ca.pem" -CAkey "$CERTS/ca.key" \
    -set_serial 1 -days 1 -extfile "$CERTS/server.ext" -out "$CERTS/server.pem"
} > "$CERTS/openssl.log" 2>&1 || { cat "$CERTS/openssl.log" >&2; die "could not make the certificates"; }

# The streams outlive the slowest opening (120 s) plus the hold.
python3 "$ROOT/bench/slow_sse.py" serve --port "$P_SLOW" --duration 240 --interval 1 > "$TMP/slow.log" 2>&1 &
PIDS+=($!)

write_sse_body
start_nginx up "$(nginx_common up)
worker_processes 1;
events { worker_connections 16384; }
http {
$(nginx_http_common up)
  ssl_certificate $CERTS/server.pem;
  ssl_certificate_key $CERTS/server.key;
  ssl_session_cache shared:up:1m;
  ssl_session_tickets on;
  # 1.22 leaves TLS 1.3 out of its defaults (later releases have it); the real API speaks it.
  ssl_protocols TLSv1.2 TLSv1.3;
  # When the held streams ended, which protocols they came over and whether their TLS sessions
  # were resumed.
  log_format proto '\$msec \$server_protocol \$ssl_protocol \$ssl_session_reused';
  server {
    listen 127.0.0.1:$P_UP ssl $UP_HTTP2 backlog=4096;
    # Read the whole request body before answering, as the real API does. Answering first makes
    # nginx reset the HTTP/2 stream while the proxy is still sending, which quorvane's former
    # libcurl client (7.88) now and then reported as a failed stream, at times after the whole
    # answer.
    mirror /read-body;
    mirror_request_body on;
    location = /read-body {
      internal;
      return 204;
    }
$(fake_upstream_locations)
    location /slow/ {
      mirror off;
      proxy_pass http://127.0.0.1:$P_SLOW/;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_read_timeout 300s;
      access_log $TMP/up/slow.log proto;
    }
  }
  # The connections it accepted: a proxy that keeps its upstream connections opens few.
  server {
    listen 127.0.0.1:$P_STATUS;
    location = /status { stub_status; }
  }
}"

# The reference proxies: one for the throughput runs, one for the held streams, so that each
# starts from its own idle footprint.
start_tls_ref() {  # name, server blocks
  start_nginx "$1" "$(nginx_common "$1")
worker_processes $NGINX_WORKERS;
events { worker_connections 16384; }
http {
$(nginx_http_common "$1")
  upstream tls_upstream {
    server 127.0.0.1:$P_UP;
    keepalive 64;
    keepalive_requests 10000000;
  }
  proxy_http_version 1.1;
  proxy_set_header Connection \"\";
  proxy_ssl_trusted_certificate $CERTS/ca.pem;
  proxy_ssl_verify on;
  # The upstream block's name is not the server's; the certificate names localhost.
  proxy_ssl_name localhost;
  proxy_ssl_server_name on;
  proxy_ssl_session_reuse on;
  # As on the upstream: 1.22's default stops at TLS 1.2, and quorvane's client uses 1.3.
  proxy_ssl_protocols TLSv1.2 TLSv1.3;
$2
}"
}
start_tls_ref ref "
  server {
    listen 127.0.0.1:$P_NG backlog=4096;
    location / { proxy_pass https://tls_upstream; }
  }
  server {
    listen 127.0.0.1:$P_NGS backlog=4096;
    location / {
      proxy_pass https://tls_upstream/sse/;
      proxy_buffering off;
    }
  }"
start_tls_ref ref_streams "
  server {
    listen 127.0.0.1:$P_NGT1 backlog=4096;
    listen 127.0.0.1:$P_NGT2 http2 backlog=4096;
    location / {
      proxy_pass https://tls_upstream/slow/;
      proxy_buffering off;
      proxy_read_timeout 300s;
    }
  }"

# quorvane's outgoing client trusts what SSL_CERT_FILE names instead of the system's store. One
# instance per upstream path, as in load.sh, and one for the held streams.
export SSL_CERT_FILE=$CERTS/ca.pem
LLM=http://127.0.0.1:$P_LLM/v1/chat/completions   # not served: bypass and unclassified streams skip it
start_quorvane qv "$P_QV" "https://127.0.0.1:$P_UP/v1" "$LLM"
start_quorvane qvs "$P_QVS" "https://127.0.0.1:$P_UP/sse/v1" "$LLM"
start_quorvane qv_streams "$P_QVT" "https://127.0.0.1:$P_UP/slow/v1" "$LLM" 600

for p in "$P_SLOW:the slow SSE upstream" "$P_UP:the TLS upstream nginx" "$P_STATUS:the upstream's status" \
  "$P_NG:reference nginx" "$P_NGS:reference nginx (SSE)" "$P_NGT1:reference nginx (streams)" \
  "$P_QV:quorvane" "$P_QVS:quorvane (SSE)" "$P_QVT:quorvane (streams)"; do
  wait_port "${p%%:*}" "${p#*:}"
done

write_bodies
wrk_script "$TMP/bypass.lua" "$TMP/json.json" 1 0
wrk_script "$TMP/sse.lua" "$TMP/sse.json" 0 0
RESULTS=$TMP/results.tsv
: > "$RESULTS"

Q=http://127.0.0.1:$P_QV/v1/chat/completions
QS=http://127.0.0.1:$P_QVS/v1/chat/completions
N=http://127.0.0.1:$P_NG/v1/chat/completions
NS=http://127.0.0.1:$P_NGS/v1/chat/completions
U=https://127.0.0.1:$P_UP/v1/chat/completions

echo "quorvane $QUORVANE_BIN; $MACHINE"
echo "runs of ${DURATION}s; wrk -t1 at c = $CONNS; then $STREAMS held $STREAM_PROTO streams through each proxy"

# The upstream must really speak TLS (and HTTP/2 unless told not to), with the certificate the
# proxies are told to trust.
up_proto=$(curl -sv --max-time 10 --cacert "$CERTS/ca.pem" --http2 -o /dev/null -w '%{http_version}' \
  -X POST -H 'content-type: application/json' --data-binary "@$TMP/json.json" "$U" 2> "$TMP/up-probe.log" || true)
want_proto=1.1
((UPSTREAM_HTTP2)) && want_proto=2
[[ $up_proto == "$want_proto" ]] || die "the TLS upstream answered over HTTP/${up_proto:-nothing}, not $want_proto (see $TMP/up/error.log)"
up_tls=$(grep -o 'SSL connection using [^ ]* / [^ ]*' "$TMP/up-probe.log" | cut -d' ' -f4- || true)
echo "the upstream speaks HTTP/$want_proto over ${up_tls:-TLS}"

# Then one request through each path (a quorvane path that fails is reported and skipped).
ok_bypass=1 ok_sse=1
check "nginx bypass" "$N" "$TMP/json.json" '"total_tokens":42' 1 || die "the reference nginx does not answer (see $TMP/ref/error.log)"
check "nginx sse" "$NS" "$TMP/sse.json" 'data: [DONE]' 0 || die "the reference nginx does not stream (see $TMP/ref/error.log)"
check "quorvane bypass" "$Q" "$TMP/json.json" '"total_tokens":42' 1 || ok_bypass=0
check "quorvane sse" "$QS" "$TMP/sse.json" 'data: [DONE]' 0 || ok_sse=0

# The upstream's count of accepted connections, less the one asking.
up_accepts() { curl -s --max-time 5 "http://127.0.0.1:$P_STATUS/status" | awk 'NR == 3 { print $1 - 1 }'; }
# run_wrk, and the connections the upstream accepted meanwhile, after the results line.
run_counted() {  # as run_wrk
  local a0
  a0=$(up_accepts)
  run_wrk "$@"
  printf '%s\t%s\t%s\t%s\n' "$1" "$5" "$2" $(($(up_accepts) - a0)) >> "$TMP/accepts.tsv"
}
: > "$TMP/accepts.tsv"

for sc in bypass sse; do
  echo "$sc:"
  case $sc in
    bypass) q=$Q n=$N ok=$ok_bypass ;;
    sse) q=$QS n=$NS ok=$ok_sse ;;
  esac
  for c in $CONNS; do
    run_counted "$sc" nginx "$n" "$TMP/$sc.lua" "$c"
    if ((ok)); then run_counted "$sc" quorvane "$q" "$TMP/$sc.lua" "$c"; fi
  done
done
top_c=$(tr ' ' '\n' <<< "$CONNS" | sort -n | tail -1)
echo "direct to the TLS upstream (HTTP/1.1):"
run_counted bypass direct "$U" "$TMP/bypass.lua" "$top_c"

# Established connections from a process (and its children) to the upstream's port.
upstream_conns() {  # pid
  local pids
  pids=$(tr ' ' '|' <<< "$1 $(cat "/proc/$1/task/$1/children" 2>/dev/null)" | sed 's/|*$//')
  ss -Htnp state established "( dport = :$P_UP )" 2>/dev/null | grep -cE "pid=($pids)," || true
}
pool_qv=$(upstream_conns "$PID_qv") pool_qvs=$(upstream_conns "$PID_qvs") pool_ref=$(upstream_conns "$PID_ref")

#
# Held streams, through nginx and then through quorvane. One line each in $TMP/streams.tsv, in
# the order of the report's rows (RSS in KiB).
#
: > "$TMP/streams.tsv"
hold_through() {  # target, pid, port
  local probe rss0 up rss2 rss10 logged seen slow0 slow2 slow10
  probe=$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' -X POST -H 'content-type: application/json' \
    --data-binary "@$TMP/sse.json" "http://127.0.0.1:$3/v1/chat/completions" || true)
  if [[ $probe != 200 ]]; then
    echo "  $1 answered ${probe:-nothing} to a streaming request, streams skipped"
    note "$1 answered ${probe:-nothing} to a streaming request; its streams were not held"
    return 0
  fi
  sleep 1
  logged=$(wc -l < "$TMP/up/slow.log")
  # The upstream nginx opens a connection to the slow source for each stream it serves, so these
  # count the streams still running at the upstream.
  slow0=$(established dport "$P_SLOW")
  rss0=$(tree_vm "$2" VmRSS)
  echo "  $1: VmRSS $(mib "$rss0") MiB after one stream; opening $STREAMS ..."
  streams_open "$3" "$STREAM_PROTO" "$STREAMS"
  streams_sample "$2"
  up=$(upstream_conns "$2")
  streams_close
  sleep 2
  rss2=$(tree_vm "$2" VmRSS)
  slow2=$(($(established dport "$P_SLOW") - slow0))
  sleep 8
  rss10=$(tree_vm "$2" VmRSS)
  slow10=$(($(established dport "$P_SLOW") - slow0))
  seen=$(tail -n +$((logged + 1)) "$TMP/up/slow.log" |
    awk '{ c[$2 " " $3 ($4 == "r" ? " resumed" : " full handshake")]++ } END { for (k in c) { printf "%s%d %s", s, c[k], k; s = ", " } }')
  printf '%s\t' "$1" "$OPENED" "$rss0" "$RSS_OPEN" "$RSS_LAST" "$rss2" "$rss10" "$up" "$CPU_SHARE" \
    "$(cut -d' ' -f3- <<< "$OPEN_LINE")" "$(cut -d' ' -f2- <<< "$HELD_LINE")" "$slow2 / $slow10" "${seen:-none}" |
    sed 's/\t$/\n/' >> "$TMP/streams.tsv"
  echo "  $1: $OPEN_LINE; VmRSS $(mib "$RSS_OPEN") MiB open, $(mib "$rss2") / $(mib "$rss10") MiB 2 / 10 s after; $up upstream connections; $slow2 / $slow10 streams left at the upstream"
}
echo "held streams:"
if [[ $STREAM_PROTO == h1 ]]; then ng_port=$P_NGT1; else ng_port=$P_NGT2; fi
hold_through nginx "$PID_ref_streams" "$ng_port"
hold_through quorvane "$PID_qv_streams" "$P_QVT"

for p in qv qvs qv_streams ref ref_streams up; do
  pv=PID_$p
  kill -0 "${!pv}" 2>/dev/null || note "$p exited during the run"
done
errors=$(cat "$TMP"/qv*/log | grep -c 'ERROR' || true)
((errors == 0)) || note "quorvane logged $errors ERROR lines (kept in the temp dir with KEEP_TMP=1)"

# Summary.
{
  echo "### Run of $(date -u +%Y-%m-%d)$( ((UPSTREAM_HTTP2)) || echo ", upstream without HTTP/2")"
  echo
  echo "Machine: $MACHINE; $(openssl version | cut -d' ' -f1-2); load average at the end $(cut -d' ' -f1-3 /proc/loadavg). The load generator, both proxies, the fake upstream and the stream client share these cores."
  echo "Each wrk run ${DURATION} s, HTTP/1.1, 1 thread. Latencies in µs; ratio = quorvane / nginx (for latency and CPU, lower is better). The upstream is nginx with HTTP/$want_proto over ${up_tls:-TLS} (curl's handshake with it); both proxies reach it over HTTP/1.1."
  echo
  ratio_table
  echo
  echo "Direct to the TLS upstream (no proxy, HTTP/1.1 over TLS), c=$top_c: $(awk -F'\t' '$4 == "direct" { printf "%.0f req/s p50 %s p99 %s", $5, $6, $7 }' "$RESULTS")."
  echo
  echo "Connections the upstream accepted during each run (each a TLS handshake, full or resumed), per 1,000 requests: $(awk -F'\t' '
    NR == FNR { n[$1, $3, $4] = $8; next }
    { printf "%s%s c=%s %s %d (%.1f)", s, $1, $2, $3, $4, (n[$1, $2, $3] > 0) ? 1000 * $4 / n[$1, $2, $3] : 0; s = "; " }' "$RESULTS" "$TMP/accepts.tsv")."
  echo "Upstream connections open after the throughput runs: quorvane $pool_qv (JSON) and $pool_qvs (SSE), nginx $pool_ref (its keep-alive pool, 64 per worker)."
  echo
  echo "$STREAMS SSE streams held for ${STREAM_HOLD} s over $STREAM_PROTO (one event per second on each; RSS sampled once a second while they are open; nginx's is master and workers summed):"
  echo
  awk -F'\t' '
    { t[$1] = 1; for (i = 2; i <= NF; i++) f[$1, i] = $i }
    function per(x) { return (f[x, 4] - f[x, 3]) / f[x, 2] }
    function cell(x, i) {
      if (!(x in t)) return "not run"
      if (i == 0) return sprintf("%.1f KiB", per(x))
      if (i >= 3 && i <= 7) return sprintf("%.1f MiB", f[x, i] / 1024)
      return f[x, i] }
    function ratio(i,  a, b) {
      if (!("quorvane" in t) || !("nginx" in t)) return "-"
      a = (i == 0) ? per("quorvane") : f["quorvane", i]; b = (i == 0) ? per("nginx") : f["nginx", i]
      return (b > 0) ? sprintf("%.2f", a / b) : "-" }
    function row(name, i, r) { printf "| %s | %s | %s | %s |\n", name, cell("quorvane", i), cell("nginx", i), r ? ratio(i) : "" }
    END {
      print "| Figure | quorvane | nginx | ratio |"
      print "|---|---|---|---|"
      row("streams open at once", 2, 0)
      row("VmRSS after one stream", 3, 1)
      row("VmRSS with the streams open (max of the samples)", 4, 1)
      row("per stream (max with the streams open - after one stream)", 0, 1)
      row("VmRSS at the last sample with the streams open", 5, 1)
      row("VmRSS 2 s after the client closed the streams", 6, 1)
      row("VmRSS 10 s after", 7, 1)
      row("upstream connections with the streams open", 8, 0)
      row("CPU while holding them (100% = one core)", 9, 0)
      row("opening", 10, 0)
      row("while held", 11, 0)
      row("streams still running at the upstream 2 s / 10 s after the client closed them", 12, 0)
      row("requests the upstream finished in the round (protocol, TLS, session)", 13, 0)
    }' "$TMP/streams.tsv"
  if [[ -f $TMP/notes ]]; then
    echo
    sed 's/^/Note: /' "$TMP/notes"
  fi
} > "$TMP/tls.md"

echo
cat "$TMP/tls.md"
if ((RECORD)); then record "tls$( ((UPSTREAM_HTTP2)) || echo -upstream-h1)" "$TMP/tls.md" '## TLS upstream (`tls.sh`)'; fi
exit 0
