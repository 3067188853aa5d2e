// Drives one real coding agent (pi) through quorvane against a mock upstream, after a control run
// of the same agent straight against the mock; then once more with quorvane routing the task to a
// mock local model. Then the Codex CLI the same way over the Responses API (codex_agent.mjs).
// Usage: node agent_check.mjs <quorvane binary>
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  codexVersion, compareWithControl, describeCodexRequests, judgeCodex, replayThroughProxy, runCodex,
  startOutsideTrap, startResponsesMock,
} from "./codex_agent.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TOTAL_BUDGET_MS = 260_000;
const AGENT_BUDGET_MS = 45_000;
const PROMPT = "list the files in this directory";
const FINAL_ANSWER = "The directory holds marker.txt";
const API_KEY = "sk-test";
const MODEL = "mock-model";
// Listing tools first: their output is the least shell-dependent; bash-like tools get "ls".
const TOOL_PREFERENCE = ["ls", "list_directory", "bash", "run_shell_command", "shell"];

const children = new Set();
const servers = new Set();
let tmpRoot = null;

function killChildren() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, "SIGKILL"); } catch { try { child.kill("SIGKILL"); } catch {} }
    }
  }
  children.clear();
}

function cleanup() {
  killChildren();
  for (const s of servers) { try { s.closeAllConnections?.(); s.close(); } catch {} }
  servers.clear();
  if (tmpRoot) { fs.rmSync(tmpRoot, { recursive: true, force: true }); tmpRoot = null; }
}

process.on("exit", cleanup);
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(sig, () => { console.error(`agents-check: ${sig}`); cleanup(); process.exit(130); });
}
const watchdog = setTimeout(() => {
  console.error(`agents-check: FAIL - gave up after ${TOTAL_BUDGET_MS / 1000} s`);
  cleanup();
  process.exit(1);
}, TOTAL_BUDGET_MS);
watchdog.unref();

// Children must reach loopback directly, never through a proxy from the caller's environment.
function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!/_proxy$/i.test(k)) env[k] = v;
  return { ...env, NO_COLOR: "1", ...extra };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------------------------
// Mock upstream

function pickTool(tools) {
  const byName = new Map();
  for (const t of tools ?? []) if (t?.function?.name) byName.set(t.function.name, t.function);
  for (const name of TOOL_PREFERENCE) {
    const fn = byName.get(name);
    if (!fn) continue;
    const props = fn.parameters?.properties ?? {};
    const args = "command" in props ? { command: "ls" } : "path" in props ? { path: "." } : {};
    return { name, args };
  }
  return null;
}

function usageOf(body) {
  const prompt = JSON.stringify(body.messages ?? []).length >> 2;
  return { prompt_tokens: prompt, completion_tokens: 12, total_tokens: prompt + 12 };
}

// The classification the fake local model gives every task: a shell task, kept local.
const CLASSIFICATION = JSON.stringify({ intent: "SHELL", confidence: 0.95, reasoning: "lists files" });

