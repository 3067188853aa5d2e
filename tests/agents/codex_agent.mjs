// The Codex CLI (Responses API over SSE) driven through quorvane against a mock Responses upstream,
// after a control run straight against the mock; then the control requests replayed byte for byte
// to quorvane and to the mock, comparing what arrives on each side. Used by agent_check.mjs.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CODEX_JS = path.join(HERE, "node_modules/@openai/codex/bin/codex.js");

const CODEX_BUDGET_MS = 40_000;
const MODEL = "mock-model";
const API_KEY = "sk-codex-test";
const KEY_ENV = "MOCK_UPSTREAM_API_KEY";
const PROMPT = "Show what marker.txt holds.";
const MARKER = "hello-from-tool";
const COMMAND = "cat marker.txt";
// Non-ASCII on purpose: a relay that splits or re-encodes UTF-8 shows up in the printed answer.
const FINAL_ANSWER = `marker.txt holds ${MARKER} — done ✓`;
// A response header codex echoes on the next request of the same turn.
const TURN_STATE = "mock-turn-state-7f3a";
// A model name the mock answers with 429, for the error case of the replay.
const OVERLOADED_MODEL = "mock-overloaded";

// Not end-to-end: a relay may drop or rewrite these.
const HOP_BY_HOP = /^(connection|keep-alive|transfer-encoding|te|trailer|upgrade|proxy-.*|host|content-length|accept-encoding)$/;
const endToEnd = (headers) => Object.fromEntries(Object.entries(headers).filter(([k]) => !HOP_BY_HOP.test(k)));

// Shell tools by name, with the arguments each takes; the mock calls the first one codex offers.
const SHELL_TOOLS = [
  ["exec_command", (props) => ("cmd" in props ? { cmd: COMMAND } : null)],
  ["shell_command", (props) => ("command" in props ? { command: COMMAND } : null)],
  ["shell", (props) => ("command" in props ? { command: ["bash", "-lc", COMMAND] } : null)],
];

function pickShellTool(tools) {
  const byName = new Map((tools ?? []).filter((t) => t?.type === "function").map((t) => [t.name, t]));
  for (const [name, argsFor] of SHELL_TOOLS) {
    const args = byName.has(name) && argsFor(byName.get(name).parameters?.properties ?? {});
    if (args) return { name, args };
  }
  return null;
}

const USAGE = { input_tokens: 120, input_tokens_details: { cached_tokens: 0 }, output_tokens: 12, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 132 };

// The output items a reply consists of, and the stream events that build them. Everything is a
// function of the request alone, so the same request always gets the same bytes.
function replyFor(body) {
  const hasOutput = (body.input ?? []).some?.((i) => i?.type === "function_call_output");
  const tool = hasOutput ? null : pickShellTool(body.tools);
  const stage = tool ? "call" : "final";
  const response = { id: `resp_mock_${stage}`, object: "response", created_at: 1_700_000_000, status: "in_progress", model: body.model, output: [] };
  const events = [["response.created", { response }], ["response.in_progress", { response }]];
  let item;
  if (tool) {
    const args = JSON.stringify(tool.args);
    const cut = args.length >> 1;
    item = { id: "fc_mock_1", type: "function_call", status: "completed", call_id: "call_mock_1", name: tool.name, arguments: args };
    events.push(
      ["response.output_item.added", { output_index: 0, item: { ...item, status: "in_progress", arguments: "" } }],
      ["response.function_call_arguments.delta", { item_id: item.id, output_index: 0, delta: args.slice(0, cut) }],
      ["response.function_call_arguments.delta", { item_id: item.id, output_index: 0, delta: args.slice(cut) }],
      ["response.function_call_arguments.done", { item_id: item.id, output_index: 0, arguments: args }],
      ["response.output_item.done", { output_index: 0, item }],
    );
  } else {
    const part = { type: "output_text", text: FINAL_ANSWER, annotations: [] };
    item = { id: "msg_mock_1", type: "message", role: "assistant", status: "completed", content: [part] };
    const at = { item_id: item.id, output_index: 0, content_index: 0 };
    events.push(
      ["response.output_item.added", { output_index: 0, item: { ...item, status: "in_progress", content: [] } }],
      ["response.content_part.added", { ...at, part: { ...part, text: "" } }],
      ...FINAL_ANSWER.split(/(?<= )/).map((delta) => ["response.output_text.delta", { ...at, delta }]),
      ["response.output_text.done", { ...at, text: FINAL_ANSWER }],
      ["response.content_part.done", { ...at, part }],
      ["response.output_item.done", { output_index: 0, item }],
    );
  }
  const completed = { ...response, status: "completed", output: [item], usage: USAGE };
  events.push(["response.completed", { response: completed }]);
  return { stage, tool, callId: tool ? item.call_id : null, events, completed };
}

