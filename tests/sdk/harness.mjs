// What the SDK tests share: starting and stopping the quorvane binary and the scripted upstream
// within bounded time, recording what an SDK sends and receives, and comparing a scenario's run
// straight against the upstream (control) with its run through quorvane.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { answerApi, api, handlesApi, resetApi } from './mock_api.mjs';

export const HEALTH_TIMEOUT_MS = 10_000;
export const REQUEST_TIMEOUT_MS = 10_000;
export const MODEL = 'gpt-4o-mini';
export const EMBEDDING_MODEL = 'text-embedding-3-small';
export const LLM_PATH = '/llm/v1/chat/completions';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const show = (v) => (v === undefined ? 'undefined' : JSON.stringify(v));

// Undecoded bytes in an error message must not turn the log into binary.
export const printable = (s) => s.replace(/[\x00-\x08\x0b-\x1f\x7f\ufffd]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

export const problemsOf = () => {
  const list = [];
  list.check = (cond, msg) => {
    if (!cond) list.push(typeof msg === 'function' ? msg() : msg);
    return cond;
  };
  return list;
};

// ---------------------------------------------------------------- process hygiene

let proxy = null;
let proxyExited = null;
let tmpDir = null;
let mockServer = null;
const proxyOutput = { stdout: '', stderr: '' };
const OUTPUT_KEEP = 64 * 1024;

function keepTail(which, chunk) {
  proxyOutput[which] = (proxyOutput[which] + chunk.toString('utf8')).slice(-OUTPUT_KEEP);
}

export function printProxyOutput() {
  const tail = (s) => s.split('\n').slice(-60).join('\n');
  console.log('--- quorvane stdout (tail) ---\n' + tail(proxyOutput.stdout));
  console.log('--- quorvane stderr (tail) ---\n' + tail(proxyOutput.stderr));
}

async function stopProxy() {
  if (!proxy || proxy.pid === undefined || proxy.exitCode !== null || proxy.signalCode !== null) return;
  proxy.kill('SIGTERM');
  const gone = await Promise.race([proxyExited.then(() => true), sleep(2000).then(() => false)]);
  if (!gone) {
    proxy.kill('SIGKILL');
    await Promise.race([proxyExited, sleep(2000)]);
  }
}

export async function cleanup() {
  await stopProxy();
  if (mockServer) {
    mockServer.closeAllConnections();
    await new Promise((r) => mockServer.close(r));
    mockServer = null;
  }
  if (tmpDir) {
    fs.rmSync(tmpDir, { recursive: true, force: true });
    tmpDir = null;
  }
}

// Last resort when the event loop is gone: nothing async is possible here.
process.on('exit', () => {
  if (proxy && proxy.pid !== undefined && proxy.exitCode === null && proxy.signalCode === null) proxy.kill('SIGKILL');
  if (tmpDir) fs.rmSync(tmpDir, { recursive: true, force: true });
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    console.log(`FAIL interrupted by ${sig}`);
    cleanup().finally(() => process.exit(1));
  });
}

// Ends the run, quorvane and the mock with it, once `ms` have passed.
export function startGuard(ms) {
  return setTimeout(() => {
    console.log(`FAIL global timeout: the run took longer than ${ms / 1000} s`);
    printProxyOutput();
    cleanup().finally(() => process.exit(1));
  }, ms);
}

// Runs `main` (which returns its failure count) and exits with 0 only when nothing failed.
export async function runMain(main, guardMs) {
  const guard = startGuard(guardMs);
  let exitCode = 1;
  try {
    const failures = await main();
    console.log(failures === 0 ? 'all cases passed' : `${failures} case(s) failed`);
    if (failures > 0) printProxyOutput();
    exitCode = failures === 0 ? 0 : 1;
  } catch (e) {
    console.log(`FAIL setup: ${e.message}`);
    printProxyOutput();
  } finally {
    clearTimeout(guard);
    await cleanup();
  }
  process.exit(exitCode);
}

// ---------------------------------------------------------------- scripted upstream

// The classification answer sends every routed chat request to the remote side.
export const CLASSIFICATION = {
  id: 'chatcmpl-llm',
  object: 'chat.completion',
  created: 1700000000,
  model: 'local-classifier',
  choices: [
    {
      index: 0,
      message: { role: 'assistant', content: '{"intent": "ARCHITECTURE", "confidence": 0.95, "reasoning": "r"}' },
      finish_reason: 'stop',
    },
  ],
  usage: { prompt_tokens: 50, completion_tokens: 20, total_tokens: 70 },
};

// Requests to the local LLM and to paths nobody answers; a test may add its own lists.
export const mock = { llm: [], other: [] };

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length, ...headers });
  res.end(body);
}

