// The official openai SDK, talking through the real quorvane binary to a scripted upstream.
// Chat completions run through quorvane (bypassed and routed); the relayed endpoints
// (/v1/responses, /v1/embeddings) run straight against the upstream first, then through quorvane,
// and the two runs are compared.
// Usage: node openai_sdk_test.mjs /path/to/quorvane
import { isDeepStrictEqual } from 'node:util';
import zlib from 'node:zlib';
import OpenAI from 'openai';
import {
  EMBEDDING_MODEL,
  MODEL,
  REQUEST_TIMEOUT_MS,
  mock,
  printable,
  problemsOf,
  runControlled,
  runMain,
  sendJson,
  show,
  startMock,
  startProxy,
} from './harness.mjs';
import { api, makeGate, vectorFor } from './mock_api.mjs';

const GLOBAL_TIMEOUT_MS = 45_000;

// Labels for the defects the proxy is known to have, so a failing line says which one it is.
const KNOWN = {
  rejects: 'known defect: 422 for content:null / tools without description or parameters / developer role / stop as a string',
  members: 'known defect: unknown members dropped and schema keys re-sorted',
  rateHeaders: 'known defect: retry-after & x-ratelimit headers dropped',
  gzip: 'known defect: gzip relayed undecoded',
  usageChunk: 'known defect: usage chunk relayed when the proxy added include_usage',
  images: 'known defect: images dropped on the routed path',
  orgProject: 'known defect: openai-organization/project not forwarded',
};

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node openai_sdk_test.mjs /path/to/quorvane');
  process.exit(2);
}

// ---------------------------------------------------------------- mock upstream: chat completions

const CHAT_PATH = '/v1/chat/completions';
mock.chat = [];
mock.script = [];

function sendSse(res, chunks) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const c of chunks) res.write(`data: ${JSON.stringify(c)}\n\n`);
  res.end('data: [DONE]\n\n');
}

function completion(message, finishReason = 'stop', id = 'chatcmpl-1') {
  return {
    id,
    object: 'chat.completion',
    created: 1700000000,
    model: MODEL,
    system_fingerprint: 'fp_test',
    choices: [{ index: 0, message, logprobs: null, finish_reason: finishReason }],
    usage: { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 },
  };
}

// Chat requests get the next scripted answer.
function answerChat(rec, res) {
  if (rec.path !== CHAT_PATH) return false;
  mock.chat.push(rec);
  const answer = mock.script.shift();
  if (!answer) sendJson(res, 500, { error: { message: 'mock: no scripted answer left' } });
  else answer(rec, res);
  return true;
}

// ---------------------------------------------------------------- helpers for the cases

function header(headers, name) {
  if (!headers) return undefined;
  if (typeof headers.get === 'function') return headers.get(name) ?? undefined;
  return headers[name] ?? headers[name.toLowerCase()];
}

// Turns an SDK failure into one line; a 422 from the proxy is the known rejection defect.
function describeError(err) {
  if (err instanceof OpenAI.APIError && err.status !== undefined) {
    const body = err.error !== undefined ? show(err.error) : JSON.stringify(err.message);
    if (err.status === 422) return `proxy answered 422 ${body} (${KNOWN.rejects})`;
    return `HTTP ${err.status} ${err.constructor.name}: ${body}`;
  }
  return `${err?.constructor?.name ?? 'error'}: ${err?.message ?? err}`;
}

function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  const around = (s) => JSON.stringify(s.slice(Math.max(0, i - 30), i + 40));
  return `at byte ${i}: sdk sent …${around(a)}… upstream got …${around(b)}…`;
}