// `classifies`: the mock is the local model too, answering quorvane's classification requests.
function startMock({ model = MODEL, classifies = false } = {}) {
  const requests = [];
  let seq = 0;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      const rec = { method: req.method, url: req.url, headers: req.headers, raw, body: null, reply: null };
      requests.push(rec);
      if (req.url.endsWith("/models")) {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [{ id: MODEL, object: "model", owned_by: "mock" }] }));
        return;
      }
      if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: `mock: no route ${req.method} ${req.url}` } }));
        return;
      }
      try { rec.body = JSON.parse(raw); } catch {
        res.writeHead(400, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "mock: body is not JSON" } }));
        return;
      }
      const body = rec.body;
      const lastUser = [...(body.messages ?? [])].reverse().find((m) => m.role === "user");
      if (classifies && typeof lastUser?.content === "string" && lastUser.content.includes("User request:")) {
        rec.classification = true;
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({
          id: "classify", object: "chat.completion", created: 0, model,
          choices: [{ index: 0, message: { role: "assistant", content: CLASSIFICATION }, finish_reason: "stop" }],
          usage: { prompt_tokens: 200, completion_tokens: 20, total_tokens: 220 },
        }));
        return;
      }
      const hasToolResult = (body.messages ?? []).some((m) => m.role === "tool");
      const tool = hasToolResult ? null : pickTool(body.tools);
      const id = `chatcmpl-mock-${++seq}`;
      const created = Math.floor(Date.now() / 1000);
      const callId = `call_mock_${seq}`;
      rec.reply = tool ? { toolCall: tool.name, callId } : { text: FINAL_ANSWER };

      if (body.stream === true) {
        res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
        const send = (choices, extra = {}) =>
          res.write(`data: ${JSON.stringify({ id, object: "chat.completion.chunk", created, model, choices, ...extra })}\n\n`);
        send([{ index: 0, delta: { role: "assistant", content: "" }, finish_reason: null }]);
        if (tool) {
          // Arguments split over two chunks, as real upstreams stream them.
          const args = JSON.stringify(tool.args);
          const cut = Math.max(1, args.length >> 1);
          send([{ index: 0, delta: { tool_calls: [{ index: 0, id: callId, type: "function", function: { name: tool.name, arguments: args.slice(0, cut) } }] }, finish_reason: null }]);
          send([{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: args.slice(cut) } }] }, finish_reason: null }]);
          send([{ index: 0, delta: {}, finish_reason: "tool_calls" }]);
        } else {
          const words = FINAL_ANSWER.split(/(?<= )/);
          for (const w of words) send([{ index: 0, delta: { content: w }, finish_reason: null }]);
          send([{ index: 0, delta: {}, finish_reason: "stop" }]);
        }
        if (body.stream_options?.include_usage) send([], { usage: usageOf(body) });
        res.end("data: [DONE]\n\n");
      } else {
        const message = tool
          ? { role: "assistant", content: null, tool_calls: [{ id: callId, type: "function", function: { name: tool.name, arguments: JSON.stringify(tool.args) } }] }
          : { role: "assistant", content: FINAL_ANSWER };
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({
          id, object: "chat.completion", created, model,
          choices: [{ index: 0, message, finish_reason: tool ? "tool_calls" : "stop" }],
          usage: usageOf(body),
        }));
      }
    });
  });
  servers.add(server);
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, requests })));
}

// ---------------------------------------------------------------------------------------------
// Processes

function spawnTracked(cmd, args, opts) {
  const child = spawn(cmd, args, { ...opts, detached: true });
  children.add(child);
  child.out = "";
  child.stdout?.on("data", (d) => { child.out += d; });
  child.stderr?.on("data", (d) => { child.out += d; });
  child.done = new Promise((resolve) => child.on("close", (code, signal) => { children.delete(child); resolve({ code, signal }); }));
  return child;
}

function httpRequest(port, method, urlPath, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: urlPath, headers, timeout: 20_000 }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end(body);
  });
}

