// gemini_api.mjs — tiny stand-in for the Gemini API (generateContent, streamGenerateContent),
// for the Gemini CLI (no deps, ESM).
//
// Usage: node gemini_api.mjs [--log FILE] [--mode normal|429|500] [--retry-after SECONDS]
// The script, the control routes and the log are stand_in.mjs's. Here:
//   POST /v1beta/models/<model>:streamGenerateContent?alt=sse   SSE, one chunk per reply
//   POST /v1beta/models/<model>:generateContent                  one JSON answer
//   POST /v1beta/models/<model>:countTokens
//     A tool call is a functionCall of "run_shell_command" {command, description}, or for
//     "write: <path>" of "write_file" {file_path, content}.
//     Requests that ask for JSON (routing, next-speaker and loop checks) are side requests and
//     get a value that fits their schema; so are other unstreamed ones without tools.
//   a 429 is RESOURCE_EXHAUSTED with a RetryInfo delay, which the CLI retries (10 attempts, with
//     growing waits); "429-daily" is a daily quota, which it does not retry; 500 INTERNAL.
import { createStandIn } from './stand_in.mjs';

function partsText(content) {
  return (content && Array.isArray(content.parts) ? content.parts : [])
    .filter((p) => typeof p.text === 'string')
    .map((p) => p.text)
    .join('\n');
}

// The text the user typed: the last user turn's text, without the CLI's own framing (context
// blocks it sends as separate parts start with "<" or are the session context).
function typedText(contents) {
  for (let i = contents.length - 1; i >= 0; i--) {
    const c = contents[i];
    if (c.role !== 'user') continue;
    const texts = (c.parts || []).filter((p) => typeof p.text === 'string').map((p) => p.text.trim());
    const own = texts.filter((t) => t && !t.startsWith('<') && !/^This is the Gemini CLI/.test(t));
    if (own.length) return own[own.length - 1];
  }
  return '';
}

// A minimal value that fits a JSON schema (Gemini's OpenAPI subset: upper-case types too).
function fillSchema(sc, depth = 0) {
  if (!sc || depth > 6) return null;
  if (Array.isArray(sc.enum) && sc.enum.length) return sc.enum[0];
  const alt = sc.anyOf || sc.oneOf;
  if (Array.isArray(alt) && alt.length) return fillSchema(alt[0], depth + 1);
  const type = String(Array.isArray(sc.type) ? sc.type[0] : sc.type || (sc.properties ? 'object' : 'string')).toLowerCase();
  switch (type) {
    case 'object': {
      const o = {};
      for (const [k, v] of Object.entries(sc.properties || {})) o[k] = fillSchema(v, depth + 1);
      return o;
    }
    case 'array': return [];
    case 'boolean': return false;
    case 'number': case 'integer': return typeof sc.minimum === 'number' ? sc.minimum : 0;
    case 'null': return null;
    default: return 'Test session';
  }
}

function toolNames(body) {
  return (body.tools || []).flatMap((t) => (t.functionDeclarations || []).map((f) => f.name));
}

function usage() {
  return { promptTokenCount: 100, candidatesTokenCount: 10, totalTokenCount: 110 };
}

function candidate(p) {
  let part = { text: p.text };
  if (p.kind === 'tool_call' && p.write) part = { functionCall: { name: 'write_file', args: { file_path: p.write, content: 'hello\n' } } };
  else if (p.kind === 'tool_call') part = { functionCall: { name: 'run_shell_command', args: { command: p.command, description: 'Run the command the user asked for' } } };
  return { content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 };
}