// ---------------------------------------------------------------------------------------------
// Mock Responses upstream. `mock.hold`, when set, is awaited after the first stream event, so a
// caller can tell whether the stream reaches it before the upstream has finished.

export function startResponsesMock() {
  const requests = [];
  const mock = { requests, hold: null, server: null, port: 0 };
  mock.server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const raw = Buffer.concat(chunks);
      const rec = { method: req.method, url: req.url, headers: req.headers, raw, body: null, reply: null };
      requests.push(rec);
      const json = (status, headers, value) => { res.writeHead(status, { "content-type": "application/json", ...headers }); res.end(JSON.stringify(value)); };
      if (req.method !== "POST" || req.url.split("?")[0] !== "/v1/responses") {
        json(404, {}, { error: { message: `mock: no route ${req.method} ${req.url}`, type: "invalid_request_error" } });
        return;
      }
      try { rec.body = JSON.parse(raw.toString("utf8")); } catch {
        json(400, {}, { error: { message: "mock: body is not JSON", type: "invalid_request_error" } });
        return;
      }
      if (rec.body.model === OVERLOADED_MODEL) {
        json(429, { "retry-after": "2", "x-request-id": "req_mock_429" }, { error: { message: "mock: rate limited", type: "rate_limit_error", code: "rate_limit_exceeded" } });
        return;
      }
      const reply = replyFor(rec.body);
      rec.reply = { stage: reply.stage, toolCall: reply.tool?.name ?? null, callId: reply.callId };
      const headers = { "x-request-id": `req_mock_${reply.stage}`, "openai-processing-ms": "7", "x-codex-turn-state": TURN_STATE };
      if (rec.body.stream !== true) {
        json(200, headers, reply.completed);
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream; charset=utf-8", "cache-control": "no-cache", ...headers });
      for (const [i, [type, data]] of reply.events.entries()) {
        const bytes = Buffer.from(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: i, ...data })}\n\n`, "utf8");
        // Each event in two writes, as networks deliver them: cut inside its first non-ASCII
        // character where it has one, else in the middle.
        const wide = bytes.findIndex((b) => b >= 0x80);
        const cut = wide >= 0 ? wide + 1 : bytes.length >> 1;
        res.write(bytes.subarray(0, cut));
        res.write(bytes.subarray(cut));
        if (i === 0 && mock.hold) await mock.hold;
      }
      res.end();
    });
  });
  return new Promise((resolve) => mock.server.listen(0, "127.0.0.1", () => { mock.port = mock.server.address().port; resolve(mock); }));
}

// Stands in for any proxy codex would use to leave the machine: notes where it tried to go and
// refuses, so the check never depends on outside hosts.
export function startOutsideTrap() {
  const attempts = [];
  const server = net.createServer((sock) => {
    sock.on("error", () => {});
    sock.once("data", (d) => {
      attempts.push(d.toString("latin1").split("\r\n")[0]);
      sock.end("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, attempts })));
}

// ---------------------------------------------------------------------------------------------
// Codex

function codexConfig(baseUrl) {
  return `model = "${MODEL}"
model_provider = "mock"
approval_policy = "never"
# Commands run unsandboxed: codex's sandbox needs namespaces this machine may not allow.
sandbox_mode = "danger-full-access"
web_search = "disabled"
check_for_update_on_startup = false

[model_providers.mock]
name = "mock upstream"
base_url = ${JSON.stringify(baseUrl)}
env_key = "${KEY_ENV}"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0
stream_idle_timeout_ms = 20000

[analytics]
enabled = false

[history]
persistence = "none"

# Each of these reaches outside hosts at start-up.
[features]
plugins = false
remote_plugin = false
apps = false
`;
}

function codexEnv(cleanEnv, home, trapPort) {
  const trap = `http://127.0.0.1:${trapPort}`;
  const env = cleanEnv({
    HOME: home, CODEX_HOME: path.join(home, ".codex"), XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"), [KEY_ENV]: API_KEY,
    HTTP_PROXY: trap, HTTPS_PROXY: trap, ALL_PROXY: trap, http_proxy: trap, https_proxy: trap, all_proxy: trap,
    NO_PROXY: "127.0.0.1,localhost,::1", no_proxy: "127.0.0.1,localhost,::1",
  });
  for (const k of Object.keys(env)) if (/^(OPENAI|CODEX)_/.test(k) && k !== "CODEX_HOME") delete env[k];
  return env;
}

