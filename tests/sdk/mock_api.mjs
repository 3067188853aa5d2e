// The scripted upstream's /v1/responses and /v1/embeddings: answers shaped as the OpenAI API shapes
// them, computed from the request alone, so the same request gets the same answer whether it came
// straight from an SDK or through the proxy.
//
// The "model" behind /v1/responses: with a function_call_output in its input it answers with text
// quoting that output; with a function tool offered it calls the first one; otherwise it answers
// "Echo: <the last user text>". Every answer is recorded in `api.produced`, with the usage it
// carried in `api.usage`, so a test can check what the SDK handed back and what /stats counted.

export const CREATED_AT = 1741476542;

export const api = {
  received: [], // every request to /v1/responses* and /v1/embeddings, in arrival order
  produced: [], // { kind, value }: each JSON answer, or the list of events of a stream
  usage: {}, // endpoint name -> { requests, input_tokens, output_tokens } of the answers sent
  stored: new Map(), // response id -> response object, for GET /v1/responses/{id}
  seq: 0,
  gate: null, // when set, a stream waits after its first text delta until the client saw it
};

export function resetApi() {
  api.received = [];
  api.produced = [];
  api.usage = {};
  api.stored = new Map();
  api.seq = 0;
  api.gate = null;
}

// Opened by the client once the first text delta reached it; the mock holds the rest of the
// stream until then, so a proxy that buffers the stream shows as a wait that timed out.
export function makeGate() {
  let open;
  const opened = new Promise((r) => (open = r));
  return {
    open,
    timedOut: false,
    wait: (ms) => Promise.race([opened.then(() => true), new Promise((r) => setTimeout(() => r(false), ms))]),
  };
}

// Headers the API sends on every answer; the client must see them through the proxy.
const ANSWER_HEADERS = {
  'openai-version': '2020-10-01',
  'openai-processing-ms': '42',
  'x-ratelimit-limit-requests': '10000',
  'x-ratelimit-remaining-requests': '9999',
  'x-ratelimit-reset-requests': '6ms',
};

function answerHeaders() {
  return { ...ANSWER_HEADERS, 'x-request-id': `req_${String(api.seq).padStart(4, '0')}` };
}

function tally(endpoint, input, output) {
  const u = (api.usage[endpoint] ??= { requests: 0, input_tokens: 0, output_tokens: 0 });
  u.requests++;
  u.input_tokens += input;
  u.output_tokens += output;
}

function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length, ...answerHeaders(), ...headers });
  res.end(body);
}

const notFound = (message) => ({ error: { message, type: 'invalid_request_error', param: null, code: null } });

// Whether the mock answers this request; otherwise the caller treats it as an unknown path.
export function handlesApi(rec) {
  const p = rec.path.split('?')[0];
  return p === '/v1/responses' || p.startsWith('/v1/responses/') || p === '/v1/embeddings';
}

export async function answerApi(rec, res) {
  api.received.push(rec);
  api.seq++;
  const p = rec.path.split('?')[0];
  if (p === '/v1/embeddings' && rec.method === 'POST') return answerEmbeddings(rec, res);
  if (p === '/v1/responses' && rec.method === 'POST') return answerResponses(rec, res);
  if (p.startsWith('/v1/responses/') && rec.method === 'GET') {
    const id = decodeURIComponent(p.slice('/v1/responses/'.length));
    const stored = api.stored.get(id);
    if (!stored) return sendJson(res, 404, notFound(`Response with id '${id}' not found.`));
    api.produced.push({ kind: 'json', value: stored });
    return sendJson(res, 200, stored);
  }
  return sendJson(res, 405, notFound(`mock: ${rec.method} ${p} is not answered`));
}

// ---------------------------------------------------------------- /v1/responses

const words = (s) => s.match(/\S+\s*/g) ?? [];

function inputItems(body) {
  if (typeof body.input === 'string') return [{ role: 'user', content: body.input }];
  return Array.isArray(body.input) ? body.input : [];
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((c) => (typeof c.text === 'string' ? c.text : '')).join('');
}

function argumentsFor(parameters) {
  const args = {};
  for (const [name, schema] of Object.entries(parameters?.properties ?? {}))
    args[name] = schema.type === 'string' ? 'Paris' : schema.type === 'boolean' ? true : 3;
  return JSON.stringify(args);
}

function decide(body) {
  const items = inputItems(body);
  const outputs = items.filter((i) => i.type === 'function_call_output');
  if (outputs.length > 0)
    return { text: `Tool result: ${outputs.map((o) => (typeof o.output === 'string' ? o.output : JSON.stringify(o.output))).join(', ')}` };
  const fn = (body.tools ?? []).find((t) => t.type === 'function');
  if (fn && body.tool_choice !== 'none') return { call: { name: fn.name, arguments: argumentsFor(fn.parameters) } };
  const user = items.filter((i) => i.role === 'user').at(-1);
  return { text: `Echo: ${textOf(user?.content)}` };
}

