# shellcheck shell=bash
# Shared set-up of the proxy load scripts (load.sh, connections.sh, soak.sh); sourced, not run.
#
# Call bench_setup once the script's own arguments are parsed: it checks the binary, installs the
# bench-only tools, makes the temporary directory $TMP and arms the trap that stops every process
# listed in PIDS when the script ends, whatever the reason.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORVANE_BIN=${QUORVANE_BIN:-$ROOT/build/release/quorvane}
BENCH_NAME=$(basename "$0")

die() { echo "$BENCH_NAME: $*" >&2; exit 1; }

bench_setup() {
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
  if ((${#need[@]})); then
    echo "installing ${need[*]} ..." >&2
    apt-get install -y --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null && apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; } ||
      die "could not install ${need[*]}"
  fi
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  command -v python3 >/dev/null || die "python3 is needed"

  # The proxy's outgoing client honours the proxy variables; everything here is loopback.
  unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

  TMP=$(mktemp -d "/tmp/quorvane-${BENCH_NAME%.sh}.XXXXXX")
  chmod 755 "$TMP"   # nginx workers may run as another user
  PIDS=()
  trap cleanup EXIT
  trap 'exit 130' INT TERM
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
  local sse="" i sse_branch=""
  for ((i = 0; i < 30; i++)); do
    sse+='data: {"id":"chatcmpl-x","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":"token '$i' of the answer "},"finish_reason":null}]}\n\n'
  done
  sse+='data: {"id":"chatcmpl-x","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}}\n\n'
  sse+='data: [DONE]\n\n'
  mkdir -p "$TMP/up"
  printf '%b' "$sse" > "$TMP/up/sse.txt"
  chmod 644 "$TMP/up/sse.txt"
  sse_bytes=$(wc -c < "$TMP/up/sse.txt")

  # The classification JSON is escaped inside the content string; nginx turns \\ into \ in a
  # quoted value.
  local llm_answer='{"id":"l","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"{\\"intent\\": \\"REVIEW\\", \\"confidence\\": 0.9, \\"reasoning\\": \\"r\\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":50,"completion_tokens":20,"total_tokens":70}}'

  if [[ ${3:-0} == 1 ]]; then
    sse_branch='if ($http_authorization = "Bearer sse") { rewrite ^ /sse/v1/chat/completions last; }'
  fi

  start_nginx up "$(nginx_common up)
worker_processes 1;
events { worker_connections 16384; }
http {
$(nginx_http_common up)
  server {
    listen 127.0.0.1:$1 backlog=4096;
    location = /v1/chat/completions {
      $sse_branch
      default_type application/json;
      return 200 '{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1700000000,\"model\":\"m\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"ok\"},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":30,\"total_tokens\":42}}';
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

# The request bodies of the JSON and SSE scenarios: $TMP/json.json and $TMP/sse.json.
write_bodies() {
  local msg='Please review this function for bugs: def add(a, b):\n    return a - b\n'
  printf '{"model":"m","messages":[{"role":"system","content":"You are a careful reviewer."},{"role":"user","content":"%s"}]}' "$msg" > "$TMP/json.json"
  printf '{"model":"m","stream":true,"messages":[{"role":"system","content":"You are a careful reviewer."},{"role":"user","content":"%s"}]}' "$msg" > "$TMP/sse.json"
}

# VmHWM / VmRSS of a process, in KiB.
vm() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Sum over an nginx master and its workers.
nginx_vm() {
  local total=0 pid
  for pid in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    total=$((total + $(vm "$pid" "$2")))
  done
  echo "$total"
}
# Open descriptors of a process.
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# Established TCP connections whose local (sport) or remote (dport) port is the given one.
established() { ss -Htn state established "( $1 = :$2 )" 2>/dev/null | wc -l; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

machine_note() {
  echo "$(nproc) cores, load average before the run $(cut -d' ' -f1-3 /proc/loadavg); $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), h2load $(h2load --version | awk '{print $2}'), $("$NGINX" -v 2>&1 | sed 's/.*: //')"
}
