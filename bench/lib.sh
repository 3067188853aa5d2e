# shellcheck shell=bash
# Shared set-up of the proxy load scripts (load.sh, tls.sh, connections.sh, soak.sh, ttfb.sh);
# sourced, not run.
#
# Call bench_setup once the script's own arguments are parsed: it checks the binary, installs the
# bench-only tools, makes the temporary directory $TMP and arms the trap that stops every process
# listed in PIDS when the script ends, whatever the reason. `bench_setup tls` also makes sure of
# openssl and of an nginx built with TLS and HTTP/2.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORVANE_BIN=${QUORVANE_BIN:-$ROOT/build/release/quorvane}
BENCH_NAME=$(basename "$0")

die() { echo "$BENCH_NAME: $*" >&2; exit 1; }

bench_setup() {  # [tls]
  if [[ ! -x $QUORVANE_BIN ]]; then
    die "no quorvane binary at $QUORVANE_BIN: build the release tree first (make release), or set QUORVANE_BIN=/path/to/quorvane"
  fi

  # Bench-only tools, not part of the build.
  local need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
  command -v h2load >/dev/null || need+=(nghttp2-client)
  command -v curl >/dev/null || need+=(curl)
  command -v ss >/dev/null || need+=(iproute2)
  if [[ ${1:-} == tls ]]; then command -v openssl >/dev/null || need+=(openssl); fi
  apt_install "${need[@]}"
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  # Where the installed nginx lacks the TLS or the HTTP/2 module, nginx-core has both.
  if [[ ${1:-} == tls ]] && ! nginx_has_tls; then
    apt_install nginx-core
    nginx_has_tls || die "$NGINX lacks the ssl or http_v2 module even after installing nginx-core"
  fi
  command -v python3 >/dev/null || die "python3 is needed"

  # The proxy's outgoing client honours the proxy variables; everything here is loopback.
  unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

  TMP=$(mktemp -d "/tmp/quorvane-${BENCH_NAME%.sh}.XXXXXX")
  chmod 755 "$TMP"   # nginx workers may run as another user
  PIDS=()
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

apt_install() {  # packages
  (($#)) || return 0
  echo "installing $* ..." >&2
  apt-get install -y --no-install-recommends "$@" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y --no-install-recommends "$@" >/dev/null; } ||
    die "could not install $*"
}

nginx_has_tls() {
  local conf
  conf=$("$NGINX" -V 2>&1)
  [[ $conf == *--with-http_ssl_module* && $conf == *--with-http_v2_module* ]]
}

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [[ ${KEEP_TMP:-0} == 1 ]]; then echo "kept $TMP" >&2; else rm -rf "$TMP"; fi
}

# N free loopback ports, all bound at once so they differ.
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

wait_port() {  # port, what
  local i
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "$2 did not listen on 127.0.0.1:$1 within 10 s"
}

start_nginx() {  # name, config text
  local dir=$TMP/$1
  mkdir -p "$dir"/tmp
  chmod 777 "$dir"/tmp
  printf '%s\n' "$2" > "$dir/nginx.conf"
  "$NGINX" -c "$dir/nginx.conf" -p "$dir" > "$dir/stdout" 2>&1 &
  PIDS+=($!)
  eval "PID_$1=$!"
}

nginx_common() {  # name
  cat <<EOF
daemon off;
pid $TMP/$1/nginx.pid;
error_log $TMP/$1/error.log warn;
EOF
}

nginx_http_common() {  # name
  cat <<EOF
  access_log off;
  client_body_temp_path $TMP/$1/tmp/body;
  proxy_temp_path $TMP/$1/tmp/proxy;
  fastcgi_temp_path $TMP/$1/tmp/fastcgi;
  uwsgi_temp_path $TMP/$1/tmp/uwsgi;
  scgi_temp_path $TMP/$1/tmp/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_buffer_size 64k;
  client_max_body_size 4m;
EOF
}

start_quorvane() {  # name, port, upstream url, llm endpoint, [upstream timeout in seconds], [more YAML]
  local dir=$TMP/$1
  mkdir -p "$dir"
  cat > "$dir/quorvane.yaml" <<EOF
server:
  bind: "127.0.0.1:$2"
  upstream-url: "$3"
  upstream-timeout-secs: ${5:-120}
llm:
  endpoint: "$4"
logging:
  level: "warn"
${6:-}
EOF
  (cd "$dir" && exec "$QUORVANE_BIN" --config "$dir/quorvane.yaml" > "$dir/log" 2>&1) &
  PIDS+=($!)
  eval "PID_$1=$!"
}

# The fake upstream (nginx "up"): on P_UP a fixed chat completion in JSON at /v1/chat/completions
# and a static SSE stream of 30 content chunks, a usage chunk and [DONE] at
# /sse/v1/chat/completions, served from a file (too long for a value in the config); on P_LLM a
# fake local LLM whose answer classifies every request as REVIEW at 0.9. With sse_by_auth=1 a
# request to /v1/chat/completions carrying "authorization: Bearer sse" gets the SSE stream, so one
# proxy can forward both kinds to one upstream URL (it passes the client's authorization on).
# Sets sse_bytes.
start_fake_upstream() {  # P_UP, P_LLM, [sse_by_auth 0/1]
  write_sse_body

  # The classification JSON is escaped inside the content string; nginx turns \\ into \ in a
  # quoted value.
  local llm_answer='{"id":"l","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"{\\"intent\\": \\"REVIEW\\", \\"confidence\\": 0.9, \\"reasoning\\": \\"r\\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":50,"completion_tokens":20,"total_tokens":70}}'

  start_nginx up "$(nginx_common up)
worker_processes 1;
events { worker_connections 16384; }
http {
$(nginx_http_common up)
  server {
    listen 127.0.0.1:$1 backlog=4096;
$(fake_upstream_locations "${3:-0}")
  }
  server {
    listen 127.0.0.1:$2 backlog=4096;
    location = /v1/chat/completions {
      default_type application/json;
      return 200 '$llm_answer';
    }
  }
}"
}

# The SSE body of the fake upstreams, $TMP/up/sse.txt; sets sse_bytes.
write_sse_body() {
  local sse="" i
  for ((i = 0; i < 30; i++)); do
    sse+='data: {"id":"chatcmpl-x","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":"token '$i' of the answer "},"finish_reason":null}]}\n\n'
  done
  sse+='data: {"id":"chatcmpl-x","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}}\n\n'
  sse+='data: [DONE]\n\n'
  mkdir -p "$TMP/up"
  printf '%b' "$sse" > "$TMP/up/sse.txt"
  chmod 644 "$TMP/up/sse.txt"
  sse_bytes=$(wc -c < "$TMP/up/sse.txt")
}

# The fake upstream's answers (see start_fake_upstream), for the server block of a plain or a TLS
# listener; write_sse_body first.
fake_upstream_locations() {  # [sse_by_auth 0/1]
  local sse_branch=""
  if [[ ${1:-0} == 1 ]]; then
    sse_branch='if ($http_authorization = "Bearer sse") { rewrite ^ /sse/v1/chat/completions last; }'
  fi
  cat <<EOF
    location = /v1/chat/completions {
      $sse_branch
      default_type application/json;
      return 200 '{"id":"x","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}}';
    }
    # The Responses API, for the relay: an answer of the chat answer's size, with its usage.
    location = /v1/responses {
      default_type application/json;
      return 200 '{"id":"resp_x","object":"response","created_at":1700000000,"status":"completed","model":"m","output":[{"type":"message","id":"msg_x","status":"completed","role":"assistant","content":[{"type":"output_text","text":"ok","annotations":[]}]}],"usage":{"input_tokens":12,"output_tokens":30,"total_tokens":42}}';
    }
    # The static handler refuses POST with 405; the error page turns it into a GET of the file.
    location = /sse/v1/chat/completions {
      error_page 405 =200 /sse-body;
      return 405;
    }
    location = /sse-body {
      internal;
      types { }
      default_type text/event-stream;
      add_header Cache-Control no-cache;
      alias $TMP/up/sse.txt;
    }
EOF
}

# The request bodies of the JSON and SSE scenarios: $TMP/json.json and $TMP/sse.json.
write_bodies() {
  local msg='Please review this function for bugs: def add(a, b):\n    return a - b\n'
  printf '{"model":"m","messages":[{"role":"system","content":"You are a careful reviewer."},{"role":"user","content":"%s"}]}' "$msg" > "$TMP/json.json"
  printf '{"model":"m","stream":true,"messages":[{"role":"system","content":"You are a careful reviewer."},{"role":"user","content":"%s"}]}' "$msg" > "$TMP/sse.json"
}

# VmHWM / VmRSS of a process, in KiB.
vm() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Open descriptors of a process.
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# Established TCP connections whose local (sport) or remote (dport) port is the given one.
established() { ss -Htn state established "( $1 = :$2 )" 2>/dev/null | wc -l; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# A figure of one process (vm, cpu_ticks) summed over that process and its children: an nginx
# master and its workers, or quorvane alone.
tree_sum() {  # pid, function of a pid, [its further arguments]
  local root=$1 fn=$2 total=0 pid
  shift 2
  for pid in "$root" $(cat "/proc/$root/task/$root/children" 2>/dev/null); do
    total=$((total + $("$fn" "$pid" "$@")))
  done
  echo "$total"
}
tree_vm() { tree_sum "$1" vm "$2"; }
tree_ticks() { tree_sum "$1" cpu_ticks; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

machine_note() {
  echo "$(nproc) cores, load average before the run $(cut -d' ' -f1-3 /proc/loadavg); $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), h2load $(h2load --version | awk '{print $2}'), $("$NGINX" -v 2>&1 | sed 's/.*: //')"
}

# Raises the open-file limit to the hard limit (and that, where allowed, to what is needed).
raise_nofile() {  # descriptors needed, what needs them (for the message when they cannot be had)
  local want=$(($1 + 1024))
  ((want > 65536)) || want=65536
  ulimit -Hn "$want" 2>/dev/null || true
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  if (($(ulimit -n) < $1)); then
    die "open-file limit $(ulimit -n) (hard limit, not raisable here) is too low for $2, which need about $1 descriptors"
  fi
}

#
# Throughput runs (wrk), shared by load.sh and tls.sh. The calling script sets RESULTS (a file,
# emptied) and DURATION, and names its proxies as both scripts do: quorvane instance qv, qvs for
# the sse scenario, and the reference nginx ref.
#
# One line a run in $RESULTS: scenario proto conns target rps p50_us p99_us requests errors
# cpu_us_per_request.
#

# CPU time (utime + stime, clock ticks) so far of the proxy a run measures: quorvane's process
# for the scenario, or the reference nginx's master and workers; 0 for a run without a proxy.
proxy_ticks() {  # scenario target
  case $2 in
    quorvane) if [[ $1 == sse ]]; then tree_ticks "$PID_qvs"; else tree_ticks "$PID_qv"; fi ;;
    nginx) tree_ticks "$PID_ref" ;;
    *) echo 0 ;;
  esac
}

