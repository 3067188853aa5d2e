#!/usr/bin/env bash
# Mixed-traffic soak of the proxy at a steady rate, well under its peak.
#
#   bench/soak.sh                          DURATION seconds (default 600) plus about 45 s
#
# One quorvane in front of the fake upstream and fake local LLM of load.sh (nginx) gets, for
# DURATION seconds and at RATE requests per second in all (default 200):
#   bypass  non-streaming JSON with "x-quorvane-bypass: true", relayed unchanged (40%);
#   routed  the same without the header: classified by the fake LLM (it answers at once), then
#           forwarded (30%);
#   sse     "stream": true, a 5.7 KB SSE body streamed back (30%; the request carries
#           "authorization: Bearer sse", which quorvane passes on and the fake upstream uses to
#           pick the SSE body).
# Each kind is split evenly between HTTP/1.1 (wrk, H1_CONNS keep-alive connections, paced to a
# fixed schedule by its delay() hook) and HTTP/2 (h2load --rps, H2_CLIENTS connections), so six
# load generators run side by side. Every SAMPLE seconds (default 10) quorvane's VmRSS, open
# descriptors, threads and established connections go to a CSV (CSV, default
# /tmp/quorvane-soak-<time>.csv, kept). At the end the script prints the requests done per kind
# and protocol, the errors, RSS and descriptors at start, at the end and SETTLE seconds later (once
# idle pooled upstream connections have expired), the largest RSS and quorvane's /stats.
#
# Exits non-zero if quorvane died, if any request failed (connect, read, timeout, non-2xx), if
# quorvane logged an ERROR or fell back to the keyword classifier, or if /stats counted fewer chat
# requests than the load generators completed.
#
# Tunables (environment): DURATION (default 600), RATE (default 200), MIX (percent per kind,
# default "bypass:40 routed:30 sse:30"), H1_CONNS (default 4 per kind), H2_CLIENTS (default 4 per
# kind), SAMPLE (default 10), SETTLE (seconds without load before the last sample, default 35),
# LOAD_NICE (niceness of the load generators, default 0), CSV,
# QUORVANE_BIN, KEEP_TMP=1 (keep the temp dir with the logs).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
DURATION=${DURATION:-600}
RATE=${RATE:-200}
MIX=${MIX:-"bypass:40 routed:30 sse:30"}
H1_CONNS=${H1_CONNS:-4}
H2_CLIENTS=${H2_CLIENTS:-4}
SAMPLE=${SAMPLE:-10}
SETTLE=${SETTLE:-35}
LOAD_NICE=${LOAD_NICE:-0}
CSV=${CSV:-/tmp/quorvane-soak-$(date -u +%Y%m%dT%H%M%SZ).csv}

case ${1:-} in
  -h|--help) sed -n '2,/^set -euo/{/^set/!p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "unknown argument: $1 (see $0 --help)" >&2; exit 2 ;;
esac
[[ $DURATION =~ ^[0-9]+$ && $DURATION -ge 20 ]] || { echo "DURATION must be a whole number of seconds, at least 20" >&2; exit 2; }

bench_setup

read -r P_UP P_LLM P_QV <<< "$(free_ports 3)"
start_fake_upstream "$P_UP" "$P_LLM" 1
start_quorvane qv "$P_QV" "http://127.0.0.1:$P_UP/v1" "http://127.0.0.1:$P_LLM/v1/chat/completions"
wait_port "$P_UP" "the fake upstream"
wait_port "$P_LLM" "the fake LLM"
wait_port "$P_QV" quorvane
write_bodies
QV=$PID_qv
URL=http://127.0.0.1:$P_QV/v1/chat/completions

# Headers and body of each kind.
kind_headers() {  # kind -> one header per line
  echo 'content-type: application/json'
  case $1 in
    bypass) echo 'x-quorvane-bypass: true' ;;
    sse) echo 'authorization: Bearer sse' ;;
  esac
}
kind_body() { if [[ $1 == sse ]]; then echo "$TMP/sse.json"; else echo "$TMP/json.json"; fi; }
kind_expect() { if [[ $1 == sse ]]; then echo 'data: [DONE]'; else echo '"total_tokens":42'; fi; }

