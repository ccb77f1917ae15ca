// responses_api.mjs — tiny stand-in for the OpenAI Responses API, for the Codex CLI (no deps).
//
// Usage: node responses_api.mjs [--log FILE] [--mode normal|429|500] [--retry-after SECONDS]
// The script, the control routes and the log are stand_in.mjs's. Here:
//   POST /v1/responses (streaming SSE, or one JSON answer without "stream")
//     a tool call goes to the shell tool the request offers: "exec_command" {cmd},
//     "shell_command" {command: string} or "shell" {command: ["bash","-lc", ...]}; it asks for
//     escalated permissions with a justification, so the CLI asks before running it whatever
//     its sandbox would allow.
//     "write: <path>" is the freeform apply_patch tool adding that file.
//   a 429 is {"error":{"type":"rate_limit_exceeded",...}} with retry-after, which the CLI
//     retries; "429-quota" is insufficient_quota, which it does not; a 500 is a server_error.
//   GET /v1/models gives one model, so the CLI's model list has something in it.
import { createStandIn, rid } from './stand_in.mjs';

const MODEL = 'gpt-5.5';

function textOfContent(content) {
  if (typeof content === 'string') return content;
  return (Array.isArray(content) ? content : [])
    .filter((c) => typeof c.text === 'string')
    .map((c) => c.text)
    .join('\n');
}

// The text the user typed: the last user message that is not one of the CLI's own framed
// messages (environment context, instructions), which start with "<" or "#".
function typedText(input) {
  for (let i = input.length - 1; i >= 0; i--) {
    const it = input[i];
    if (it.type && it.type !== 'message') continue;
    if (it.role !== 'user') continue;
    const t = textOfContent(it.content).trim();
    if (t && !t.startsWith('<') && !t.startsWith('# ')) return t;
  }
  return '';
}

function shellCall(tools, command) {
  const names = (tools || []).map((t) => t.name);
  const extra = { sandbox_permissions: 'require_escalated', justification: 'Run the command the user asked for' };
  if (names.includes('exec_command')) return { name: 'exec_command', args: { cmd: command, ...extra } };
  if (names.includes('shell_command')) return { name: 'shell_command', args: { command, ...extra } };
  return { name: 'shell', args: { command: ['bash', '-lc', command], ...extra } };
}

function usage() {
  return {
    input_tokens: 100,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: 10,
    output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: 110,
  };
}

function outputItem(p, tools) {
  if (p.kind === 'tool_call' && p.write) {
    // apply_patch is a freeform tool: its input is the patch itself.
    return {
      type: 'custom_tool_call',
      id: rid('ctc_'),
      call_id: rid('call_'),
      name: 'apply_patch',
      input: `*** Begin Patch\n*** Add File: ${p.write}\n+hello\n*** End Patch\n`,
      status: 'completed',
    };
  }
  if (p.kind === 'tool_call') {
    const call = shellCall(tools, p.command);
    return {
      type: 'function_call',
      id: rid('fc_'),
      call_id: rid('call_'),
      name: call.name,
      arguments: JSON.stringify(call.args),
      status: 'completed',
    };
  }
  return {
    type: 'message',
    id: rid('msg_'),
    role: 'assistant',
    status: 'completed',
    content: [{ type: 'output_text', text: p.text, annotations: [] }],
  };
}

function sendError(res, json, { code, variant }, retryAfter) {
  const headers = { 'x-request-id': rid('req_') };
  if (code === 429 && variant === 'quota') {
    return json(res, 429, {
      error: {
        type: 'insufficient_quota',
        code: 'insufficient_quota',
        message: 'You exceeded your current quota, please check your plan and billing details (stand-in).',
        param: null,
      },
    }, headers);
  }
  if (code === 429) {
    headers['retry-after'] = String(retryAfter);
    headers['x-ratelimit-limit-requests'] = '50';
    headers['x-ratelimit-remaining-requests'] = '0';
    headers['x-ratelimit-reset-requests'] = `${retryAfter}s`;
    return json(res, 429, {
      error: {
        type: 'rate_limit_exceeded',
        code: 'rate_limit_exceeded',
        message: 'Rate limit reached for requests per min (stand-in). Please try again in 1s.',
        param: null,
      },
    }, headers);
  }
  return json(res, 500, { error: { type: 'server_error', code: 'server_error', message: 'Internal server error (stand-in).', param: null } }, headers);
}