// `codex --version`, or a reason it does not run (a missing platform package, say).
export function codexVersion(cleanEnv, home, trapPort) {
  if (!fs.existsSync(CODEX_JS)) return { error: `codex not installed at ${CODEX_JS}; run npm ci in ${HERE}` };
  fs.mkdirSync(path.join(home, ".codex"), { recursive: true });
  const r = spawnSync(process.execPath, [CODEX_JS, "--version"], { env: codexEnv(cleanEnv, home, trapPort), encoding: "utf8", timeout: 20_000 });
  if (r.status !== 0) return { error: `codex --version failed (${r.status ?? r.signal ?? r.error}):\n${r.stdout}${r.stderr}` };
  return { version: r.stdout.trim() };
}

export async function runCodex({ root, baseUrl, trapPort, spawnTracked, cleanEnv }) {
  const home = path.join(root, "home");
  const workspace = path.join(root, "workspace");
  fs.mkdirSync(path.join(home, ".codex"), { recursive: true });
  fs.mkdirSync(workspace, { recursive: true });
  fs.writeFileSync(path.join(workspace, "marker.txt"), `${MARKER}\n`);
  fs.writeFileSync(path.join(home, ".codex/config.toml"), codexConfig(baseUrl));
  const args = [CODEX_JS, "exec", "--strict-config", "--ephemeral", "--skip-git-repo-check", "--color", "never", "-C", workspace, PROMPT];
  const child = spawnTracked(process.execPath, args, { cwd: workspace, env: codexEnv(cleanEnv, home, trapPort), stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (d) => { stdout += d; });
  const timer = setTimeout(() => { try { process.kill(-child.pid, "SIGKILL"); } catch {} }, CODEX_BUDGET_MS);
  const { code, signal } = await child.done;
  clearTimeout(timer);
  return { code, signal, stdout, output: child.out };
}

// ---------------------------------------------------------------------------------------------
// Judging

export function judgeCodex(run, requests) {
  const problems = [];
  if (run.code !== 0) problems.push(`codex exited with ${run.code ?? run.signal}`);
  if (run.stdout.trim() !== FINAL_ANSWER) problems.push(`codex printed ${JSON.stringify(run.stdout.trim())}, not ${JSON.stringify(FINAL_ANSWER)}`);
  const stray = requests.filter((r) => !r.body);
  if (stray.length) problems.push(`mock got request(s) it does not serve: ${stray.map((r) => `${r.method} ${r.url}`).join(", ")}`);
  const first = requests.find((r) => r.reply?.toolCall);
  if (!first) {
    const offered = requests[0]?.body?.tools?.map((t) => `${t.type}:${t.name ?? ""}`).join(", ");
    problems.push(`mock found no shell tool to call among [${offered ?? "no request"}]`);
    return problems;
  }
  const followUp = requests.find((r) => (r.body?.input ?? []).some?.((i) => i?.type === "function_call_output" && i.call_id === first.reply.callId));
  if (!followUp) {
    problems.push("mock saw no follow-up carrying the tool call's output");
  } else {
    const input = followUp.body.input;
    if (!input.some((i) => i?.type === "function_call" && i.call_id === first.reply.callId && i.name === first.reply.toolCall)) {
      problems.push("the follow-up lacks the function_call item it answers");
    }
    const out = input.find((i) => i?.type === "function_call_output" && i.call_id === first.reply.callId).output;
    const text = typeof out === "string" ? out : JSON.stringify(out);
    if (!text.includes(MARKER)) problems.push(`the tool output in the follow-up lacks "${MARKER}": ${JSON.stringify(text.slice(0, 300))}`);
    // Set by the first response's headers: only a relay that passes response headers lets it return.
    if (followUp.headers["x-codex-turn-state"] !== TURN_STATE) {
      problems.push(`the follow-up carries x-codex-turn-state ${JSON.stringify(followUp.headers["x-codex-turn-state"] ?? null)}, not the ${JSON.stringify(TURN_STATE)} the first response set`);
    }
  }
  const badAuth = requests.filter((r) => r.headers.authorization !== `Bearer ${API_KEY}`);
  if (badAuth.length) problems.push(`authorization not forwarded unchanged: ${JSON.stringify(badAuth.map((r) => r.headers.authorization ?? null))}`);
  return problems;
}

// Every path in a JSON value, with the kind of value there (array lengths included) and the path
// of the value that holds it.
function shape(value, at = "$", parent = null, out = new Map()) {
  if (Array.isArray(value)) {
    out.set(at, { kind: `array(${value.length})`, parent });
    value.forEach((v, i) => shape(v, `${at}[${i}]`, at, out));
  } else if (value && typeof value === "object") {
    out.set(at, { kind: "object", parent });
    for (const [k, v] of Object.entries(value)) shape(v, `${at}.${k}`, at, out);
  } else {
    out.set(at, { kind: value === null ? "null" : typeof value, parent });
  }
  return out;
}

const listSome = (xs, n = 8) => xs.slice(0, n).join(", ") + (xs.length > n ? `, ... (${xs.length} in all)` : "");

// Codex sends the same requests in both runs (ids and timings aside), so every end-to-end header
// and every body member of the control run must reach the mock through quorvane as well.
export function compareWithControl(control, through, controlRequests, throughRequests) {
  const problems = [];
  if (control.stdout !== through.stdout) problems.push(`output differs from the control run: ${JSON.stringify(through.stdout)} vs ${JSON.stringify(control.stdout)}`);
  if (controlRequests.length !== throughRequests.length) {
    problems.push(`the mock got ${throughRequests.length} request(s) through quorvane, ${controlRequests.length} in the control run`);
  }
  for (const [i, sent] of controlRequests.entries()) {
    const got = throughRequests[i];
    if (!got) break;
    if (got.method !== sent.method || got.url !== sent.url) problems.push(`request #${i + 1} arrived as ${got.method} ${got.url}, not ${sent.method} ${sent.url}`);
    const lostHeaders = Object.keys(endToEnd(sent.headers)).filter((k) => !(k in got.headers));
    if (lostHeaders.length) problems.push(`request #${i + 1} reached the mock without header(s) ${lostHeaders.join(", ")}`);
    if (!sent.body || !got.body) {
      if (sent.body) problems.push(`request #${i + 1} reached the mock with a body that is not JSON: ${JSON.stringify(got.raw.toString("utf8").slice(0, 200))}`);
      continue;
    }
    const want = shape(sent.body);
    const have = shape(got.body);
    // Only the outermost member lost: what was inside it went with it.
    const lost = [...want].filter(([p, w]) => !have.has(p) && have.has(w.parent)).map(([p]) => p);
    const changed = [...want].filter(([p, w]) => have.has(p) && have.get(p).kind !== w.kind).map(([p, w]) => `${p} (${w.kind} -> ${have.get(p).kind})`);
    if (lost.length) problems.push(`request #${i + 1} reached the mock without member(s) ${listSome(lost)}`);
    if (changed.length) problems.push(`request #${i + 1} reached the mock with member(s) changed: ${listSome(changed)}`);
  }
  return problems;
}

function send(port, method, urlPath, headers, body, onFirstBytes) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: urlPath, headers, timeout: 10_000 }, (res) => {
      const chunks = [];
      res.on("data", (c) => { if (!chunks.length) onFirstBytes?.(); chunks.push(c); });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end(body);
  });
}