// Explains why an upstream body is not byte-identical to what the client sent.
function bodyDrift(sentText, gotText) {
  if (sentText === gotText) return null;
  const where = firstDifference(sentText, gotText);
  let sent, got;
  try {
    sent = JSON.parse(sentText);
    got = JSON.parse(gotText);
  } catch {
    return `upstream body is not the client's bytes ${where}`;
  }
  if (!isDeepStrictEqual(sent, got)) {
    const missing = Object.keys(sent).filter((k) => !(k in got));
    const changed = Object.keys(sent).filter((k) => k in got && !isDeepStrictEqual(sent[k], got[k]));
    return `upstream body differs from the client's: missing ${show(missing)}, changed ${show(changed)} (${KNOWN.members})`;
  }
  if (JSON.stringify(sent) !== JSON.stringify(got))
    return `upstream body has the same members in another key order ${where} (${KNOWN.members})`;
  return `upstream body is the same JSON re-serialised (whitespace/number/escape form differs) ${where}`;
}


function lastChat(problems) {
  problems.check(mock.chat.length === 1, () => `upstream received ${mock.chat.length} chat requests, expected 1`);
  return mock.chat.at(-1);
}

function lastSent() {
  const chats = sent.filter((s) => s.url.endsWith('/chat/completions'));
  return chats.at(-1);
}

// ---------------------------------------------------------------- cases

const JSON_SCHEMA = {
  type: 'object',
  properties: { zeta: { type: 'string' }, alpha: { type: 'integer' } },
  required: ['zeta', 'alpha'],
  additionalProperties: false,
};

async function casePlain({ client, mode }, p) {
  const extras = {
    seed: 42,
    response_format: { type: 'json_schema', json_schema: { name: 'greeting', strict: true, schema: JSON_SCHEMA } },
    max_completion_tokens: 64,
    user: 'user-1234',
    metadata: { trace: 'abc', team: 'tools' },
    parallel_tool_calls: false,
    logprobs: true,
    top_logprobs: 2,
    presence_penalty: 0.5,
    stop: 'END',
  };
  const params = {
    model: MODEL,
    messages: [
      { role: 'system', content: 'Answer with JSON.' },
      { role: 'user', content: 'Design the module boundaries of a greeting service.' },
    ],
    ...extras,
  };
  const answer = '{"zeta":"hello","alpha":1}';
  mock.script.push((_, res) => sendJson(res, 200, completion({ role: 'assistant', content: answer, refusal: null })));

  const result = await client.chat.completions.create(params);
  p.check(result.choices?.[0]?.message?.content === answer, () => `SDK content ${show(result.choices?.[0]?.message)}`);

  const got = lastChat(p);
  if (!got) return;
  p.check(got.json !== undefined, 'upstream body is not JSON');
  const wrong = Object.keys(extras).filter((k) => !isDeepStrictEqual(got.json?.[k], extras[k]));
  p.check(wrong.length === 0, () => `members not relayed as sent: ${wrong.map((k) => `${k}=${show(got.json?.[k])}`).join(', ')} (${KNOWN.members})`);
  const zeta = got.text.indexOf('"zeta"');
  const alpha = got.text.indexOf('"alpha"');
  if (zeta >= 0 && alpha >= 0)
    p.check(zeta < alpha, `schema properties re-ordered upstream: alpha before zeta (${KNOWN.members})`);
  p.check(got.headers.authorization === 'Bearer sk-test', () => `authorization upstream: ${show(got.headers.authorization)}`);

  if (mode === 'bypass') {
    const drift = bodyDrift(lastSent().body, got.text);
    p.check(drift === null, drift);
    p.check(mock.llm.length === 0, () => `bypass request was classified (${mock.llm.length} local LLM calls)`);
  } else {
    p.check(mock.llm.length === 1, () => `routed request made ${mock.llm.length} local LLM calls, expected 1`);
    p.check(isDeepStrictEqual(got.json?.messages?.map((m) => m.role), ['system', 'user']), () => `upstream roles ${show(got.json?.messages?.map((m) => m.role))}`);
  }
}