wrk_script() {  # file, body file, bypass (0/1), pacing delay in ms (0 = none)
  {
    echo 'local f = assert(io.open("'"$2"'", "rb")); local body = f:read("*a"); f:close()'
    echo 'wrk.method = "POST"'
    echo 'wrk.body = body'
    echo 'wrk.headers["Content-Type"] = "application/json"'
    if (($3)); then echo 'wrk.headers["x-quorvane-bypass"] = "true"'; fi
    if (($4)); then echo "function delay() return $4 end"; fi
    cat <<'EOF'
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %d %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.requests, e.connect + e.read + e.write + e.timeout, e.status))
end
EOF
  } > "$1"
}

run_wrk() {  # scenario target url lua conns
  local out=$TMP/wrk-$1-$2-$5.out line t0 t1 cpu rps p50 p99 n err st
  t0=$(proxy_ticks "$1" "$2")
  if timeout $((DURATION + 20)) wrk -t1 -c"$5" -d"${DURATION}s" --timeout 5s -s "$4" "$3" > "$out" 2>&1 &&
    line=$(grep -m1 '^RESULT' "$out"); then
    t1=$(proxy_ticks "$1" "$2")
    read -r _ rps p50 p99 n err st <<< "$line"
    cpu=$(awk -v d=$((t1 - t0)) -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (d > 0 && n > 0) printf "%.0f", d / hz * 1e6 / n; else print "-" }')
    printf '%s\th1\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$5" "$2" "$rps" "$p50" "$p99" "$n" "$((err + st))" "$cpu" >> "$RESULTS"
    printf '  %-7s h1 c=%-4s %-9s %10.0f req/s  p50 %6d us  p99 %6d us  errors %d  cpu %s us/req\n' "$1" "$5" "$2" "$rps" "$p50" "$p99" "$((err + st))" "$cpu"
  else
    printf '%s\th1\t%s\t%s\tfail\t-\t-\t-\t-\n' "$1" "$5" "$2" >> "$RESULTS"
    echo "  $1 h1 c=$5 $2: wrk failed (see $out)"
  fi
}