function diffHeaders(want, have, skip = []) {
  const out = [];
  for (const [k, v] of Object.entries(endToEnd(want))) {
    if (skip.includes(k)) continue;
    if (!(k in have)) out.push(`${k} missing`);
    else if (JSON.stringify(have[k]) !== JSON.stringify(v)) out.push(`${k}: ${JSON.stringify(have[k])} instead of ${JSON.stringify(v)}`);
  }
  return out;
}

// The first place two parsed JSON values differ (key order aside), or null when they are equal.
function jsonDifference(want, have, at = "$") {
  if (Array.isArray(want) !== Array.isArray(have) || typeof want !== typeof have || (want === null) !== (have === null)) {
    return `${at} is ${JSON.stringify(have)?.slice(0, 120)}, not ${JSON.stringify(want)?.slice(0, 120)}`;
  }
  if (want && typeof want === "object") {
    const keys = new Set([...Object.keys(want), ...Object.keys(have)]);
    if (Array.isArray(want) && want.length !== have.length) return `${at} has ${have.length} elements, not ${want.length}`;
    for (const k of keys) {
      const sub = Array.isArray(want) ? `${at}[${k}]` : `${at}.${k}`;
      if (!(k in have)) return `${sub} is missing`;
      if (!(k in want)) return `${sub} was added`;
      const d = jsonDifference(want[k], have[k], sub);
      if (d) return d;
    }
    return null;
  }
  return want === have ? null : `${at} is ${JSON.stringify(have).slice(0, 120)}, not ${JSON.stringify(want).slice(0, 120)}`;
}