// One server plays the local LLM, /v1/responses and /v1/embeddings; `extra(rec, res)` may answer
// other paths (returning true when it did); the rest get 404 and are recorded in mock.other.
export function startMock(extra = () => false) {
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const rec = { method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(parts) };
      rec.text = rec.body.toString('utf8');
      try {
        rec.json = JSON.parse(rec.text);
      } catch {
        rec.json = undefined;
      }
      if (req.url === LLM_PATH) {
        mock.llm.push(rec);
        return sendJson(res, 200, CLASSIFICATION);
      }
      if (handlesApi(rec)) return void answerApi(rec, res).catch((e) => res.destroy(e));
      if (extra(rec, res)) return;
      mock.other.push(rec);
      sendJson(res, 404, { error: { message: `mock: unknown path ${req.url}` } });
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      mockServer = server;
      resolve(server.address().port);
    }),
  );
}

// ---------------------------------------------------------------- the proxy under test

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

const PROXY_VARS = ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'no_proxy', 'NO_PROXY', 'ALL_PROXY', 'all_proxy'];

// Starts `binary` with the mock as its upstream and local LLM; resolves to its port once /health
// answers 200.
export async function startProxy(binary, mockPort) {
  tmpDir ??= fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-sdk-'));
  const port = await freePort();
  const config = [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "http://127.0.0.1:${mockPort}/v1"`,
    '  upstream-timeout-secs: 10',
    'llm:',
    `  endpoint: "http://127.0.0.1:${mockPort}${LLM_PATH}"`,
    '  timeout-secs: 5',
    '',
  ].join('\n');
  const configPath = path.join(tmpDir, 'quorvane.yaml');
  fs.writeFileSync(configPath, config);

  const env = { ...process.env, NO_COLOR: '1' };
  for (const v of PROXY_VARS) delete env[v];
  // It runs in the temporary folder: a relative path given on the command line means the caller's.
  const exe = binary.includes('/') ? path.resolve(binary) : binary;
  proxy = spawn(exe, ['--config', configPath], { cwd: tmpDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let spawnError = null;
  proxyExited = new Promise((r) => {
    proxy.once('exit', (code, signal) => r({ code, signal }));
    proxy.once('error', (e) => {
      spawnError = e;
      r({ error: e });
    });
  });
  proxy.stdout.on('data', (c) => keepTail('stdout', c));
  proxy.stderr.on('data', (c) => keepTail('stderr', c));

  const deadline = Date.now() + HEALTH_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (spawnError) throw new Error(`cannot start ${binary}: ${spawnError.message}`);
    if (proxy.exitCode !== null || proxy.signalCode !== null)
      throw new Error(`quorvane exited before answering /health (code ${proxy.exitCode}, signal ${proxy.signalCode})`);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(1000) });
      await r.arrayBuffer();
      if (r.status === 200) return port;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error(`quorvane did not answer GET /health with 200 within ${HEALTH_TIMEOUT_MS / 1000} s`);
}

// ---------------------------------------------------------------- recording what an SDK does

// A fetch for an SDK's options that logs each request as the SDK hands it over and the answer
// as it arrives (the body read from a copy, so the SDK's own reading is untouched).
export function recordingFetch(log) {
  return async (input, init = {}) => {
    const url = typeof input === 'string' || input instanceof URL ? String(input) : input.url;
    const entry = { method: (init.method ?? 'GET').toUpperCase(), url, headers: new Headers(init.headers), body: init.body };
    log.push(entry);
    const res = await fetch(input, init);
    entry.status = res.status;
    entry.responseHeaders = new Headers(res.headers);
    entry.responseText = res
      .clone()
      .text()
      .catch((e) => `<body not read: ${e.message}>`);
    return res;
  };
}

// Headers that belong to one connection or that the proxy documents it sets itself; the rest
// must reach the upstream as the SDK sent them. accept-encoding: quorvane asks for the body
// unencoded, since it reads what it relays.
const REQUEST_TRANSPORT = new Set([
  'host',
  'connection',
  'keep-alive',
  'content-length',
  'transfer-encoding',
  'te',
  'trailer',
  'upgrade',
  'proxy-authorization',
  'proxy-connection',
  'accept-encoding',
]);
const RESPONSE_TRANSPORT = new Set(['date', 'connection', 'keep-alive', 'transfer-encoding', 'content-length', 'content-encoding']);

const targetOf = (url) => {
  const u = new URL(url);
  return u.pathname + u.search;
};

// Within one run: the upstream got each request as the SDK sent it (method, path and query,
// body bytes, every header the SDK set).
function checkSentReceived(run, p) {
  p.check(run.log.length === run.received.length, () => `the SDK sent ${run.log.length} request(s), the upstream received ${run.received.length}`);
  run.log.forEach((sent, i) => {
    const got = run.received[i];
    if (!got) return;
    const at = `request ${i + 1} (${sent.method} ${targetOf(sent.url)})`;
    p.check(got.method === sent.method, () => `${at}: upstream method ${got.method}`);
    p.check(got.path === targetOf(sent.url), () => `${at}: upstream path ${show(got.path)}`);
    const sentBody = typeof sent.body === 'string' ? sent.body : sent.body == null ? '' : null;
    if (sentBody !== null) p.check(got.text === sentBody, () => `${at}: upstream body differs ${firstDifference(sentBody, got.text)}`);
    for (const [name, value] of sent.headers)
      if (!REQUEST_TRANSPORT.has(name)) p.check(got.headers[name] === value, () => `${at}: header ${name} sent as ${show(value)}, upstream got ${show(got.headers[name])}`);
  });
}

export function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  const around = (s) => JSON.stringify(s.slice(Math.max(0, i - 30), i + 40));
  return `at byte ${i}: expected …${around(a)}… got …${around(b)}…`;
}

// Prints each distinct note once.
const notes = new Set();
function note(line) {
  if (notes.has(line)) return;
  notes.add(line);
  console.log(line);
}

// Between the control run and the run through quorvane: the same answers reached the SDK, the
// upstream saw the same headers (those of the fetch layer included, none added), and the client
// saw the upstream's status, headers and body bytes.
function compareRuns(control, via, p) {
  p.check(isDeepStrictEqual(via.result, control.result), () => `result through quorvane ${show(via.result)}, straight ${show(control.result)}`);
  const n = Math.min(control.received.length, via.received.length, control.log.length, via.log.length);
  for (let i = 0; i < n; i++) {
    const at = `request ${i + 1} (${via.log[i].method} ${targetOf(via.log[i].url)})`;
    const straight = control.received[i].headers;
    const relayed = via.received[i].headers;
    for (const name of Object.keys(straight)) {
      if (REQUEST_TRANSPORT.has(name)) continue;
      const want = via.log[i].headers.get(name) ?? straight[name];
      p.check(relayed[name] === want, () => `${at}: upstream header ${name} ${show(relayed[name])}, straight ${show(want)}`);
    }
    note(`# note: accept-encoding quorvane sent upstream on relayed requests: ${show(relayed['accept-encoding'])}`);
    const added = Object.keys(relayed).filter((k) => !(k in straight) && !REQUEST_TRANSPORT.has(k));
    p.check(added.length === 0, () => `${at}: quorvane added upstream header(s) ${added.map((k) => `${k}: ${relayed[k]}`).join(', ')}`);

    const a = control.log[i];
    const b = via.log[i];
    p.check(a.status === b.status, () => `${at}: status through quorvane ${b.status}, straight ${a.status}`);
    for (const [name, value] of a.responseHeaders)
      if (!RESPONSE_TRANSPORT.has(name))
        p.check(b.responseHeaders.get(name) === value, () => `${at}: answer header ${name} through quorvane ${show(b.responseHeaders.get(name) ?? undefined)}, straight ${show(value)}`);
    const extra = [...b.responseHeaders.keys()].filter((k) => !a.responseHeaders.has(k) && !RESPONSE_TRANSPORT.has(k));
    if (extra.length > 0) note(`# note: answer headers quorvane added: ${extra.map((k) => `${k}: ${b.responseHeaders.get(k)}`).join(', ')}`);
    p.check(a.bodyText === b.bodyText, () => `${at}: answer body through quorvane differs ${firstDifference(a.bodyText, b.bodyText)}`);
  }
}