# A line for the report's notes.
note() { printf '%s\n' "$*" >> "$TMP/notes"; }

# One request through a path before measuring it: 0 if it answers 200 with the expected text;
# otherwise says so, notes it and returns 1.
check() {  # what url body-file expected-substring [bypass]
  local hdr=(-H 'content-type: application/json') body code
  if [[ ${5:-0} == 1 ]]; then hdr+=(-H 'x-quorvane-bypass: true'); fi
  body=$(curl -s --max-time 10 -w '\n%{http_code}' -X POST "${hdr[@]}" --data-binary "@$3" "$2" || true)
  code=${body##*$'\n'}
  if [[ $code == 200 && $body == *"$4"* ]]; then return 0; fi
  echo "  $1: answered ${code:-nothing} instead of the expected body, skipped: ${body:0:200}" | tr '\n' ' '
  echo
  note "$1: answered ${code:-nothing}, not measured"
  return 1
}

# The throughput table of $RESULTS: quorvane's figures beside nginx's, with their ratios (rows
# without an nginx figure, and the "half" scenario, are left out).
ratio_table() {
  echo "| Scenario | Proto | Conns | quorvane req/s | nginx req/s | ratio | quorvane p50 / p99 | nginx p50 / p99 | p99 ratio | CPU µs/req q / n | CPU ratio | errors q / n |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  awk -F'\t' '
    { key = $1 "\t" $2 "\t" $3; if (!(key in seen)) { seen[key] = 1; order[++n] = key }
      rps[key, $4] = $5; p50[key, $4] = $6; p99[key, $4] = $7; err[key, $4] = $9; cpu[key, $4] = ($10 == "") ? "-" : $10 }
    function r(a, b) { return (a == "" || b == "" || a == "fail" || b == "fail" || a == "-" || b == "-" || b == 0) ? "-" : sprintf("%.2f", a / b) }
    function v(x) { return (x == "") ? "not run" : x }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]; split(k, f, "\t")
        if (f[1] == "half") continue
        if (!((k, "nginx") in rps)) continue
        printf "| %s | %s | %s | %s | %s | %s | %s / %s | %s / %s | %s | %s / %s | %s | %s / %s |\n", f[1], f[2], f[3],
          v(rps[k, "quorvane"]) == "not run" ? "not run" : sprintf("%.0f", rps[k, "quorvane"]),
          sprintf("%.0f", rps[k, "nginx"]), r(rps[k, "quorvane"], rps[k, "nginx"]),
          v(p50[k, "quorvane"]), v(p99[k, "quorvane"]), p50[k, "nginx"], p99[k, "nginx"],
          r(p99[k, "quorvane"], p99[k, "nginx"]), v(cpu[k, "quorvane"]), (cpu[k, "nginx"] == "") ? "-" : cpu[k, "nginx"],
          r(cpu[k, "quorvane"], cpu[k, "nginx"]), v(err[k, "quorvane"]), err[k, "nginx"]
      }
    }' "$RESULTS"
}

