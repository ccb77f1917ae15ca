// stand_in.mjs — what the vendor-API stand-ins for Codex and Gemini CLI share (no deps, ESM):
// the command line, the request log, the /control and /log routes and the scripted plan.
//
// Every stand-in listens on 127.0.0.1 (kernel-chosen port), prints "PORT <n>" as its first
// stdout line, logs each request as one JSON line to stderr (and to --log FILE / MOCK_LOG), and
// ends by itself after MOCK_TTL seconds (default 600).
//
// The script, derived from the conversation in each request (stateless, so side requests such
// as titles or routing can never "consume" a scripted tool call):
//   * the last user text has "run: <command>" -> a shell tool call with that command, which
//     the CLI asks about before running it
//   * the last user text has "write: <path>"  -> a tool call creating that file with the line
//     "hello" (Codex asks only for a path outside its work folder, Gemini always)
//     (the last "run:" or "write:" wins; [[markers]] are no part of it)
//   * the last input is the result of a tool call -> text "done"
//   * anything else -> text "ok: <first 40 chars of the prompt>"
//   * errors: control {"mode":"429"} (or "500"), or the marker [[429]] in the last user text.
//     A stand-in may know variants, "429-<kind>" (e.g. a quota the CLI does not retry).
//     {"failCount":N} makes only the next N main-loop requests fail, then the mode goes back to
//     "normal" by itself: a 429 the CLI retries and then gets through. Without failCount every
//     request fails, so the CLI ends up giving up. {"retryAfter":S} sets the advertised delay.
//   * [[delay:MS]] in the prompt, or control {"delayMs":MS}, holds main-loop replies that long.
// GET /control gives the state and counters; GET /log the request log (JSON array).
import fs from 'node:fs';
import http from 'node:http';
import crypto from 'node:crypto';

export function rid(prefix) {
  return prefix + crypto.randomBytes(12).toString('hex');
}

export function createStandIn({ name, handle }) {
  const args = process.argv.slice(2);
  const opt = (flag, dflt) => {
    const i = args.indexOf(flag);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
  };
  const logFile = opt('--log', process.env.MOCK_LOG || '');
  const dump = process.env.MOCK_DUMP || ''; // DIR: every request, headers and body, one file each
  let dumpN = 0;
  if (dump) fs.mkdirSync(dump, { recursive: true });
  const state = {
    mode: opt('--mode', process.env.MOCK_MODE || 'normal'),
    failCount: 0, // >0: that many more failing main-loop requests, then back to normal
    retryAfter: Number(opt('--retry-after', process.env.MOCK_RETRY_AFTER || '1')),
    delayMs: Number(process.env.MOCK_DELAY_MS || '0'),
    counts: { total: 0, main: 0, side: 0, errors: 0, tool_calls: 0 },
  };
  const log = [];

  function writeLog(entry) {
    entry.t = new Date().toISOString();
    log.push(entry);
    if (log.length > 2000) log.shift();
    const line = JSON.stringify(entry);
    process.stderr.write(line + '\n');
    if (logFile) fs.appendFileSync(logFile, line + '\n');
  }

  // The reply for a main-loop request, from the typed text and whether a tool result came back.
  function plan({ typed, afterToolResult }) {
    const marker = /\[\[((?:429|500)(?:-[a-z]+)?)\]\]/.exec(typed);
    const mode = marker ? marker[1] : state.mode;
    if (!marker && mode !== 'normal' && state.failCount > 0 && --state.failCount === 0) state.mode = 'normal';
    const err = /^(429|500)(?:-([a-z]+))?$/.exec(mode);
    if (err) {
      state.counts.errors++;
      return { kind: 'error', code: Number(err[1]), variant: err[2] || '' };
    }
    const clean = typed.replace(/\[\[[^\]]*\]\]/g, '');
    const asks = [...clean.matchAll(/(run|write):[ \t]*(.+)/g)];
    const delay = /\[\[delay:(\d+)\]\]/.exec(typed);
    const delayMs = Math.min(delay ? Number(delay[1]) : state.delayMs, 120000);
    if (asks.length && !afterToolResult) {
      state.counts.tool_calls++;
      const [, verb, what] = asks[asks.length - 1];
      if (verb === 'write') return { kind: 'tool_call', write: what.trim(), delayMs };
      return { kind: 'tool_call', command: what.trim(), delayMs };
    }
    if (afterToolResult) return { kind: 'text', text: 'done', delayMs };
    return { kind: 'text', text: 'ok: ' + clean.replace(/\s+/g, ' ').trim().slice(0, 40), delayMs };
  }

  function json(res, status, obj, headers = {}) {
    res.writeHead(status, { 'content-type': 'application/json', ...headers });
    res.end(JSON.stringify(obj));
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      state.counts.total++;
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = { _unparsed: raw.slice(0, 200) };
      }
      if (dump) {
        const file = String(++dumpN).padStart(3, '0') + '-' + req.url.replace(/[^a-z0-9]+/gi, '_').slice(0, 60) + '.json';
        fs.writeFileSync(`${dump}/${file}`, JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }, null, 1));
      }
      const url = new URL(req.url, 'http://x');
      const entry = { method: req.method, path: req.url };
      if (url.pathname === '/control') {
        if (req.method === 'POST') {
          if (body.mode !== undefined) {
            state.mode = String(body.mode);
            state.failCount = Number(body.failCount || 0);
          }
          if (body.retryAfter !== undefined) state.retryAfter = Number(body.retryAfter);
          if (body.delayMs !== undefined) state.delayMs = Number(body.delayMs);
        }
        entry.control = { mode: state.mode, failCount: state.failCount, retryAfter: state.retryAfter };
        writeLog(entry);
        return json(res, 200, { ...entry.control, delayMs: state.delayMs, counts: state.counts });
      }
      if (url.pathname === '/log') return json(res, 200, log);
      const reply = (p, fn) => (p.delayMs > 0 ? setTimeout(fn, p.delayMs) : fn());
      handle({ req, res, url, body, raw, entry, state, plan, writeLog, json, reply });
    });
  });
  server.listen(0, '127.0.0.1', () => process.stdout.write(`PORT ${server.address().port}\n`));
  const ttl = Number(process.env.MOCK_TTL || '600');
  setTimeout(() => process.exit(0), ttl * 1000).unref();
  process.on('SIGTERM', () => process.exit(0));
  process.on('SIGINT', () => process.exit(0));
  return { name, state, server };
}