// ---------------------------------------------------------------- /stats

async function readStats(port) {
  const r = await fetch(`http://127.0.0.1:${port}/stats`, { signal: AbortSignal.timeout(2000) });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`GET /stats answered ${r.status}: ${text.slice(0, 200)}`);
  return JSON.parse(text);
}

const relaySections = (stats) => Object.keys(stats ?? {}).filter((k) => /relay/i.test(k));

// The counters of one relayed endpoint ("responses", "embeddings"), found anywhere under a
// top-level key naming the relay, keyed by the name (or a path ending in it) or carrying it as
// its name/endpoint/path member.
export function relayEntry(stats, name) {
  const named = (s) => typeof s === 'string' && (s === name || s.endsWith(`/${name}`));
  const counters = (x) => x !== null && typeof x === 'object' && !Array.isArray(x) && 'requests' in x;
  const walk = (v, depth) => {
    if (v === null || typeof v !== 'object' || depth > 5) return null;
    for (const [k, x] of Object.entries(v)) {
      if (counters(x) && (named(k) || named(x.name) || named(x.endpoint) || named(x.path))) return x;
      const found = walk(x, depth + 1);
      if (found) return found;
    }
    return null;
  };
  for (const k of relaySections(stats)) {
    const found = walk(stats[k], 0);
    if (found) return found;
  }
  return null;
}

