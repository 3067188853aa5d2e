// The dashboard as a person sees it: headless Chromium loads /dashboard from a running quorvane
// that has served some traffic (through a fake upstream started here), and the numbers it renders
// are compared with /stats and /metrics. A model name written as markup must show as text. A
// screenshot is left for a person to look at.
//
//   node tests/ui/dashboard_check.mjs <quorvane binary> <output directory>
//
// Needs Node 18 or later and Debian's chromium (make ui-deps). Ends with "N passed, M failed".

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const [binaryArg, outDir] = process.argv.slice(2);
if (!binaryArg || !outDir) {
  console.error("usage: node dashboard_check.mjs <quorvane binary> <output directory>");
  process.exit(2);
}

const binary = path.resolve(binaryArg);
const results = { passed: 0, failed: 0 };
function check(ok, what, detail = "") {
  if (ok) {
    results.passed++;
  } else {
    results.failed++;
    console.error(`FAIL ${what}${detail ? `: ${detail}` : ""}`);
  }
}
function finish(extra) {
  if (extra) console.error(extra);
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exitCode = results.failed === 0 && !extra ? 0 : 1;
}

// No run may hang: the whole check is bounded.
const guard = setTimeout(() => {
  finish("the check did not end within 180 s");
  process.exit(1);
}, 180_000);

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    const found = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
    if (found.status === 0) return found.stdout.trim();
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The fake upstream: every chat answer reports usage; streams end with a usage event.
function startUpstream() {
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const request = JSON.parse(body || "{}");
      if (request.stream) {
        res.writeHead(200, { "content-type": "text/event-stream" });
        res.write('data: {"choices":[{"delta":{"content":"hi"}}]}\n\n');
        res.write('data: {"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":25}}\n\n');
        res.end("data: [DONE]\n\n");
      } else {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ id: "up", choices: [], usage: { prompt_tokens: 120, completion_tokens: 80 } }));
      }
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function waitFor(what, probe, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      if (await probe()) return;
    } catch {
      // not yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function parseMetrics(text) {
  const samples = [];
  for (const line of text.split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$/.exec(line);
    if (!m) continue;
    const labels = {};
    for (const l of (m[2] || "").matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g))
      labels[l[1]] = l[2].replace(/\\(.)/g, (_, c) => (c === "n" ? "\n" : c));
    samples.push({ name: m[1], labels, value: Number(m[3]) });
  }
  return samples;
}

const unescapeHtml = (s) =>
  s.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'")
    .replace(/&nbsp;/g, "\u00a0").replace(/&amp;/g, "&");
const shown = (s) => unescapeHtml(s).trim();
const asNumber = (s) => Number(shown(s).replace(/,/g, ""));

function chromium(exe, profile, args, url) {
  const run = spawnSync(exe, [
    "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run", "--disable-extensions", "--hide-scrollbars",
    "--disable-dev-shm-usage", `--user-data-dir=${profile}`,
    // Virtual time runs the page's two-second polls without waiting for them, and stands still
    // while a fetch is under way: about four polls.
    "--virtual-time-budget=7000", ...args, url,
  ], { encoding: "utf8", timeout: 90_000, maxBuffer: 16 * 1024 * 1024, env: { ...process.env, HOME: profile } });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`chromium exited with ${run.status}: ${run.stderr}`);
  return run.stdout;
}

