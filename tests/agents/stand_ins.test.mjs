// The stand-ins of the OpenAI Responses API and of the Gemini API that the Codex and Gemini CLI
// tests talk to. First their script, request by request, as the CLIs shape their requests; then
// each pinned CLI itself, run non-interactively against its stand-in on 127.0.0.1: the prompt
// reaches the stand-in, the scripted reply comes back, and a 429 the CLI retries gets through.
// (Their interactive screens are recorded under tests/fixtures/ by record/record_fixtures.sh.)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const cliBin = process.env.AGENT_CLI_BIN_DIR || path.join(here, "node_modules", ".bin");

async function startStandIn(file) {
  const child = spawn(process.execPath, [path.join(here, file)], {
    stdio: ["ignore", "pipe", "ignore"],
    env: { ...process.env, MOCK_TTL: "300" },
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", () => reject(new Error(`${file} ended before listening`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    child,
    base,
    port,
    async control(body) {
      const res = await fetch(`${base}/control`, { method: "POST", body: JSON.stringify(body) });
      assert.equal(res.status, 200);
      return res.json();
    },
    async log() {
      return (await fetch(`${base}/log`)).json();
    },
    stop() {
      child.kill("SIGTERM");
    },
  };
}

async function post(base, url, body) {
  const res = await fetch(base + url, { method: "POST", body: JSON.stringify(body) });
  return { status: res.status, text: await res.text() };
}

// The events of a server-sent-events body, as [name, data] pairs.
function sse(text) {
  return text
    .split(/\r?\n\r?\n/)
    .filter((block) => block.includes("data:"))
    .map((block) => {
      const name = /^event: (.*)$/m.exec(block);
      return [name ? name[1] : "", JSON.parse(/^data: (.*)$/m.exec(block)[1])];
    });
}

// Requests shaped as the CLIs send them (the parts the stand-ins read).
const codexTools = [{ type: "function", name: "exec_command" }, { type: "function", name: "apply_patch" }];
const responses = {
  url: "/v1/responses",
  request: (typed, { afterTool = false } = {}) => ({
    model: "gpt-5.5",
    stream: true,
    tools: codexTools,
    input: [
      { type: "message", role: "user", content: [{ type: "input_text", text: "<environment_context>cwd</environment_context>" }] },
      { type: "message", role: "user", content: [{ type: "input_text", text: typed }] },
      ...(afterTool
        ? [
            { type: "function_call", name: "exec_command", call_id: "call_1", arguments: "{}" },
            { type: "function_call_output", call_id: "call_1", output: "Process exited with code 0" },
          ]
        : []),
    ],
  }),
  // What the stream says: the text of its message, or the tool call and its arguments.
  reply(text) {
    const done = sse(text).filter(([name]) => name === "response.output_item.done").map(([, d]) => d.item);
    assert.equal(done.length, 1, text);
    const item = done[0];
    if (item.type === "function_call") return { tool: item.name, args: JSON.parse(item.arguments) };
    if (item.type === "custom_tool_call") return { tool: item.name, input: item.input };
    return { text: item.content[0].text };
  },
};
const gemini = {
  url: "/v1beta/models/gemini-3.1-pro-preview:streamGenerateContent?alt=sse",
  request: (typed, { afterTool = false } = {}) => ({
    contents: [
      { role: "user", parts: [{ text: "<session_context>\nThis is the Gemini CLI.</session_context>" }] },
      { role: "user", parts: [{ text: typed }] },
      ...(afterTool
        ? [
            { role: "model", parts: [{ functionCall: { name: "run_shell_command", args: {} } }] },
            { role: "user", parts: [{ functionResponse: { name: "run_shell_command", response: { output: "" } } }] },
          ]
        : []),
    ],
    tools: [{ functionDeclarations: [{ name: "run_shell_command" }, { name: "read_file" }] }],
  }),
  reply(text) {
    const chunks = sse(text).map(([, d]) => d);
    assert.equal(chunks.length, 1, text);
    const part = chunks[0].candidates[0].content.parts[0];
    if (part.functionCall) return { tool: part.functionCall.name, args: part.functionCall.args };
    return { text: part.text };
  },
};

describe("the stand-ins' script", () => {
  const apis = [
    {
      file: "responses_api.mjs",
      api: responses,
      shell: { tool: "exec_command", arg: "cmd" },
      write: { tool: "apply_patch", input: "*** Begin Patch\n*** Add File: /tmp/w.txt\n+hello\n*** End Patch\n" },
    },
    {
      file: "gemini_api.mjs",
      api: gemini,
      shell: { tool: "run_shell_command", arg: "command" },
      write: { tool: "write_file", args: { file_path: "/tmp/w.txt", content: "hello\n" } },
    },
  ];
  for (const { file, api, shell, write } of apis) {
    test(file, async () => {
      const s = await startStandIn(file);
      try {
        const ask = (typed, opts) => post(s.base, api.url, api.request(typed, opts));
        const replyTo = async (typed, opts) => {
          const r = await ask(typed, opts);
          assert.equal(r.status, 200, r.text);
          return api.reply(r.text);
        };
        assert.deepEqual(await replyTo("hello there"), { text: "ok: hello there" });
        // The last "run:" wins; markers are no part of the command.
        const call = await replyTo("run: ls\nrun: echo hi > /tmp/x [[delay:1]]");
        assert.equal(call.tool, shell.tool);
        assert.equal(call.args[shell.arg], "echo hi > /tmp/x");
        assert.deepEqual(await replyTo("write: /tmp/w.txt"), write);
        assert.deepEqual(await replyTo("run: echo hi", { afterTool: true }), { text: "done" });

        // failCount: that many 429s, then answers again by itself.
        await s.control({ mode: "429", failCount: 2, retryAfter: 1 });
        const statuses = [];
        for (let i = 0; i < 3; i++) statuses.push((await ask("again")).status);
        assert.deepEqual(statuses, [429, 429, 200]);
        // Without failCount the mode holds until changed; a marker fails one request.
        await s.control({ mode: "429" });
        assert.equal((await ask("again")).status, 429);
        assert.equal((await ask("again")).status, 429);
        await s.control({ mode: "normal" });
        const marked = await ask("hello [[429]]");
        assert.equal(marked.status, 429);
        assert.equal((await ask("hello")).status, 200);
        const state = await (await fetch(`${s.base}/control`)).json();
        assert.equal(state.counts.errors, 5);
      } finally {
        s.stop();
      }
    });
  }

  test("the 429s a CLI does not retry", async () => {
    const cases = [
      { file: "responses_api.mjs", api: responses, mode: "429-quota", says: /"code":"insufficient_quota"/ },
      { file: "gemini_api.mjs", api: gemini, mode: "429-daily", says: /"quotaId":"[A-Za-z]*PerDay[A-Za-z]*"/ },
      { file: "responses_api.mjs", api: responses, mode: "429", says: /"code":"rate_limit_exceeded"/ },
      { file: "gemini_api.mjs", api: gemini, mode: "429", says: /"retryDelay":"1s"/ },
    ];
    for (const c of cases) {
      const s = await startStandIn(c.file);
      try {
        await s.control({ mode: c.mode, retryAfter: 1 });
        const r = await post(s.base, c.api.url, c.api.request("hello"));
        assert.equal(r.status, 429, c.mode);
        assert.match(r.text, c.says, `${c.file} ${c.mode}`);
      } finally {
        s.stop();
      }
    }
  });
});

// Runs a program to its end, with nothing on its standard input (Codex's exec reads a prompt
// from a pipe until it closes), bounded in time.
function run(cmd, args, { env, cwd, timeoutMs = 90_000 }) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (c) => (stdout += c));
    child.stderr.on("data", (c) => (stderr += c));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.once("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, stdout, stderr });
    });
  });
}

