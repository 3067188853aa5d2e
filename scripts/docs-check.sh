#!/usr/bin/env bash
# make docs-check: runs the README's shell blocks marked for checking, as a newcomer would, but
# against a mock upstream on loopback instead of the real API.
#
#   ```sh docs-check         a command: run to its end in the source tree; it must exit 0 within
#                            60 s, and print no {"error": …} answer
#   ```sh docs-check:serve   a server (`make run`): started in its own process group, waited for
#                            until /health answers, and stopped when the check ends
#
# Every block runs with HOME in a temporary directory, OPENAI_API_KEY set to a test key, the
# README's address 127.0.0.1:8080 replaced by a free port, and CONFIG (which `make run` reads)
# naming a configuration bound to that port whose upstream is the mock. At the end the mock must
# have received a chat request carrying the test key. Ends with "N passed, M failed".
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readme=${1:-$root/README.md}
for tool in python3 curl; do
  command -v "$tool" > /dev/null || { echo "docs-check: $tool is required" >&2; exit 1; }
done

work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill -TERM -- "-$pid" 2> /dev/null; done
  for pid in "${servers[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2> /dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
mock_port=$(free_port)
llm_port=$(free_port)  # nothing listens there: the local model is absent, as on a new machine
key=sk-docs-check

# The mock upstream: any chat request gets one short answer; each request is recorded.
cat > "$work/mock.py" << 'PY'
import http.server, json, sys
log = open(sys.argv[2], "a", buffering=1)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length") or 0))
        log.write(f"{self.command} {self.path} {self.headers.get('authorization')}\n")
        request = json.loads(body or b"{}")
        answer = {"id": "docs", "object": "chat.completion", "created": 1, "model": request.get("model", "m"),
                  "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello from the mock."},
                               "finish_reason": "stop"}],
                  "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
setsid python3 "$work/mock.py" "$mock_port" "$work/mock.log" > /dev/null 2>&1 &
servers+=($!)

cat > "$work/quorvane.yaml" << YAML
server:
  bind: "127.0.0.1:$port"
  upstream-url: "http://127.0.0.1:$mock_port/v1"
llm:
  endpoint: "http://127.0.0.1:$llm_port/v1/chat/completions"
YAML
mkdir -p "$work/home"

# The marked blocks, each as one NUL-terminated "kind<TAB>text" record.
python3 - "$readme" > "$work/blocks" << 'PY'
import re, sys
text = open(sys.argv[1]).read()
for m in re.finditer(r"^```sh (docs-check(?::serve)?)\n(.*?)^```$", text, re.S | re.M):
    sys.stdout.write(f"{m.group(1)}\t{m.group(2)}\0")
PY

run_env=(env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u NO_PROXY -u no_proxy
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" OPENAI_API_KEY="$key" NO_COLOR=1
  CONFIG="$work/quorvane.yaml")
passed=0
failed=0
n=0
while IFS=$'\t' read -r -d '' kind block; do
  n=$((n + 1))
  block=${block//127.0.0.1:8080/127.0.0.1:$port}
  first=$(head -1 <<< "$block")
  if [ "$kind" = docs-check:serve ]; then
    (cd "$root" && exec setsid "${run_env[@]}" bash -c "$block") > "$work/serve$n.log" 2>&1 &
    servers+=($!)
    ok=0
    for _ in $(seq 1200); do  # 120 s: `make run` may still have a build to finish
      curl -sf "http://127.0.0.1:$port/health" > /dev/null && { ok=1; break; }
      kill -0 "${servers[-1]}" 2> /dev/null || break
      sleep 0.1
    done
    if [ $ok = 1 ]; then
      passed=$((passed + 1))
      echo "ok   $first (serving)"
    else
      failed=$((failed + 1))
      echo "FAIL $first: nothing answered on 127.0.0.1:$port"
      tail -20 "$work/serve$n.log" | sed 's/^/  /'
    fi
  else
    if (cd "$root" && timeout 60 "${run_env[@]}" bash -euo pipefail -c "$block") > "$work/out$n" 2>&1 &&
      ! grep -q '"error":' "$work/out$n"; then
      passed=$((passed + 1))
      echo "ok   $first"
    else
      failed=$((failed + 1))
      echo "FAIL $first"
      sed 's/^/  /' "$work/out$n" | head -20
    fi
  fi
done < "$work/blocks"

if grep -q "^POST /v1/chat/completions Bearer $key\$" "$work/mock.log" 2> /dev/null; then
  passed=$((passed + 1))
  echo "ok   the mock upstream received the chat request with the key"
else
  failed=$((failed + 1))
  echo "FAIL the mock upstream received no chat request with the key"
fi
[ "$n" -gt 0 ] || { failed=$((failed + 1)); echo "FAIL no block of $readme is marked docs-check"; }

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