function streamChunks(texts, withUsage) {
  const base = { id: 'chatcmpl-s1', object: 'chat.completion.chunk', created: 1700000000, model: MODEL, system_fingerprint: 'fp_test' };
  const usageNull = withUsage ? { usage: null } : {};
  const chunks = [{ ...base, choices: [{ index: 0, delta: { role: 'assistant', content: '' }, logprobs: null, finish_reason: null }], ...usageNull }];
  for (const t of texts) chunks.push({ ...base, choices: [{ index: 0, delta: { content: t }, logprobs: null, finish_reason: null }], ...usageNull });
  chunks.push({ ...base, choices: [{ index: 0, delta: {}, logprobs: null, finish_reason: 'stop' }], ...usageNull });
  if (withUsage) chunks.push({ ...base, choices: [], usage: { prompt_tokens: 9, completion_tokens: texts.length, total_tokens: 9 + texts.length } });
  return chunks;
}

async function collect(stream) {
  const out = [];
  for await (const chunk of stream) out.push(chunk);
  return out;
}

async function caseStreamWithUsage({ client }, p) {
  const chunks = streamChunks(['Hel', 'lo'], true);
  mock.script.push((_, res) => sendSse(res, chunks));
  const stream = await client.chat.completions.create({
    model: MODEL,
    messages: [{ role: 'user', content: 'Stream a greeting.' }],
    stream: true,
    stream_options: { include_usage: true },
  });
  const received = await collect(stream);
  p.check(received.length === chunks.length, () => `client got ${received.length} chunks, mock sent ${chunks.length}`);
  for (let i = 0; i < Math.max(received.length, chunks.length); i++)
    if (!p.check(isDeepStrictEqual(received[i], chunks[i]), () => `chunk ${i}: client got ${show(received[i])}, mock sent ${show(chunks[i])}`)) break;
  const last = received.at(-1);
  p.check(Array.isArray(last?.choices) && last.choices.length === 0 && last.usage?.total_tokens === 11, () => `last chunk is not the usage chunk: ${show(last)}`);
  const got = lastChat(p);
  if (got) p.check(isDeepStrictEqual(got.json?.stream_options, { include_usage: true }), () => `upstream stream_options ${show(got.json?.stream_options)}`);
}

async function caseStreamProxyUsage({ client }, p) {
  const texts = ['Hello', ' ', 'world'];
  mock.script.push((rec, res) => sendSse(res, streamChunks(texts, rec.json?.stream_options?.include_usage === true)));
  const stream = await client.chat.completions.create({
    model: MODEL,
    messages: [{ role: 'user', content: 'Stream two words.' }],
    stream: true,
  });
  const received = await collect(stream);
  const got = lastChat(p);
  if (got) p.check(isDeepStrictEqual(got.json?.stream_options, { include_usage: true }), () => `proxy did not ask upstream for usage: stream_options ${show(got.json?.stream_options)}`);
  const empty = received.filter((c) => Array.isArray(c.choices) && c.choices.length === 0);
  p.check(empty.length === 0, () => `client saw ${empty.length} chunk(s) with choices [] that it never asked for: ${show(empty[0])} (${KNOWN.usageChunk})`);
  const withoutDelta = received.filter((c) => c.choices?.length > 0 && !c.choices[0].delta);
  p.check(withoutDelta.length === 0, () => `chunk without choices[0].delta: ${show(withoutDelta[0])}`);
  const text = received.map((c) => c.choices?.[0]?.delta?.content ?? '').join('');
  p.check(text === texts.join(''), () => `streamed text ${show(text)}`);
}