const work = mkdtempSync(path.join(os.tmpdir(), "quorvane-ui-"));
let proxy = null;
let upstream = null;
try {
  const exe = findChromium();
  if (!exe) throw new Error("chromium is not installed: run `make ui-deps` (Debian's chromium package)");
  if (!existsSync(binary)) throw new Error(`no quorvane binary at ${binary}`);
  mkdirSync(outDir, { recursive: true });

  upstream = await startUpstream();
  const upstreamUrl = `http://127.0.0.1:${upstream.address().port}/v1`;
  const deadLocal = await freePort();  // nothing listens there: the local model reads as unreachable
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  writeFileSync(path.join(work, "quorvane.yaml"), [
    "server:", `  bind: "127.0.0.1:${port}"`, `  upstream-url: "${upstreamUrl}"`, "  workers: 2",
    "llm:", `  endpoint: "http://127.0.0.1:${deadLocal}/v1/chat/completions"`, "  timeout-secs: 2", "",
  ].join("\n"));
  proxy = spawn(binary, ["--config", "quorvane.yaml"], {
    cwd: work, env: { ...process.env, NO_COLOR: "1" }, stdio: ["ignore", "ignore", "inherit"],
  });
  await waitFor("quorvane to answer /health", async () => (await fetch(`${base}/health`)).ok);

  // Traffic: bypassed, routed upstream, answered locally, streamed; one model name is markup.
  const markup = `<img src=x onerror="document.title='pwned'">`;
  const chat = async (model, content, { bypass = false, stream = false } = {}) => {
    const res = await fetch(`${base}/v1/chat/completions`, {
      method: "POST",
      headers: { "content-type": "application/json", ...(bypass ? { "x-quorvane-bypass": "true" } : {}) },
      body: JSON.stringify({ model, stream, messages: [{ role: "user", content }] }),
    });
    await res.text();
    check(res.ok, `chat ${model} "${content}"`, `status ${res.status}`);
  };
  await chat("gpt-4o", "hello", { bypass: true });
  await chat("gpt-4o", "design a cache for the session store");
  await chat(markup, "hello", { bypass: true });
  for (let i = 0; i < 3; i++) await chat("gpt-4o", `list the files in src/module${i} and show their sizes`);
  await chat("claude-sonnet", "hello", { stream: true });
  await chat("claude-sonnet", "hello", { stream: true });

  // The first scrape starts the peers' probes; the page should find them ended.
  await waitFor("both peers probed", async () => {
    const text = await (await fetch(`${base}/metrics`)).text();
    return text.includes('quorvane_peer_reachable{peer="upstream"') &&
      text.includes('quorvane_peer_reachable{peer="local_model"');
  });

  const dom = chromium(exe, path.join(work, "profile-dom"), ["--dump-dom"], `${base}/dashboard`);
  writeFileSync(path.join(outDir, "dashboard.dom.html"), dom);
  const stats = await (await fetch(`${base}/stats`)).json();
  const samples = parseMetrics(await (await fetch(`${base}/metrics`)).text());
  const metric = (name, labels = {}) =>
    samples.find((s) => s.name === name && Object.entries(labels).every(([k, v]) => s.labels[k] === v))?.value;

  // Every number bound to /stats or /metrics.
  const lookup = (o, p) => p.split(".").reduce((x, k) => (x == null ? undefined : x[k]), o);
  let bound = 0;
  for (const m of dom.matchAll(/data-stat="([^"]+)"[^>]*>([^<]*)</g)) {
    bound++;
    check(asNumber(m[2]) === lookup(stats, m[1]), `shown ${m[1]}`, `page ${shown(m[2])}, /stats ${lookup(stats, m[1])}`);
  }
  for (const m of dom.matchAll(/data-metric="([^"]+)"[^>]*>([^<]*)</g)) {
    bound++;
    check(asNumber(m[2]) === metric(m[1]), `shown ${m[1]}`, `page ${shown(m[2])}, /metrics ${metric(m[1])}`);
  }
  check(bound >= 15, "numbers bound to the statistics", `${bound} found`);
  check(stats.requests_processed === 8 && stats.local.requests === 3 && stats.remote.stream_requests === 2,
    "traffic counted", JSON.stringify(stats));

  // Per model: every model once, with its numbers, the markup as text.
  const rows = [...dom.matchAll(/<tr data-model="">(.*?)<\/tr>/gs)].map((r) =>
    [...r[1].matchAll(/<td[^>]*>(.*?)<\/td>/gs)].map((c) => c[1]));
  check(rows.length === Object.keys(stats.per_model).length, "one row per model", `${rows.length} rows`);
  for (const cells of rows) {
    const name = unescapeHtml(cells[0]);
    const m = stats.per_model[name];
    check(m !== undefined, `model row "${name}" is a model of /stats`);
    if (!m) continue;
    const want = [m.requests, m.stream_requests, m.input_tokens, m.output_tokens, m.total_tokens];
    check(JSON.stringify(cells.slice(1).map(asNumber)) === JSON.stringify(want), `numbers of model "${name}"`,
      `page ${cells.slice(1).map(shown)}, /stats ${want}`);
  }
  check(!/<img/i.test(dom), "a model name is never markup");
  check(dom.includes("&lt;img src=x onerror="), "the markup model name shows as text");
  check(/<title>quorvane<\/title>/.test(dom), "the page's title is its own");

  // By route, as /metrics counts them.
  const routeRows = [...dom.matchAll(/<tbody id="routes">(.*?)<\/tbody>/gs)][0]?.[1] ?? "";
  let routes = 0;
  for (const r of routeRows.matchAll(/<tr>(.*?)<\/tr>/gs)) {
    const cells = [...r[1].matchAll(/<td[^>]*>(.*?)<\/td>/gs)].map((c) => shown(c[1]));
    routes++;
    ["ok", "error_status", "failed"].forEach((outcome, i) => {
      const want = metric("quorvane_chat_requests_total", { route: cells[0], outcome });
      check(asNumber(cells[i + 1]) === want, `route ${cells[0]} ${outcome}`, `page ${cells[i + 1]}, /metrics ${want}`);
    });
  }
  check(routes === 6, "every route listed", `${routes}`);
  check(metric("quorvane_chat_requests_total", { route: "local_only", outcome: "ok" }) === 3, "local answers by route");

  // Peers: where they are and whether they answer.
  const text = (id) => shown(new RegExp(`id="${id}"[^>]*>([^<]*)<`).exec(dom)?.[1] ?? "");
  const state = (id) => new RegExp(`id="${id}"[^>]*data-state="([^"]*)"|data-state="([^"]*)"[^>]*id="${id}"`).exec(dom);
  check(text("upstream-url") === stats.upstream, "upstream URL", text("upstream-url"));
  check(text("local-url") === stats.local_llm, "local model URL", text("local-url"));
  const upstreamState = state("upstream-mark");
  const localState = state("local-mark");
  check((upstreamState?.[1] ?? upstreamState?.[2]) === "reachable", "upstream marked reachable", upstreamState?.[0]);
  check((localState?.[1] ?? localState?.[2]) === "unreachable", "local model marked unreachable", localState?.[0]);

  // Local against upstream, and the live chart.
  const local = stats.local.input_tokens_estimated;
  const share = ((local / (local + stats.remote.total_input_tokens)) * 100).toFixed(1) + "%";
  check(text("local-share") === share, "share kept local", `page ${text("local-share")}, computed ${share}`);
  const points = /id="line-rate"[^>]*points="([^"]*)"/.exec(dom)?.[1] ?? "";
  check(points.trim().split(/\s+/).length >= 2, "the chart has drawn its readings", points);
  check(text("failure") === "", "no polling failure shown", text("failure"));

  const screenshot = path.join(outDir, "dashboard.png");
  chromium(exe, path.join(work, "profile-shot"), [`--screenshot=${screenshot}`, "--window-size=1280,1150"],
    `${base}/dashboard`);
  check(existsSync(screenshot), "screenshot saved", screenshot);
  console.log(`screenshot: ${screenshot}`);
  finish();
} catch (e) {
  finish(`error: ${e.message}`);
} finally {
  clearTimeout(guard);
  if (proxy) proxy.kill("SIGTERM");
  if (upstream) upstream.close();
  rmSync(work, { recursive: true, force: true });
}