function responseObject(body, id, output, usage) {
  return {
    id,
    object: 'response',
    created_at: CREATED_AT,
    status: 'completed',
    background: false,
    error: null,
    incomplete_details: null,
    instructions: body.instructions ?? null,
    max_output_tokens: body.max_output_tokens ?? null,
    model: body.model,
    output,
    parallel_tool_calls: body.parallel_tool_calls ?? true,
    previous_response_id: body.previous_response_id ?? null,
    reasoning: { effort: null, summary: null },
    service_tier: 'default',
    store: body.store ?? true,
    temperature: body.temperature ?? 1,
    text: body.text ?? { format: { type: 'text' } },
    tool_choice: body.tool_choice ?? 'auto',
    tools: body.tools ?? [],
    top_p: body.top_p ?? 1,
    truncation: 'disabled',
    usage,
    user: null,
    metadata: body.metadata ?? {},
  };
}

function buildResponse(rec) {
  const body = rec.json;
  const n = String(api.seq).padStart(4, '0');
  const d = decide(body);
  const output = d.call
    ? [{ type: 'function_call', id: `fc_${n}`, call_id: `call_${n}`, name: d.call.name, arguments: d.call.arguments, status: 'completed' }]
    : [
        {
          type: 'message',
          id: `msg_${n}`,
          status: 'completed',
          role: 'assistant',
          content: [{ type: 'output_text', text: d.text, annotations: [], logprobs: [] }],
        },
      ];
  // Deterministic counts: the same request body gives the same usage.
  const input = 7 + Math.ceil(rec.text.length / 16);
  const out = d.call ? 5 : words(d.text).length;
  const usage = {
    input_tokens: input,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: out,
    output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: input + out,
  };
  return responseObject(body, `resp_${n}`, output, usage);
}

// The typed events the API streams for a finished response, numbered from 0.
export function responseEvents(resp) {
  const events = [];
  const push = (type, fields) => events.push({ type, sequence_number: events.length, ...fields });
  const start = { ...resp, status: 'in_progress', output: [], usage: null };
  push('response.created', { response: start });
  push('response.in_progress', { response: start });
  resp.output.forEach((item, output_index) => {
    if (item.type === 'message') {
      push('response.output_item.added', { output_index, item: { ...item, status: 'in_progress', content: [] } });
      item.content.forEach((part, content_index) => {
        const at = { item_id: item.id, output_index, content_index };
        push('response.content_part.added', { ...at, part: { ...part, text: '' } });
        for (const delta of words(part.text)) push('response.output_text.delta', { ...at, delta, logprobs: [] });
        push('response.output_text.done', { ...at, text: part.text, logprobs: [] });
        push('response.content_part.done', { ...at, part });
      });
    } else {
      push('response.output_item.added', { output_index, item: { ...item, arguments: '', status: 'in_progress' } });
      const half = Math.ceil(item.arguments.length / 2);
      for (const delta of [item.arguments.slice(0, half), item.arguments.slice(half)])
        push('response.function_call_arguments.delta', { item_id: item.id, output_index, delta });
      push('response.function_call_arguments.done', { item_id: item.id, output_index, name: item.name, arguments: item.arguments });
    }
    push('response.output_item.done', { output_index, item });
  });
  push('response.completed', { response: resp });
  return events;
}

async function answerResponses(rec, res) {
  if (rec.json === undefined || typeof rec.json.model !== 'string')
    return sendJson(res, 400, { error: { message: 'mock: body is not a JSON object with a model', type: 'invalid_request_error', param: null, code: null } });
  const resp = buildResponse(rec);
  if (resp.store) api.stored.set(resp.id, resp);
  tally('responses', resp.usage.input_tokens, resp.usage.output_tokens);
  if (rec.json.stream !== true) {
    api.produced.push({ kind: 'json', value: resp });
    return sendJson(res, 200, resp);
  }
  const events = responseEvents(resp);
  api.produced.push({ kind: 'events', value: events });
  res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache', ...answerHeaders() });
  const gate = api.gate;
  let waited = false;
  for (const e of events) {
    res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
    if (gate && !waited && e.type === 'response.output_text.delta') {
      waited = true;
      gate.timedOut = !(await gate.wait(3000));
    }
  }
  res.end();
}

// ---------------------------------------------------------------- /v1/embeddings

// Multiples of 1/8 in [-1, 1): exact in float32, so base64 float32 decodes to the same numbers.
export function vectorFor(text, dims) {
  return Array.from({ length: dims }, (_, j) => (((text.length * 5 + j * 3) % 16) - 8) / 8);
}

function answerEmbeddings(rec, res) {
  const body = rec.json;
  const inputs = typeof body?.input === 'string' ? [body.input] : body?.input;
  if (!Array.isArray(inputs) || inputs.some((s) => typeof s !== 'string'))
    return sendJson(res, 400, { error: { message: 'mock: input must be a string or strings', type: 'invalid_request_error', param: 'input', code: null } });
  const dims = body.dimensions ?? 3;
  const base64 = body.encoding_format === 'base64';
  const data = inputs.map((text, index) => {
    const vec = vectorFor(text, dims);
    return { object: 'embedding', index, embedding: base64 ? Buffer.from(new Float32Array(vec).buffer).toString('base64') : vec };
  });
  const tokens = inputs.reduce((sum, s) => sum + words(s).length, 0);
  const answer = { object: 'list', data, model: body.model, usage: { prompt_tokens: tokens, total_tokens: tokens } };
  tally('embeddings', tokens, 0);
  api.produced.push({ kind: 'json', value: answer });
  sendJson(res, 200, answer);
}