function sendError(res, json, { code, variant }, retryAfter) {
  if (code === 429 && variant === 'daily') {
    return json(res, 429, {
      error: {
        code: 429,
        message: 'Quota exceeded for metric: generate_content_requests_per_day (stand-in).',
        status: 'RESOURCE_EXHAUSTED',
        details: [{
          '@type': 'type.googleapis.com/google.rpc.QuotaFailure',
          violations: [{ quotaMetric: 'generativelanguage.googleapis.com/generate_content_requests', quotaId: 'GenerateRequestsPerDayPerProjectPerModel' }],
        }],
      },
    });
  }
  if (code === 429) {
    return json(res, 429, {
      error: {
        code: 429,
        message: 'Resource has been exhausted (e.g. check quota) (stand-in).',
        status: 'RESOURCE_EXHAUSTED',
        details: [{ '@type': 'type.googleapis.com/google.rpc.RetryInfo', retryDelay: `${retryAfter}s` }],
      },
    }, { 'retry-after': String(retryAfter) });
  }
  return json(res, 500, { error: { code: 500, message: 'Internal error (stand-in).', status: 'INTERNAL' } });
}

function send(res, stream, model, cand) {
  const chunk = { candidates: [cand], usageMetadata: usage(), modelVersion: model, responseId: Math.random().toString(36).slice(2) };
  if (!stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(chunk));
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.write(`data: ${JSON.stringify(chunk)}\r\n\r\n`);
  res.end();
}

createStandIn({
  name: 'gemini',
  handle({ req, res, url, body, raw, entry, state, plan, writeLog, json, reply }) {
    const m = /^\/(v1beta|v1|v1alpha)\/models\/([^:/]+):(\w+)$/.exec(url.pathname);
    if (req.method === 'POST' && m && m[3] === 'countTokens') {
      writeLog(entry);
      return json(res, 200, { totalTokens: 100 });
    }
    if (req.method === 'POST' && m && (m[3] === 'generateContent' || m[3] === 'streamGenerateContent')) {
      const model = decodeURIComponent(m[2]);
      const stream = m[3] === 'streamGenerateContent';
      const contents = Array.isArray(body.contents) ? body.contents : [];
      const last = contents[contents.length - 1] || {};
      const afterToolResult = (last.parts || []).some((p) => p.functionResponse);
      const typed = typedText(contents);
      const gc = body.generationConfig || {};
      const schema = gc.responseJsonSchema || gc.responseSchema;
      const wantsJson = !!schema || gc.responseMimeType === 'application/json';
      // The conversation itself comes with the CLI's tools (without the shell in -p mode) or
      // streamed; the routing and next-speaker checks ask for JSON.
      const main = !wantsJson && (stream || toolNames(body).length > 0);
      state.counts[main ? 'main' : 'side']++;
      let pl;
      if (main) pl = plan({ typed, afterToolResult });
      else if (wantsJson) pl = { kind: 'text', text: JSON.stringify(schema ? fillSchema(schema) : {}), delayMs: 0 };
      else pl = { kind: 'text', text: 'Test session', delayMs: 0 };
      Object.assign(entry, {
        model,
        stream,
        main,
        tools: toolNames(body),
        ncontents: contents.length,
        typed: typed.slice(0, 300),
        afterToolResult,
        lastUserText: partsText(last).slice(0, 200),
        reply: pl.kind === 'error' ? `error ${pl.code}${pl.variant ? '-' + pl.variant : ''}` : pl.kind === 'tool_call' ? `tool_call: ${pl.command ?? 'write ' + pl.write}` : `text: ${pl.text.slice(0, 80)}`,
        auth: req.headers['x-goog-api-key'] ? 'x-goog-api-key' : url.searchParams.get('key') ? 'key' : 'none',
        ua: req.headers['user-agent'],
      });
      writeLog(entry);
      if (pl.kind === 'error') return sendError(res, json, pl, state.retryAfter);
      return reply(pl, () => send(res, stream, model, candidate(pl)));
    }
    if (req.method === 'GET' && /^\/(v1beta|v1)\/models/.test(url.pathname)) {
      writeLog(entry);
      return json(res, 200, { models: [] });
    }
    entry.unknown = true;
    entry.bodyHead = raw.slice(0, 300);
    writeLog(entry);
    return json(res, 404, { error: { code: 404, message: 'stand-in: no such endpoint', status: 'NOT_FOUND' } });
  },
});