// Without `localPort` nothing listens at the LLM endpoint, so classification falls back to
// keywords; with it, that mock classifies and answers local_only requests.
async function startQuorvane(binary, mockPort, localPort = null, name = localPort ? "proxy-local" : "proxy") {
  const port = await freePort();
  const llmPort = localPort ?? (await freePort());
  const dir = path.join(tmpRoot, name);
  fs.mkdirSync(dir);
  const config = path.join(dir, "quorvane.yaml");
  fs.writeFileSync(config, [
    "server:",
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "http://127.0.0.1:${mockPort}/v1"`,
    "  upstream-timeout-secs: 30",
    "llm:",
    `  endpoint: "http://127.0.0.1:${llmPort}/v1/chat/completions"`,
    "  timeout-secs: 2",
    ...(localPort ? ['  model: "local-gguf"'] : []),
    ...(localPort
      ? ["routing:", "  local-only-intents: [SHELL, META]", "  remote-only-intents: [ARCHITECTURE, EXPLORATION]",
        "  classify-streams: true", "  local-answer: model", "  classification-cache-entries: 64"]
      : []),
    "",
  ].join("\n"));
  const child = spawnTracked(binary, ["--config", config], { cwd: dir, env: cleanEnv({ HOME: path.join(tmpRoot, "home") }), stdio: ["ignore", "pipe", "pipe"] });
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`quorvane exited with ${child.exitCode} before serving:\n${child.out}`);
    try {
      const r = await httpRequest(port, "GET", "/health", {});
      if (r.status === 200) return { child, port };
    } catch {}
    await sleep(100);
  }
  throw new Error(`quorvane did not answer /health within 10 s:\n${child.out}`);
}

const PI_CLI = path.join(HERE, "node_modules/@mariozechner/pi-coding-agent/dist/cli.js");

async function runAgent(label, baseUrl) {
  const root = path.join(tmpRoot, label);
  const home = path.join(root, "home");
  const agentDir = path.join(root, "agent");
  const workspace = path.join(root, "workspace");
  for (const d of [home, agentDir, workspace]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(workspace, "marker.txt"), "marker\n");
  fs.writeFileSync(path.join(agentDir, "models.json"), JSON.stringify({
    providers: { mock: { baseUrl, api: "openai-completions", apiKey: API_KEY, models: [{ id: MODEL }] } },
  }, null, 2));
  fs.writeFileSync(path.join(agentDir, "settings.json"), JSON.stringify({ enableInstallTelemetry: false }));
  const args = [PI_CLI, "-p", "--offline", "--no-session", "--no-context-files", "--no-extensions", "--no-skills",
    "--no-prompt-templates", "--no-themes", "--provider", "mock", "--model", MODEL, PROMPT];
  const env = cleanEnv({
    HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"), PI_CODING_AGENT_DIR: agentDir, PI_OFFLINE: "1",
    PI_TELEMETRY: "0", PI_SKIP_VERSION_CHECK: "1",
  });
  for (const k of Object.keys(env)) if (/^(OPENAI|ANTHROPIC|GEMINI)_/.test(k)) delete env[k];
  const child = spawnTracked(process.execPath, args, { cwd: workspace, env, stdio: ["ignore", "pipe", "pipe"] });
  const timer = setTimeout(() => { try { process.kill(-child.pid, "SIGKILL"); } catch {} }, AGENT_BUDGET_MS);
  const { code, signal } = await child.done;
  clearTimeout(timer);
  return { code, signal, output: child.out };
}

// ---------------------------------------------------------------------------------------------
// Judging

// `forwardsAuth`: the requests went to the upstream, which gets the client's credentials (the local
// model never does).
function judge(run, requests, { forwardsAuth = true } = {}) {
  const problems = [];
  const chat = requests.filter((r) => r.body);
  if (run.code !== 0) problems.push(`agent exited with ${run.code ?? run.signal}`);
  if (!run.output.includes(FINAL_ANSWER)) problems.push(`agent output lacks "${FINAL_ANSWER}"`);
  const first = chat.find((r) => Array.isArray(r.body.tools) && r.body.tools.length > 0 && r.reply?.toolCall);
  if (!first) problems.push("mock saw no request with tools that it answered with a tool call");
  const followUp = first && chat.find((r) => {
    const msgs = r.body.messages ?? [];
    const call = msgs.find((m) => m.role === "assistant" && (m.tool_calls ?? []).some((c) => c.id === first.reply.callId && c.function?.name === first.reply.toolCall));
    const result = msgs.find((m) => m.role === "tool" && m.tool_call_id === first.reply.callId);
    const text = typeof result?.content === "string" ? result.content : JSON.stringify(result?.content ?? "");
    return call && result && text.includes("marker.txt");
  });
  if (first && !followUp) problems.push("mock saw no follow-up carrying the assistant tool call and a tool result listing marker.txt");
  const badAuth = chat.filter((r) => (forwardsAuth ? r.headers.authorization !== `Bearer ${API_KEY}` : r.headers.authorization !== undefined));
  if (badAuth.length) problems.push(`authorization not forwarded unchanged: ${JSON.stringify(badAuth.map((r) => r.headers.authorization ?? null))}`);
  return problems;
}

function describeRequests(requests) {
  return requests.map((r, i) => {
    if (!r.body) return `  #${i + 1} ${r.method} ${r.url}`;
    const b = r.body;
    const roles = (b.messages ?? []).map((m) => m.role + (m.tool_calls ? `[tool_calls:${m.tool_calls.map((c) => c.function?.name).join(",")}]` : "")).join(" ");
    const tools = (b.tools ?? []).map((t) => t.function?.name).join(",");
    const reply = r.reply?.toolCall ? `tool call ${r.reply.toolCall}` : "final text";
    return `  #${i + 1} ${r.method} ${r.url} stream=${b.stream === true} include_usage=${!!b.stream_options?.include_usage} tools=[${tools}] messages: ${roles} -> ${reply}\n` +
      `      members: ${Object.keys(b).sort().join(",")}`;
  }).join("\n");
}