const COUNTERS = ['requests', 'input_tokens', 'output_tokens'];

// What the entry of `name` grew by; total_tokens, where the proxy shows it, must be their sum.
function statsDelta(before, after, name) {
  const b = relayEntry(before, name) ?? {};
  const a = relayEntry(after, name);
  if (!a) return null;
  const d = Object.fromEntries(COUNTERS.map((c) => [c, (a[c] ?? 0) - (b[c] ?? 0)]));
  if ('total_tokens' in a) {
    const total = a.total_tokens - (b.total_tokens ?? 0);
    if (total !== d.input_tokens + d.output_tokens) d.total_tokens = total;
  }
  return d;
}

// What /stats added during the run through quorvane must be what the upstream's answers carried.
// A relayed answer may be counted just after its last byte went out: poll for a short while.
async function checkStats(port, before, via, p, noteOnly) {
  const want = via.usage;
  let after = null;
  let got = {};
  const deadline = Date.now() + 1500;
  for (;;) {
    after = await readStats(port);
    got = Object.fromEntries(Object.keys(want).map((name) => [name, statsDelta(before, after, name)]));
    if (isDeepStrictEqual(got, want) || Date.now() > deadline) break;
    await sleep(100);
  }
  if (noteOnly) {
    console.log(`# note: /stats relay counters added ${show(got)}, the upstream's creating answers carried ${show(want)}`);
    return;
  }
  if (!p.check(relaySections(after).length > 0, () => `/stats has no top-level key naming the relay; keys: ${show(Object.keys(after))}`)) return;
  for (const [name, counts] of Object.entries(want)) {
    if (!p.check(got[name] !== null, () => `/stats has no relay entry for ${show(name)}: ${show(relaySections(after).map((k) => ({ [k]: after[k] })))}`)) continue;
    p.check(isDeepStrictEqual(got[name], counts), () => `/stats relay ${name} grew by ${show(got[name])}, the upstream's answers carried ${show(counts)}`);
  }
}

// ---------------------------------------------------------------- control and relayed runs

// One run of a scenario against `baseURL` with an SDK made by makeSdk(baseURL, fetch).
async function runOnce(scenario, baseURL, makeSdk, describeError) {
  resetApi();
  mock.llm = [];
  mock.other = [];
  const log = [];
  const p = problemsOf();
  let result;
  try {
    result = await scenario.run(makeSdk(baseURL, recordingFetch(log)), p);
  } catch (e) {
    p.push(describeError(e));
  }
  for (const entry of log)
    entry.bodyText = await Promise.race([entry.responseText ?? Promise.resolve(''), sleep(2000).then(() => '<answer body did not end within 2 s>')]);
  if (mock.other.length > 0) p.push(`unexpected upstream paths: ${show(mock.other.map((r) => `${r.method} ${r.path}`))}`);
  return { p, result: result === undefined ? undefined : JSON.parse(JSON.stringify(result)), log, received: api.received, usage: api.usage, llm: mock.llm.length };
}

// Each scenario runs straight against the mock, then through quorvane; prints one line for each
// and returns how many failed. A scenario is { name, run(sdk, p) -> result, statsNoteOnly? }.
export async function runControlled({ scenarios, makeSdk, mockPort, proxyPort, describeError }) {
  let failures = 0;
  for (const scenario of scenarios) {
    const control = await runOnce(scenario, `http://127.0.0.1:${mockPort}/v1`, makeSdk, describeError);
    const before = await readStats(proxyPort);
    const via = await runOnce(scenario, `http://127.0.0.1:${proxyPort}/v1`, makeSdk, describeError);
    const problems = [...control.p.map((m) => `control: ${m}`), ...via.p];
    const c = problemsOf();
    checkSentReceived(control, c);
    const v = problemsOf();
    checkSentReceived(via, v);
    if (control.p.length === 0 && c.length === 0) compareRuns(control, via, v);
    v.check(via.llm === 0, () => `quorvane asked the local LLM ${via.llm} time(s) about a relayed request`);
    try {
      await checkStats(proxyPort, before, via, v, scenario.statsNoteOnly);
    } catch (e) {
      v.push(`reading /stats: ${e.message}`);
    }
    problems.push(...c.map((m) => `control: ${m}`), ...v);
    if (problems.length === 0) console.log(`ok ${scenario.name} [control, quorvane]`);
    else {
      failures++;
      console.log(printable(`FAIL ${scenario.name}: ${problems.join('; ')}`));
    }
  }
  return failures;
}