async function caseToolCall({ client, mode }, p) {
  const tools = [
    { type: 'function', function: { name: 'get_time' } },
    {
      type: 'function',
      function: {
        name: 'get_weather',
        description: 'Current weather for a city',
        parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false },
        strict: true,
      },
    },
  ];
  const assistant = {
    role: 'assistant',
    content: null,
    tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } }],
  };
  const first = [
    { role: 'developer', content: 'Use the tools when the answer depends on live data.' },
    { role: 'user', content: 'Plan the architecture of a weather lookup for Paris.' },
  ];
  mock.script.push((_, res) => sendJson(res, 200, completion({ ...assistant, refusal: null }, 'tool_calls', 'chatcmpl-t1')));
  mock.script.push((_, res) => sendJson(res, 200, completion({ role: 'assistant', content: 'Sunny in Paris.', refusal: null }, 'stop', 'chatcmpl-t2')));

  const turn1 = await client.chat.completions.create({ model: MODEL, messages: first, tools, tool_choice: 'auto' });
  p.check(isDeepStrictEqual(turn1.choices?.[0]?.message?.tool_calls, assistant.tool_calls), () => `turn 1 tool_calls ${show(turn1.choices?.[0]?.message)}`);
  p.check(turn1.choices?.[0]?.finish_reason === 'tool_calls', () => `turn 1 finish_reason ${show(turn1.choices?.[0]?.finish_reason)}`);

  const second = [...first, assistant, { role: 'tool', tool_call_id: 'call_1', content: 'Sunny, 21 C' }];
  const turn2 = await client.chat.completions.create({ model: MODEL, messages: second, tools });
  p.check(turn2.choices?.[0]?.message?.content === 'Sunny in Paris.', () => `turn 2 content ${show(turn2.choices?.[0]?.message)}`);

  p.check(mock.chat.length === 2, () => `upstream received ${mock.chat.length} chat requests, expected 2`);
  const [up1, up2] = mock.chat;
  for (const [i, up] of [up1, up2].entries())
    if (up) {
      const lostStrict = up.json?.tools?.[1]?.function?.strict === undefined;
      p.check(isDeepStrictEqual(up.json?.tools, tools), () => `turn ${i + 1}: upstream tools ${show(up.json?.tools)}${lostStrict ? ` (function.strict dropped: ${KNOWN.members})` : ''}`);
    }
  if (!up2) return;
  if (mode === 'bypass') {
    p.check(isDeepStrictEqual(up1?.json?.messages, first), () => `turn 1: upstream messages ${show(up1?.json?.messages)}`);
    p.check(isDeepStrictEqual(up2.json?.messages, second), () => `turn 2: upstream messages ${show(up2.json?.messages)}`);
  } else {
    const msgs = up2.json?.messages ?? [];
    p.check(isDeepStrictEqual(msgs.map((m) => m.role), second.map((m) => m.role)), () => `turn 2: upstream roles ${show(msgs.map((m) => m.role))}`);
    const a = msgs.find((m) => m.role === 'assistant');
    p.check(a && (a.content ?? null) === null && isDeepStrictEqual(a.tool_calls, assistant.tool_calls), () => `turn 2: upstream assistant message ${show(a)}`);
    const t = msgs.find((m) => m.role === 'tool');
    p.check(t?.tool_call_id === 'call_1' && t?.content === 'Sunny, 21 C', () => `turn 2: upstream tool message ${show(t)}`);
  }
}

async function caseImage({ client, mode }, p) {
  const image = { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } };
  const messages = [{ role: 'user', content: [{ type: 'text', text: 'what is in this image' }, image] }];
  mock.script.push((_, res) => sendJson(res, 200, completion({ role: 'assistant', content: 'A tiny PNG.', refusal: null })));
  const result = await client.chat.completions.create({ model: MODEL, messages });
  p.check(result.choices?.[0]?.message?.content === 'A tiny PNG.', () => `SDK content ${show(result.choices?.[0]?.message)}`);
  const got = lastChat(p);
  if (!got) return;
  const parts = (got.json?.messages ?? []).flatMap((m) => (Array.isArray(m.content) ? m.content : []));
  const label = mode === 'routed' ? ` (${KNOWN.images})` : '';
  p.check(parts.some((part) => isDeepStrictEqual(part, image)), () => `upstream messages lack the image part: ${show(got.json?.messages)}${label}`);
  if (mode === 'bypass') p.check(isDeepStrictEqual(got.json?.messages, messages), () => `upstream messages ${show(got.json?.messages)}`);
}