const tail = (s, n = 3000) => (s.length > n ? "...\n" + s.slice(-n) : s);

function report(label, run, requests, problems) {
  console.log(`\n=== ${label}: ${problems.length ? "FAIL" : "PASS"} (agent exit ${run.code ?? run.signal})`);
  console.log(`mock recorded ${requests.length} request(s):\n${describeRequests(requests) || "  (none)"}`);
  for (const p of problems) console.log(`  problem: ${p}`);
  if (problems.length) console.log(`--- agent output ---\n${tail(run.output)}`);
}

// Replays the bodies the agent sent in the control run to quorvane, so a failure shows the
// proxy's own status and body rather than only the agent's rendering of it.
async function replay(controlRequests, proxyPort) {
  console.log("--- control-run requests replayed to quorvane ---");
  for (const [i, r] of controlRequests.entries()) {
    if (!r.body) continue;
    const headers = { "content-type": "application/json", authorization: r.headers.authorization ?? "", accept: r.headers.accept ?? "*/*" };
    try {
      const res = await httpRequest(proxyPort, "POST", "/v1/chat/completions", headers, r.raw);
      const shown = res.status === 200 ? `${res.body.length} bytes` : tail(res.body, 1500);
      console.log(`  #${i + 1} -> ${res.status} ${shown}`);
    } catch (e) {
      console.log(`  #${i + 1} -> transport error: ${e.message}`);
    }
  }
}

function reportCodex(label, run, requests, problems) {
  console.log(`\n=== ${label}: ${problems.length ? "FAIL" : "PASS"} (codex exit ${run.code ?? run.signal})`);
  console.log(`mock recorded ${requests.length} request(s):\n${describeCodexRequests(requests) || "  (none)"}`);
  for (const p of problems) console.log(`  problem: ${p}`);
  if (problems.length) console.log(`--- codex output ---\n${tail(run.output)}`);
}

// The Codex CLI against a mock Responses upstream, straight and through quorvane; then its requests
// replayed to both. Returns the names of the parts that failed.
async function checkCodex(binary) {
  const root = path.join(tmpRoot, "codex");
  const trap = await startOutsideTrap();
  servers.add(trap.server);
  const probe = codexVersion(cleanEnv, path.join(root, "probe"), trap.port);
  if (probe.error) {
    console.log(`\n=== codex: FAIL\n  problem: ${probe.error}`);
    return ["codex"];
  }
  console.log(`\n--- ${probe.version} ---`);
  const mock = await startResponsesMock();
  servers.add(mock.server);
  const run = (label, baseUrl) => runCodex({ root: path.join(root, label), baseUrl, trapPort: trap.port, spawnTracked, cleanEnv });

  const control = await run("control", `http://127.0.0.1:${mock.port}/v1`);
  const controlRequests = mock.requests.splice(0);
  const controlProblems = judgeCodex(control, controlRequests);
  reportCodex("codex control (codex -> mock)", control, controlRequests, controlProblems);

  const proxy = await startQuorvane(binary, mock.port, null, "proxy-codex");
  const through = await run("through", `http://127.0.0.1:${proxy.port}/v1`);
  const throughRequests = mock.requests.splice(0);
  const throughProblems = [...judgeCodex(through, throughRequests), ...compareWithControl(control, through, controlRequests, throughRequests)];
  reportCodex("codex through quorvane (codex -> quorvane -> mock)", through, throughRequests, throughProblems);

  const replayed = await replayThroughProxy(mock, controlRequests, proxy.port);
  console.log(`\n=== codex requests replayed to the mock directly and through quorvane: ${replayed.problems.length ? "FAIL" : "PASS"}`);
  console.log(replayed.lines.join("\n") || "  (nothing to replay)");
  for (const p of replayed.problems) console.log(`  problem: ${p}`);
  if (throughProblems.length || replayed.problems.length) console.log(`--- quorvane log ---\n${tail(proxy.child.out, 6000)}`);
  if (trap.attempts.length) console.log(`note: codex tried to leave the machine (refused): ${[...new Set(trap.attempts)].join("; ")}`);

  return [controlProblems.length && "codex control", throughProblems.length && "codex through quorvane",
    replayed.problems.length && "codex replay"].filter(Boolean);
}