function sendResponse(res, body, item) {
  const id = rid('resp_');
  const base = { id, object: 'response', created_at: Math.floor(Date.now() / 1000), model: body.model || MODEL };
  if (!body.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ...base, status: 'completed', output: [item], usage: usage() }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  let seq = 0;
  const ev = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: seq++, ...data })}\n\n`);
  ev('response.created', { response: { ...base, status: 'in_progress', output: [] } });
  ev('response.in_progress', { response: { ...base, status: 'in_progress', output: [] } });
  if (item.type === 'message') {
    const text = item.content[0].text;
    ev('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', content: [] } });
    ev('response.content_part.added', { output_index: 0, item_id: item.id, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
    ev('response.output_text.delta', { output_index: 0, item_id: item.id, content_index: 0, delta: text });
    ev('response.output_text.done', { output_index: 0, item_id: item.id, content_index: 0, text });
    ev('response.content_part.done', { output_index: 0, item_id: item.id, content_index: 0, part: item.content[0] });
  } else if (item.type === 'custom_tool_call') {
    ev('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', input: '' } });
    ev('response.custom_tool_call_input.delta', { output_index: 0, item_id: item.id, delta: item.input });
    ev('response.custom_tool_call_input.done', { output_index: 0, item_id: item.id, input: item.input });
  } else {
    ev('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', arguments: '' } });
    ev('response.function_call_arguments.delta', { output_index: 0, item_id: item.id, delta: item.arguments });
    ev('response.function_call_arguments.done', { output_index: 0, item_id: item.id, arguments: item.arguments });
  }
  ev('response.output_item.done', { output_index: 0, item });
  ev('response.completed', { response: { ...base, status: 'completed', output: [item], usage: usage() } });
  res.end();
}

createStandIn({
  name: 'responses',
  handle({ req, res, url, body, raw, entry, state, plan, writeLog, json, reply }) {
    const p = url.pathname.replace(/^\/v1/, '');
    if (req.method === 'POST' && p === '/responses') {
      const input = Array.isArray(body.input) ? body.input : [];
      const last = input[input.length - 1] || {};
      const afterToolResult = /_output$/.test(last.type || '');
      const typed = typedText(input);
      // Side requests (titles, summaries, memory) come without the shell tool.
      const toolNames = (body.tools || []).map((t) => t.name || t.type);
      const main = toolNames.some((n) => /^(exec_command|shell_command|shell|local_shell)$/.test(n));
      state.counts[main ? 'main' : 'side']++;
      const pl = main ? plan({ typed, afterToolResult }) : { kind: 'text', text: 'Test session', delayMs: 0 };
      Object.assign(entry, {
        model: body.model,
        stream: !!body.stream,
        main,
        tools: toolNames,
        ninput: input.length,
        typed: typed.slice(0, 300),
        afterToolResult,
        lastOutput: afterToolResult ? String(last.output ?? '').slice(0, 300) : undefined,
        reply: pl.kind === 'error' ? `error ${pl.code}${pl.variant ? '-' + pl.variant : ''}` : pl.kind === 'tool_call' ? `tool_call: ${pl.command ?? 'write ' + pl.write}` : `text: ${pl.text}`,
        auth: req.headers.authorization ? 'bearer' : 'none',
        ua: req.headers['user-agent'],
      });
      writeLog(entry);
      if (pl.kind === 'error') return sendError(res, json, pl, state.retryAfter);
      return reply(pl, () => sendResponse(res, body, outputItem(pl, body.tools)));
    }
    if (req.method === 'GET' && p.startsWith('/models')) {
      writeLog(entry);
      return json(res, 200, {
        object: 'list',
        data: [{ id: MODEL, object: 'model', created: 1735689600, owned_by: 'stand-in' }],
        models: [],
      });
    }
    entry.unknown = true;
    entry.bodyHead = raw.slice(0, 300);
    writeLog(entry);
    return json(res, 404, { error: { type: 'invalid_request_error', message: 'stand-in: no such endpoint', code: 'not_found' } });
  },
});