async function caseRateLimit({ client }, p) {
  const errorBody = { error: { message: 'Rate limit reached for requests', type: 'requests', param: null, code: 'rate_limit_exceeded' } };
  mock.script.push((_, res) =>
    sendJson(res, 429, errorBody, { 'retry-after': '20', 'x-ratelimit-remaining-requests': '0', 'x-request-id': 'req_1' }),
  );
  let err = null;
  try {
    await client.chat.completions.create({ model: MODEL, messages: [{ role: 'user', content: 'Review the system architecture.' }] });
  } catch (e) {
    err = e;
  }
  if (!p.check(err !== null, 'the SDK did not throw')) return;
  if (!p.check(err instanceof OpenAI.RateLimitError && err.status === 429, () => `expected RateLimitError 429, got ${describeError(err)}`)) return;
  p.check(err.code === 'rate_limit_exceeded', () => `error body not relayed: ${show(err.error)}`);
  p.check(header(err.headers, 'retry-after') === '20', () => `retry-after on the error: ${show(header(err.headers, 'retry-after'))} (${KNOWN.rateHeaders})`);
  p.check(header(err.headers, 'x-ratelimit-remaining-requests') === '0', () => `x-ratelimit-remaining-requests on the error: ${show(header(err.headers, 'x-ratelimit-remaining-requests'))} (${KNOWN.rateHeaders})`);
  console.log(`# note: x-request-id seen by the client: ${show(header(err.headers, 'x-request-id'))}`);
}

async function caseGzip({ client, mode }, p) {
  const answer = 'compressed hello';
  mock.script.push((_, res) => {
    const body = zlib.gzipSync(Buffer.from(JSON.stringify(completion({ role: 'assistant', content: answer, refusal: null }))));
    res.writeHead(200, { 'content-type': 'application/json', 'content-encoding': 'gzip', 'content-length': body.length });
    res.end(body);
  });
  let result;
  try {
    result = await client.chat.completions.create({ model: MODEL, messages: [{ role: 'user', content: 'Outline the architecture, compressed.' }] });
  } catch (e) {
    p.push(`${describeError(e)} (${KNOWN.gzip})`);
  }
  if (result) p.check(result.choices?.[0]?.message?.content === answer, () => `SDK content ${show(result?.choices?.[0]?.message ?? result)} (${KNOWN.gzip})`);
  const got = mock.chat.at(-1);
  console.log(`# note: [${mode}] accept-encoding sent upstream by the proxy: ${show(got?.headers['accept-encoding'])}`);
}

async function caseOrgProject({ mode }, p) {
  const client = makeClient(mode, { organization: 'org-test', project: 'proj-test' });
  mock.script.push((_, res) => sendJson(res, 200, completion({ role: 'assistant', content: 'hi', refusal: null })));
  await client.chat.completions.create({ model: MODEL, messages: [{ role: 'user', content: 'Describe the architecture.' }] });
  const got = lastChat(p);
  if (!got) return;
  p.check(got.headers['openai-organization'] === 'org-test', () => `openai-organization upstream: ${show(got.headers['openai-organization'])} (${KNOWN.orgProject})`);
  p.check(got.headers['openai-project'] === 'proj-test', () => `openai-project upstream: ${show(got.headers['openai-project'])} (${KNOWN.orgProject})`);
}

const CASES = [
  ['a plain completion with extra members', casePlain],
  ['b stream with include_usage', caseStreamWithUsage],
  ['c stream, usage asked by the proxy', caseStreamProxyUsage],
  ['d tool call round trip', caseToolCall],
  ['e image part', caseImage],
  ['f upstream 429', caseRateLimit],
  ['g gzip answer', caseGzip],
  ['h organization and project headers', caseOrgProject],
];

// ---------------------------------------------------------------- relayed endpoints

// Where two lists of stream events first part, for a readable failure.
function eventsDiffer(got, made) {
  const i = got.findIndex((e, k) => !isDeepStrictEqual(e, made[k]));
  if (i < 0 && got.length === made.length) return null;
  const at = i < 0 ? got.length : i;
  return `event ${at}: SDK got ${show(got[at])}, mock sent ${show(made[at])} (${got.length} vs ${made.length} events)`;
}