function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  const around = (buf) => JSON.stringify(buf.subarray(Math.max(0, i - 40), i + 80).toString("utf8"));
  return `${a.length} vs ${b.length} bytes, first difference at byte ${i}: ${around(a)} vs ${around(b)}`;
}

// How long the mock holds a stream after its first event, waiting for the client to see it.
const HOLD_MS = 5_000;

// Sends one case and returns the response, the requests the mock got, and whether the response
// began to arrive while the mock still held its stream open.
async function sendHeld(mock, port, c, headers) {
  mock.requests.splice(0);
  let release;
  let timedOut = false;
  let early = false;
  mock.hold = new Promise((r) => { release = r; });
  const fallback = setTimeout(() => { timedOut = true; release(); }, HOLD_MS);
  try {
    const res = await send(port, c.rec.method, c.rec.url, headers, c.raw, () => { early = !timedOut; release(); });
    return { res, arrived: mock.requests.splice(0), early };
  } finally {
    clearTimeout(fallback);
    release();
    mock.hold = null;
  }
}

// Each control request (and, as cases of their own, the first one asking for JSON and one the
// upstream refuses with 429) sent to the mock directly and then through quorvane: the mock must
// get the same request, the client the same status, headers and bytes, and a stream must reach
// the client while the upstream is still sending it.
export async function replayThroughProxy(mock, controlRequests, proxyPort) {
  const problems = [];
  const cases = controlRequests.filter((r) => r.body).map((r, i) => ({ label: `request #${i + 1}`, rec: r, raw: r.raw }));
  if (cases.length) {
    const first = cases[0].rec;
    cases.push({ label: "request #1 as JSON (stream false)", rec: first, raw: Buffer.from(JSON.stringify({ ...first.body, stream: false })) });
    cases.push({ label: "request #1 refused with 429", rec: first, raw: Buffer.from(JSON.stringify({ ...first.body, model: OVERLOADED_MODEL })) });
  }
  const lines = [];
  const notes = [];
  for (const c of cases) {
    const headers = { ...endToEnd(c.rec.headers), "content-length": String(c.raw.length) };
    let direct, through;
    try {
      direct = await sendHeld(mock, mock.port, c, headers);
      through = await sendHeld(mock, proxyPort, c, headers);
    } catch (e) {
      problems.push(`${c.label}: transport error through quorvane: ${e.message}`);
      continue;
    }
    const found = [];
    const want = direct.arrived[0];
    const got = through.arrived[0];
    if (!got) found.push("never reached the mock");
    else {
      if (got.url !== want.url) found.push(`reached the mock at ${got.url}, not ${want.url}`);
      const h = diffHeaders(want.headers, got.headers);
      if (h.length) found.push(`request headers: ${h.join("; ")}`);
      if (!got.raw.equals(want.raw)) {
        const diff = got.body ? jsonDifference(want.body, got.body) : `not JSON: ${firstDifference(got.raw, want.raw)}`;
        if (diff) found.push(`request body: ${diff}`);
        else notes.push(`${c.label}: request body re-serialized (same JSON, ${got.raw.length} vs ${want.raw.length} bytes)`);
      }
    }
    if (through.res.status !== direct.res.status) {
      found.push(`status ${through.res.status}, not ${direct.res.status}; quorvane answered ${JSON.stringify(through.res.headers)} ${JSON.stringify(through.res.body.toString("utf8").slice(0, 300))}`);
    } else {
      const rh = diffHeaders(direct.res.headers, through.res.headers, ["date"]);
      if (rh.length) found.push(`response headers: ${rh.join("; ")}`);
      if (!through.res.body.equals(direct.res.body)) found.push(`response body: ${firstDifference(through.res.body, direct.res.body)}`);
      const stream = /^text\/event-stream/.test(direct.res.headers["content-type"] ?? "");
      if (stream && direct.early && !through.early) found.push(`the stream reached the client only after the upstream finished it (held ${HOLD_MS / 1000} s)`);
    }
    lines.push(`  ${c.label} -> ${through.res.status}, ${through.res.body.length} bytes${found.length ? "" : ", same as direct"}`);
    for (const f of found) problems.push(`${c.label}: ${f}`);
  }
  return { problems, lines: [...lines, ...notes.map((n) => `  note: ${n}`)] };
}

export function describeCodexRequests(requests) {
  return requests.map((r, i) => {
    if (!r.body) return `  #${i + 1} ${r.method} ${r.url}`;
    const b = r.body;
    const input = (b.input ?? []).map?.((it) => it?.type === "message" ? `message:${it.role}` : it?.type).join(" ");
    const reply = r.reply?.toolCall ? `tool call ${r.reply.toolCall}` : "final text";
    return `  #${i + 1} ${r.method} ${r.url} stream=${b.stream === true} tools=${(b.tools ?? []).length} input: ${input} -> ${reply}\n` +
      `      members: ${Object.keys(b).sort().join(",")}\n      headers: ${Object.keys(endToEnd(r.headers)).sort().join(",")}`;
  }).join("\n");
}