# One request of each kind first: the soak is meaningless if a path does not answer as expected.
for kind in bypass routed sse; do
  hdr=()
  while read -r h; do hdr+=(-H "$h"); done < <(kind_headers "$kind")
  body=$(curl -s --max-time 10 -w '\n%{http_code}' -X POST "${hdr[@]}" --data-binary "@$(kind_body "$kind")" "$URL" || true)
  code=${body##*$'\n'}
  [[ $code == 200 && $body == *"$(kind_expect "$kind")"* ]] ||
    die "quorvane answered ${code:-nothing} to a $kind request instead of the expected body: ${body:0:200}"
done
CHECK_REQUESTS=3

# wrk script: requests of one kind, each connection's next request taking the next slot of one
# fixed schedule (period in ms), so the connections together send at the given rate.
wrk_paced_script() {  # file, kind, period_ms
  {
    echo 'local f = assert(io.open("'"$(kind_body "$2")"'", "rb")); local body = f:read("*a"); f:close()'
    echo 'wrk.method = "POST"'
    echo 'wrk.body = body'
    while read -r h; do echo "wrk.headers[\"${h%%: *}\"] = \"${h#*: }\""; done < <(kind_headers "$2")
    echo "local period = $3"
    cat <<'EOF'
local ffi = require("ffi")
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } soak_timespec;
int clock_gettime(int clk, soak_timespec *ts);
]]
local ts = ffi.new("soak_timespec")
local function now_ms()
  ffi.C.clock_gettime(1, ts)  -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) * 1000 + tonumber(ts.tv_nsec) / 1e6
end
local next_slot = nil
function delay()
  local now = now_ms()
  if next_slot == nil or next_slot < now - 1000 then next_slot = now end  -- no catch-up burst after a stall
  local slot = next_slot
  next_slot = next_slot + period
  local d = slot - now
  if d < 0 then return 0 end
  return math.floor(d)
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d %d %d %d\n", summary.requests, e.connect, e.read, e.write,
    e.timeout, e.status, latency:percentile(50), latency:percentile(99), latency.max))
end
EOF
  } > "$1"
}