const produced = () => api.produced.at(-1)?.value;

async function responsesPlain(client, p) {
  const params = {
    model: MODEL,
    instructions: 'Answer in one line.',
    input: 'Describe the module layout.',
    temperature: 0.2,
    max_output_tokens: 64,
    metadata: { trace: 'r1' },
    store: true,
  };
  const data = await client.responses.create(params);
  const { output_text: text, ...response } = data;
  p.check(isDeepStrictEqual(response, produced()), () => `SDK response ${show(response)}, mock answered ${show(produced())}`);
  p.check(text === 'Echo: Describe the module layout.', () => `output_text ${show(text)}`);
  return data;
}

async function responsesStream(client, p) {
  api.gate = makeGate();
  const stream = await client.responses.create({
    model: MODEL,
    input: [{ role: 'user', content: [{ type: 'input_text', text: 'Stream a short greeting please.' }] }],
    stream: true,
  });
  const events = [];
  for await (const e of stream) {
    events.push(e);
    if (e.type === 'response.output_text.delta') api.gate.open();
  }
  const drift = eventsDiffer(events, produced() ?? []);
  p.check(drift === null, drift);
  p.check(!api.gate.timedOut, 'the first text delta reached the client only after the upstream had sent the rest (held 3 s): the stream was not relayed as it came');
  const text = events.filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta).join('');
  p.check(text === 'Echo: Stream a short greeting please.', () => `streamed text ${show(text)}`);
  const last = events.at(-1);
  p.check(last?.type === 'response.completed' && last.response?.usage?.total_tokens > 0, () => `last event ${show(last)}`);
  return events;
}

const WEATHER_TOOL = {
  type: 'function',
  name: 'get_weather',
  description: 'Current weather for a city',
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false },
  strict: true,
};

// Turn 1 streams the function call; turn 2 sends the call and its output back, unstreamed.
async function responsesToolRoundTrip(client, p) {
  const input = [{ role: 'user', content: 'What is the weather in Paris?' }];
  const events = await collect(await client.responses.create({ model: MODEL, input, tools: [WEATHER_TOOL], tool_choice: 'auto', stream: true }));
  const drift = eventsDiffer(events, produced() ?? []);
  p.check(drift === null, drift);
  const call = events.find((e) => e.type === 'response.output_item.done')?.item;
  const argDeltas = events.filter((e) => e.type === 'response.function_call_arguments.delta').map((e) => e.delta).join('');
  if (!p.check(call?.type === 'function_call' && call.name === 'get_weather' && call.arguments === '{"city":"Paris"}' && argDeltas === call.arguments, () => `turn 1 function call ${show(call)}, argument deltas ${show(argDeltas)}`))
    return { events };

  const turn2 = await client.responses.create({
    model: MODEL,
    input: [...input, call, { type: 'function_call_output', call_id: call.call_id, output: 'Sunny, 21 C' }],
    tools: [WEATHER_TOOL],
  });
  const { output_text: text, ...response } = turn2;
  p.check(isDeepStrictEqual(response, produced()), () => `turn 2 SDK response ${show(response)}, mock answered ${show(produced())}`);
  p.check(text === 'Tool result: Sunny, 21 C', () => `turn 2 output_text ${show(text)}`);
  return { events, turn2 };
}

// GET /v1/responses/{id} with a query, and an unknown id's 404 with the API's error body.
async function responsesRetrieve(client, p) {
  const created = await client.responses.create({ model: MODEL, input: 'Keep this answer.' });
  const again = await client.responses.retrieve(created.id, { include: ['message.output_text.logprobs'] });
  p.check(isDeepStrictEqual(again, created), () => `retrieved ${show(again)}, created ${show(created)}`);
  let err = null;
  try {
    await client.responses.retrieve('resp_missing');
  } catch (e) {
    err = e;
  }
  p.check(
    err instanceof OpenAI.NotFoundError && err.error?.message === "Response with id 'resp_missing' not found.",
    () => `retrieving an unknown id: ${err ? describeError(err) : 'no error'}`,
  );
  return { created, again, error: err && { status: err.status, error: err.error } };
}