#
# Holding SSE streams open through a proxy (slow_sse.py hold against a slow_sse.py serve
# upstream), in three steps so that the caller can look at the proxy while they are open:
# streams_open, then streams_sample, then streams_close. STREAM_HOLD (seconds, default 10) is
# how long they stay open once all are.
#

streams_open() {  # port, proto (h1/h2), streams, [request body padding in bytes]
  local i
  HOLD_LOG=$TMP/hold-$1.log
  python3 "$ROOT/bench/slow_sse.py" hold --port "$1" --streams "$3" --hold "${STREAM_HOLD:-10}" \
    --timeout 120 --proto "$2" --body-bytes "${4:-0}" > "$HOLD_LOG" 2>&1 &
  HOLD_PID=$!
  PIDS+=("$HOLD_PID")
  OPEN_LINE=""
  for ((i = 0; i < 600; i++)); do
    if OPEN_LINE=$(grep -m1 '^OPEN' "$HOLD_LOG"); then break; fi
    kill -0 "$HOLD_PID" 2>/dev/null || break
    sleep 0.2
  done
  [[ -n $OPEN_LINE ]] || { cat "$HOLD_LOG" >&2; die "the stream client ended before opening its streams"; }
  OPENED=$(awk '{ print $2 }' <<< "$OPEN_LINE")
}