# Generators: kind proto rate.
GENS=()
for entry in $MIX; do
  kind=${entry%%:*} share=${entry#*:}
  [[ $kind == bypass || $kind == routed || $kind == sse ]] || die "unknown kind in MIX: $kind"
  rate=$(awk -v r="$RATE" -v s="$share" 'BEGIN { printf "%.3f", r * s / 100 / 2 }')
  GENS+=("$kind h1 $rate" "$kind h2 $rate")
done

load0=$(cut -d' ' -f1-3 /proc/loadavg)
rss0=$(vm "$QV" VmRSS)
fd0=$(fd_count "$QV")
echo "quorvane $QUORVANE_BIN; $(machine_note)"
echo "soak of ${DURATION}s at $RATE req/s ($MIX; half HTTP/1.1 by wrk with $H1_CONNS connections per kind, half HTTP/2 by h2load with $H2_CLIENTS connections per kind)"
echo "quorvane at start: VmRSS $(mib "$rss0") MiB, $fd0 descriptors; samples every ${SAMPLE}s in $CSV"

GEN_PIDS=()
for g in "${GENS[@]}"; do
  read -r kind proto rate <<< "$g"
  out=$TMP/gen-$kind-$proto.out
  if [[ $proto == h1 ]]; then
    period=$(awk -v r="$rate" 'BEGIN { printf "%.3f", 1000 / r }')
    wrk_paced_script "$TMP/$kind.lua" "$kind" "$period"
    timeout $((DURATION + 60)) nice -n "$LOAD_NICE" wrk -t1 -c"$H1_CONNS" -d"${DURATION}s" --timeout 10s \
      -s "$TMP/$kind.lua" "$URL" > "$out" 2>&1 &
  else
    hdr=()
    while read -r h; do hdr+=(-H "$h"); done < <(kind_headers "$kind")
    rps=$(awk -v r="$rate" -v c="$H2_CLIENTS" 'BEGIN { printf "%.3f", r / c }')
    timeout $((DURATION + 60)) nice -n "$LOAD_NICE" h2load -t1 -c"$H2_CLIENTS" -m1 --rps="$rps" -D"$DURATION" \
      -d "$(kind_body "$kind")" "${hdr[@]}" "$URL" > "$out" 2>&1 &
  fi
  PIDS+=($!)
  GEN_PIDS+=($!)
done

echo "t_s,vmrss_kib,fds,threads,client_conns,upstream_conns,llm_conns,load1" > "$CSV"
t0=$(date +%s)
rss_max=$rss0
sample() {
  local r f th
  r=$(vm "$QV" VmRSS); f=$(fd_count "$QV")
  th=$(awk '$1 == "Threads:" { print $2 }' "/proc/$QV/status" 2>/dev/null || echo 0)
  echo "$(($(date +%s) - t0)),${r:-0},$f,${th:-0},$(established sport "$P_QV"),$(established dport "$P_UP"),$(established dport "$P_LLM"),$(cut -d' ' -f1 /proc/loadavg)" >> "$CSV"
  if ((${r:-0} > rss_max)); then rss_max=$r; fi
}
running() { local p; for p in "${GEN_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
sample
next=$((t0 + SAMPLE))
last_note=$t0
alive=1
while running; do
  sleep 1
  if ! kill -0 "$QV" 2>/dev/null; then alive=0; break; fi
  now=$(date +%s)
  if ((now >= next)); then
    sample
    next=$((next + SAMPLE))
  fi
  if ((now - last_note >= 60)); then
    last_note=$now
    echo "  $((now - t0)) s: VmRSS $(mib "$(vm "$QV" VmRSS)") MiB, $(fd_count "$QV") descriptors, load $(cut -d' ' -f1 /proc/loadavg)"
  fi
done
for p in "${GEN_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
kill -0 "$QV" 2>/dev/null || alive=0
elapsed=$(($(date +%s) - t0))

# The end figures: the generators have closed their connections; idle pooled upstream
# connections may still be open.
rss1=0 fd1=0 hwm=0 rss2=0 fd2=0 stats=""
if ((alive)); then
  sleep 2
  sample
  rss1=$(vm "$QV" VmRSS); fd1=$(fd_count "$QV"); hwm=$(vm "$QV" VmHWM)
  stats=$(curl -s --max-time 5 "http://127.0.0.1:$P_QV/stats" || true)
  # Pooled upstream connections idle for 30 s are closed: after that only the process's own
  # descriptors should be left.
  echo "waiting ${SETTLE}s with no load ..."
  sleep "$SETTLE"
  if kill -0 "$QV" 2>/dev/null; then sample; else alive=0; fi
  rss2=$(vm "$QV" VmRSS); fd2=$(fd_count "$QV")
fi
load1=$(cut -d' ' -f1-3 /proc/loadavg)
errors_logged=$(grep -c 'ERROR' "$TMP/qv/log" || true)
fallbacks=$(grep -c 'falling back to fast classifier' "$TMP/qv/log" || true)

# Per generator: kind proto rate done errors(connect read write timeout) non2xx p50 p99 max (µs)
: > "$TMP/results.tsv"
for g in "${GENS[@]}"; do
  read -r kind proto rate <<< "$g"
  out=$TMP/gen-$kind-$proto.out
  if [[ $proto == h1 ]]; then
    line=$(grep -m1 '^RESULT' "$out" || true)
    if [[ -n $line ]]; then
      read -r _ n ec er ew et es p50 p99 mx <<< "$line"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$proto" "$rate" "$n" \
        "connect $ec, read $er, write $ew, timeout $et" "$es" "$p50" "$p99" "$mx" >> "$TMP/results.tsv"
    else
      printf '%s\t%s\t%s\tfail\twrk gave no result\t-\t-\t-\t-\n' "$kind" "$proto" "$rate" >> "$TMP/results.tsv"
    fi
  else
    # requests: T total, S started, D done, OK succeeded, F failed, E errored, X timeout
    if grep -q '^requests:' "$out"; then
      awk -v kind="$kind" -v rate="$rate" '
        /^requests:/ { done = $6; failed = $10; errored = $12; tmo = $14 }
        /^status codes:/ { bad = $5 + $7 + $9 }
        /^time for request:/ { mean = $6; mx = $5 }
        END { printf "%s\th2\t%s\t%s\tfailed %s, errored %s, timeout %s\t%s\t%s\t-\t%s\n", kind, rate, done, failed, errored, tmo, bad, mean, mx }' \
        "$out" >> "$TMP/results.tsv"
    else
      printf '%s\th2\t%s\tfail\th2load gave no result\t-\t-\t-\t-\n' "$kind" "$rate" >> "$TMP/results.tsv"
    fi
  fi
done

python3 - "$TMP/results.tsv" "$stats" "$DURATION" "$RATE" "$elapsed" "$rss0" "$rss1" "$rss_max" "$hwm" "$fd0" "$fd1" \
  "$alive" "$errors_logged" "$fallbacks" "$load0" "$load1" "$CHECK_REQUESTS" "$CSV" "$H1_CONNS" "$H2_CLIENTS" \
  "$rss2" "$fd2" "$SETTLE" \
  > "$TMP/summary.md" <<'EOF'
import json, re, sys
(tsv, stats, duration, rate, elapsed, rss0, rss1, rss_max, hwm, fd0, fd1, alive, errors_logged, fallbacks,
 load0, load1, checks, csv, h1_conns, h2_clients, rss2, fd2, settle) = sys.argv[1:]
mib = lambda k: "%.1f MiB" % (int(k) / 1024)
rows, total_done, total_err, bad = [], 0, 0, []
for line in open(tsv):
    kind, proto, r, done, errs, non2xx, p50, p99, mx = line.rstrip("\n").split("\t")
    if done == "fail":
        bad.append("%s %s: %s" % (kind, proto, errs))
        rows.append((kind, proto, r, "fail", errs, "-", "-"))
        continue
    n_err = sum(int(x) for x in re.findall(r"\d+", errs)) + int(non2xx)
    total_done += int(done)
    total_err += n_err
    ms = lambda us: "%.2fms" % (int(us) / 1000)
    lat = "%s / %s / %s" % (ms(p50), ms(p99), ms(mx)) if proto == "h1" else "mean %s / - / %s" % (p50, mx)
    rows.append((kind, proto, "%.0f" % float(r), "%s (%.1f/s)" % (done, int(done) / int(duration)),
                 "%s; non-2xx %s" % (errs, non2xx), lat, n_err))
print("Load average before / after: %s / %s. Run of %s s (the generators ended after %s s), target %s req/s."
      % (load0, load1, duration, elapsed, rate))
print()
print("| Kind | Proto | Target req/s | Done | Errors | Latency p50 / p99 / max |")
print("|---|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(str(x) for x in row[:6]) + " |")
print()
print("HTTP/1.1: wrk, %s paced connections per kind; HTTP/2: h2load, %s connections per kind (it gives a mean, not percentiles)." % (h1_conns, h2_clients))
print()
print("Requests done: %d, errors: %d." % (total_done, total_err))
try:
    s = json.loads(stats)
except ValueError:
    s = None
lost = None
if s:
    processed = s.get("requests_processed", 0) - int(checks)
    lost = total_done - processed
    print("quorvane /stats: requests_processed %d (%d without the %s check requests); remote: requests %s, bypass_requests %s, stream_requests %s, stream_mid_errors %s; local requests %s."
          % (s.get("requests_processed", 0), processed, checks, s["remote"]["requests"], s["remote"]["bypass_requests"],
             s["remote"]["stream_requests"], s["remote"]["stream_mid_errors"], s["local"]["requests"]))
    print("Completed by the generators but not counted by quorvane: %d (requests abandoned in flight at the end are counted by quorvane only)." % max(lost, 0) if lost >= 0 else
          "quorvane counted %d more than the generators completed (requests cut off when the generators stopped)." % -lost)
print()
print("| quorvane | start | end | %s s after the end | max |" % settle)
print("|---|---|---|---|---|")
print("| VmRSS | %s | %s | %s | %s (VmHWM %s) |" % (mib(rss0), mib(rss1), mib(rss2), mib(rss_max), mib(hwm)))
print("| descriptors | %s | %s | %s | |" % (fd0, fd1, fd2))
print()
print("quorvane alive at the end: %s; ERROR lines logged: %s; fallbacks to the keyword classifier: %s. Samples: %s."
      % ("yes" if alive == "1" else "NO", errors_logged, fallbacks, csv))
fail = []
if alive != "1": fail.append("quorvane died")
if total_err: fail.append("%d request errors" % total_err)
if bad: fail.append("generator failures: " + "; ".join(bad))
if int(errors_logged): fail.append("%s ERROR lines logged" % errors_logged)
if int(fallbacks): fail.append("%s classifier fallbacks" % fallbacks)
if lost is not None and lost > 0: fail.append("%d completed requests missing from /stats" % lost)
if alive == "1" and not s: fail.append("/stats did not answer")
print()
print("FAIL: " + "; ".join(fail) if fail else "PASS")
EOF

echo
cat "$TMP/summary.md"
echo
echo "quorvane /stats:"
echo "${stats:-(no answer)}"
grep -q '^PASS$' "$TMP/summary.md" || { echo "soak.sh: FAILED" >&2; exit 1; }
echo "soak.sh: passed"
