// The AI SDK (ai + @ai-sdk/openai), whose default OpenAI model speaks the Responses API, run
// straight against the scripted upstream and then through the real quorvane binary; the two
// runs must match.
// Usage: node ai_sdk_test.mjs /path/to/quorvane
import { isDeepStrictEqual } from 'node:util';
import { createOpenAI } from '@ai-sdk/openai';
import { embed, generateText, isStepCount, jsonSchema, streamText, tool } from 'ai';
import { EMBEDDING_MODEL, MODEL, REQUEST_TIMEOUT_MS, runControlled, runMain, show, startMock, startProxy } from './harness.mjs';
import { api, makeGate, vectorFor } from './mock_api.mjs';

const GLOBAL_TIMEOUT_MS = 35_000;

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node ai_sdk_test.mjs /path/to/quorvane');
  process.exit(2);
}

function describeError(err) {
  const e = err?.lastError ?? err;
  if (e?.statusCode !== undefined) return `HTTP ${e.statusCode} ${e.name}: ${e.responseBody}`;
  return `${e?.name ?? 'error'}: ${e?.message ?? e}`;
}

const call = () => ({ maxRetries: 0, abortSignal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });

// The JSON answers and streams the mock sent, in order.
const producedResponses = () => api.produced.map((x) => (x.kind === 'events' ? x.value.at(-1).response : x.value));
const outputText = (resp) => resp?.output?.find((o) => o.type === 'message')?.content?.[0]?.text;

function checkUsage(p, usage, resps, what) {
  const sum = (k) => resps.reduce((n, r) => n + (r?.usage?.[k] ?? 0), 0);
  p.check(usage?.inputTokens === sum('input_tokens') && usage?.outputTokens === sum('output_tokens'), () => `${what} ${show(usage)}, mock answered ${show(resps.map((r) => r?.usage))}`);
}

async function aiGenerateText({ openai }, p) {
  const r = await generateText({ model: openai(MODEL), system: 'Answer in one line.', prompt: 'Describe the module layout.', temperature: 0.2, maxOutputTokens: 64, ...call() });
  const [made] = producedResponses();
  p.check(r.text === outputText(made) && r.text === 'Echo: Describe the module layout.', () => `text ${show(r.text)}, mock answered ${show(outputText(made))}`);
  p.check(r.finishReason === 'stop', () => `finishReason ${show(r.finishReason)}`);
  p.check(r.response.id === made?.id, () => `response id ${show(r.response.id)}, mock answered ${show(made?.id)}`);
  checkUsage(p, r.usage, [made], 'usage');
  return { text: r.text, finishReason: r.finishReason, usage: r.usage, response: { id: r.response.id, modelId: r.response.modelId, timestamp: r.response.timestamp } };
}

async function aiStreamText({ openai }, p) {
  api.gate = makeGate();
  const errors = [];
  const r = streamText({ model: openai(MODEL), prompt: 'Stream a short greeting please.', onError: ({ error }) => errors.push(error), ...call() });
  let text = '';
  for await (const piece of r.textStream) {
    text += piece;
    api.gate.open();
  }
  for (const e of errors) p.push(`stream error: ${describeError(e)}`);
  const [made] = producedResponses();
  p.check(text === outputText(made) && text === 'Echo: Stream a short greeting please.', () => `streamed text ${show(text)}, mock answered ${show(outputText(made))}`);
  p.check(!api.gate.timedOut, 'the first text delta reached the client only after the upstream had sent the rest (held 3 s): the stream was not relayed as it came');
  const usage = await r.usage;
  checkUsage(p, usage, [made], 'usage');
  return { text, usage, finishReason: await r.finishReason };
}

// The model calls the tool; the SDK runs it and sends its output in a second request.
async function aiToolRoundTrip({ openai }, p) {
  const ran = [];
  const r = await generateText({
    model: openai(MODEL),
    prompt: 'What is the weather in Paris?',
    tools: {
      get_weather: tool({
        description: 'Current weather for a city',
        inputSchema: jsonSchema({ type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false }),
        execute: async ({ city }) => {
          ran.push(city);
          return `Sunny in ${city}`;
        },
      }),
    },
    stopWhen: isStepCount(3),
    ...call(),
  });
  const [first, second] = producedResponses();
  const fc = first?.output?.[0];
  p.check(isDeepStrictEqual(ran, ['Paris']), () => `the tool ran with ${show(ran)}`);
  p.check(r.steps.length === 2, () => `${r.steps.length} step(s), expected 2`);
  p.check(r.steps[0]?.toolCalls?.[0]?.toolCallId === fc?.call_id, () => `step 1 tool call ${show(r.steps[0]?.toolCalls)}, mock called ${show(fc)}`);
  const back = api.received[1]?.json?.input?.find((i) => i.type === 'function_call_output');
  p.check(back?.call_id === fc?.call_id && back?.output === 'Sunny in Paris', () => `second request carries ${show(back)}`);
  p.check(r.text === outputText(second) && r.text === 'Tool result: Sunny in Paris', () => `final text ${show(r.text)}, mock answered ${show(outputText(second))}`);
  checkUsage(p, r.totalUsage, [first, second], 'totalUsage');
  return { text: r.text, steps: r.steps.map((s) => ({ toolCalls: s.toolCalls, toolResults: s.toolResults, text: s.text, finishReason: s.finishReason })), totalUsage: r.totalUsage };
}

// The AI SDK asks for float embeddings, unlike the openai SDK's base64.
async function aiEmbed({ openai }, p) {
  const value = 'sunny day at the beach';
  const r = await embed({ model: openai.embeddingModel(EMBEDDING_MODEL), value, ...call() });
  const made = api.produced.at(-1)?.value;
  p.check(isDeepStrictEqual(r.embedding, vectorFor(value, 3)), () => `embedding ${show(r.embedding)}, expected ${show(vectorFor(value, 3))}`);
  p.check(r.usage?.tokens === made?.usage?.prompt_tokens, () => `usage ${show(r.usage)}, mock answered ${show(made?.usage)}`);
  return { embedding: r.embedding, usage: r.usage };
}

const SCENARIOS = [
  { name: 'ai1 generateText', run: aiGenerateText },
  { name: 'ai2 streamText', run: aiStreamText },
  { name: 'ai3 tool call and its follow-up', run: aiToolRoundTrip },
  { name: 'ai4 embed', run: aiEmbed },
];

const makeSdk = (baseURL, fetch) => ({
  openai: createOpenAI({ baseURL, apiKey: 'sk-test', organization: 'org-test', project: 'proj-test', fetch }),
});

async function main() {
  const mockPort = await startMock();
  const proxyPort = await startProxy(binary, mockPort);
  return runControlled({ scenarios: SCENARIOS, makeSdk, mockPort, proxyPort, describeError });
}

await runMain(main, GLOBAL_TIMEOUT_MS);