async function main() {
  const binary = process.argv[2];
  if (!binary || !fs.existsSync(binary)) throw new Error(`usage: node agent_check.mjs <quorvane binary> (got ${binary})`);
  if (!fs.existsSync(PI_CLI)) throw new Error(`agent not installed at ${PI_CLI}; run npm ci in ${HERE}`);
  tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-agents-"));
  fs.mkdirSync(path.join(tmpRoot, "home"));
  // A private copy: the binary under build/ may be rewritten while this runs.
  const binCopy = path.join(tmpRoot, "quorvane");
  fs.copyFileSync(binary, binCopy);
  fs.chmodSync(binCopy, 0o755);

  const mock = await startMock();

  const control = await runAgent("control", `http://127.0.0.1:${mock.port}/v1`);
  const controlRequests = mock.requests.splice(0);
  const controlProblems = judge(control, controlRequests);
  report("control (agent -> mock)", control, controlRequests, controlProblems);

  const proxy = await startQuorvane(binCopy, mock.port);
  const through = await runAgent("through", `http://127.0.0.1:${proxy.port}/v1`);
  const throughRequests = mock.requests.splice(0);
  const throughProblems = judge(through, throughRequests);
  // The agent sends the same request shapes in both runs, so any member missing upstream was lost
  // in the proxy.
  for (const [i, r] of throughRequests.entries()) {
    const sent = controlRequests[i]?.body;
    if (!r.body || !sent) continue;
    const lost = Object.keys(sent).filter((k) => !(k in r.body));
    if (lost.length) throughProblems.push(`request #${i + 1} reached the mock without member(s) ${lost.join(", ")}`);
  }
  report("through quorvane (agent -> quorvane -> mock)", through, throughRequests, throughProblems);
  if (throughProblems.length) {
    await replay(controlRequests, proxy.port);
    mock.requests.splice(0);
    console.log(`--- quorvane log ---\n${tail(proxy.child.out, 6000)}`);
  }

  // The same task with quorvane routing it to a local model (the second mock): the agent's whole
  // tool loop runs there, the upstream sees nothing, and the task is classified once.
  const local = await startMock({ model: "local-gguf", classifies: true });
  const routing = await startQuorvane(binCopy, mock.port, local.port);
  const routed = await runAgent("local", `http://127.0.0.1:${routing.port}/v1`);
  const upstreamSaw = mock.requests.splice(0);
  const localSaw = local.requests.splice(0);
  const answered = localSaw.filter((r) => !r.classification);
  const localProblems = judge(routed, answered, { forwardsAuth: false });
  if (upstreamSaw.length) localProblems.push(`the upstream got ${upstreamSaw.length} request(s); the task should stay local`);
  const classified = localSaw.filter((r) => r.classification).length;
  if (classified !== 1) localProblems.push(`the task was classified ${classified} times, not once`);
  if (answered.some((r) => r.body?.model !== "local-gguf")) localProblems.push("the local model was not asked under its own name");
  report("routed locally (agent -> quorvane -> local model)", routed, answered, localProblems);
  if (localProblems.length) console.log(`--- quorvane log ---\n${tail(routing.child.out, 6000)}`);

  const codexFailed = await checkCodex(binCopy);

  const failed = [controlProblems.length && "control", throughProblems.length && "through quorvane",
    localProblems.length && "routed locally", ...codexFailed].filter(Boolean);
  console.log(`\nagents-check: ${failed.length ? `FAIL (${failed.join(", ")})` : "PASS"}`);
  return failed.length ? 1 : 0;
}

main().then(
  (code) => { cleanup(); process.exit(code); },
  (err) => { console.error(`agents-check: FAIL - ${err.stack ?? err}`); cleanup(); process.exit(1); },
);