# Samples the VmRSS of a process (and its children) once a second while the streams are open:
# sets RSS_OPEN (the largest sample), RSS_LAST and CPU_SHARE (of one core, over the samples).
streams_sample() {  # pid
  local i r cpu0 cpu1 t0
  RSS_OPEN=0 RSS_LAST=0
  cpu0=$(tree_ticks "$1")
  t0=$(date +%s.%N)
  for ((i = 0; i < ${STREAM_HOLD:-10} - 2 && i < 8; i++)); do
    r=$(tree_vm "$1" VmRSS)
    RSS_LAST=$r
    if ((r > RSS_OPEN)); then RSS_OPEN=$r; fi
    sleep 1
  done
  cpu1=$(tree_ticks "$1")
  CPU_SHARE=$(awk -v a="$cpu0" -v b="$cpu1" -v t0="$t0" -v t1="$(date +%s.%N)" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f%%", 100 * (b - a) / hz / (t1 - t0) }')
}

# Waits for the client to close the streams; sets HELD_LINE, its summary of the hold.
streams_close() {
  wait "$HOLD_PID" || true
  HELD_LINE=$(grep -m1 '^HELD' "$HOLD_LOG" || echo "HELD ?")
}

# --record: replace the block between the script's two markers in bench/RESULTS.md (re-read right
# now, so other sections written meanwhile are kept); a new block goes at the end of the section
# under the given heading, which is added at the end of the file if missing.
record() {  # block name, file with the block, section heading
  python3 - "$ROOT/bench/RESULTS.md" "$BENCH_NAME" "$1" "$2" "$3" <<'EOF'
import os, sys
target, script, name, block_file, heading = sys.argv[1:]
block = open(block_file).read().rstrip("\n")
begin, end = f"<!-- {script}:{name} begin -->", f"<!-- {script}:{name} end -->"
text = open(target).read() if os.path.exists(target) else "# Benchmark results\n"
new = f"{begin}\n{block}\n{end}"
if begin in text and end in text:
    a = text.index(begin)
    b = text.index(end) + len(end)
    text = text[:a] + new + text[b:]
elif heading in text:
    start = text.index(heading)
    nxt = text.find("\n## ", start + len(heading))
    at = len(text) if nxt < 0 else nxt + 1
    text = text[:at].rstrip("\n") + "\n\n" + new + "\n\n" + text[at:].lstrip("\n")
else:
    text = text.rstrip("\n") + "\n\n" + heading + "\n\n" + new + "\n"
tmp = target + ".record-tmp"
open(tmp, "w").write(text.rstrip("\n") + "\n")
os.replace(tmp, target)
EOF
  echo "recorded the $1 figures in $ROOT/bench/RESULTS.md"
}