// Each CLI against its stand-in with a throwaway HOME made by the recorder's setup scripts,
// and only the environment it needs (no real key of the machine's can leak in).
const CLIS = [
  {
    name: "codex",
    file: "responses_api.mjs",
    setup: (home, wd, port) => [path.join(here, "record", "setup_codex_home.sh"), [path.join(home, ".codex"), wd, String(port)]],
    env: (home) => ({ CODEX_HOME: path.join(home, ".codex"), OPENAI_API_KEY: "sk-stand-in-0123456789abcdef" }),
    args: (prompt) => ["exec", "--skip-git-repo-check", prompt],
  },
  {
    name: "gemini",
    file: "gemini_api.mjs",
    setup: (home, wd) => [path.join(here, "record", "setup_gemini_home.sh"), [home, wd]],
    env: (home, port) => ({ GEMINI_API_KEY: "AIzaSy-stand-in-0123456789abcdef", GOOGLE_GEMINI_BASE_URL: `http://127.0.0.1:${port}` }),
    args: (prompt) => ["-p", prompt],
  },
];

for (const cli of CLIS) {
  describe(`the pinned ${cli.name} CLI against its stand-in`, () => {
    let s;
    let scratch;
    let home;
    let wd;
    let env;
    before(async () => {
      assert.ok(existsSync(path.join(cliBin, cli.name)), "run `make test` to install the pinned CLIs");
      s = await startStandIn(cli.file);
      scratch = await mkdtemp(path.join(os.tmpdir(), `tl-${cli.name}-`));
      home = path.join(scratch, "home");
      wd = path.join(scratch, "work");
      await mkdir(home, { recursive: true });
      await mkdir(wd, { recursive: true });
      const [script, args] = cli.setup(home, wd, s.port);
      const made = await run(script, args, { env: process.env, cwd: scratch });
      assert.equal(made.code, 0, made.stderr);
      env = { PATH: process.env.PATH, HOME: home, LANG: "C.UTF-8", TERM: "dumb", ...cli.env(home, s.port) };
    });
    after(async () => {
      s?.stop();
      if (scratch) await rm(scratch, { recursive: true, force: true });
    });

    test("the prompt reaches the stand-in and its reply comes back", async () => {
      const r = await run(path.join(cliBin, cli.name), cli.args("hello there"), { env, cwd: wd });
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /ok: hello there/);
      const main = (await s.log()).filter((e) => e.main);
      assert.ok(main.some((e) => e.typed === "hello there"), JSON.stringify(main));
    });

    test("a 429 is retried until the stand-in answers", async () => {
      await s.control({ mode: "429", failCount: 1, retryAfter: 1 });
      const r = await run(path.join(cliBin, cli.name), cli.args("after a 429"), { env, cwd: wd });
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /ok: after a 429/);
      const tries = (await s.log()).filter((e) => e.main && e.typed === "after a 429").map((e) => e.reply);
      assert.deepEqual(tries, ["error 429", "text: ok: after a 429"]);
    });
  });
}