// The SDK asks for base64 unless told otherwise and decodes the float32 bytes itself.
async function embeddingsBase64(client, p) {
  const input = ['sunny day at the beach', 'rainy night'];
  const result = await client.embeddings.create({ model: EMBEDDING_MODEL, input, dimensions: 4 });
  p.check(api.received.at(-1)?.json?.encoding_format === 'base64', () => `the SDK asked for ${show(api.received.at(-1)?.json?.encoding_format)}, not base64`);
  const want = input.map((s, index) => ({ object: 'embedding', index, embedding: vectorFor(s, 4) }));
  p.check(isDeepStrictEqual(result.data, want), () => `decoded embeddings ${show(result.data)}, expected ${show(want)}`);
  p.check(isDeepStrictEqual(result.usage, produced()?.usage), () => `usage ${show(result.usage)}, mock answered ${show(produced()?.usage)}`);
  return result;
}

const RELAY_SCENARIOS = [
  { name: 'r1 responses, plain', run: responsesPlain },
  { name: 'r2 responses, streamed', run: responsesStream },
  { name: 'r3 responses, streamed function call and its output', run: responsesToolRoundTrip },
  // Whether fetching a stored response counts as usage is the proxy's choice: only noted.
  { name: 'r4 responses, retrieve by id', run: responsesRetrieve, statsNoteOnly: true },
  { name: 'r5 embeddings, base64', run: embeddingsBase64 },
];

// ---------------------------------------------------------------- run

// Every request body and header set the SDK hands to fetch, to compare with what reaches upstream.
const sent = [];
let proxyPort = 0;

function makeClient(mode, extra = {}) {
  return new OpenAI({
    baseURL: `http://127.0.0.1:${proxyPort}/v1`,
    apiKey: 'sk-test',
    maxRetries: 0,
    timeout: REQUEST_TIMEOUT_MS,
    defaultHeaders: mode === 'bypass' ? { 'x-quorvane-bypass': 'true' } : {},
    fetch: async (url, init = {}) => {
      sent.push({ url: String(url), headers: new Headers(init.headers), body: init.body });
      return fetch(url, init);
    },
    ...extra,
  });
}

const makeRelayClient = (baseURL, fetch) =>
  new OpenAI({ baseURL, apiKey: 'sk-test', organization: 'org-test', project: 'proj-test', maxRetries: 0, timeout: REQUEST_TIMEOUT_MS, fetch });

async function main() {
  const mockPort = await startMock(answerChat);
  proxyPort = await startProxy(binary, mockPort);

  let failures = 0;
  for (const mode of ['bypass', 'routed']) {
    const client = makeClient(mode);
    for (const [name, run] of CASES) {
      mock.chat = [];
      mock.llm = [];
      mock.script = [];
      sent.length = 0;
      const p = problemsOf();
      try {
        await run({ client, mode }, p);
      } catch (e) {
        p.push(describeError(e));
      }
      if (mock.script.length > 0) p.push(`${mock.script.length} scripted upstream answer(s) left unrequested`);
      if (mock.other.length > 0) p.push(`unexpected upstream paths: ${show(mock.other.map((r) => `${r.method} ${r.path}`))}`);
      mock.other = [];
      if (p.length === 0) console.log(`ok ${name} [${mode}]`);
      else {
        failures++;
        console.log(printable(`FAIL ${name} [${mode}]: ${p.join('; ')}`));
      }
    }
  }
  failures += await runControlled({ scenarios: RELAY_SCENARIOS, makeSdk: makeRelayClient, mockPort, proxyPort, describeError });
  return failures;
}

await runMain(main, GLOBAL_TIMEOUT_MS);
