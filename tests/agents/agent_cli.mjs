// What the tests of the real agent CLIs share: a vendor API stand-in of this folder, started on
// 127.0.0.1, its log and control routes, and the daemon's answers about a session.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { api, sleep, waitFor } from "../e2e/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// AGENT_CLI_BIN_DIR points at other builds of the CLIs (`make test-agents-latest`).
export const cliBin = process.env.AGENT_CLI_BIN_DIR || path.join(here, "node_modules", ".bin");

// Starts `script` (a stand-in beside this file); resolves with its address once it listens.
export async function startStandIn(script) {
  const child = spawn(process.execPath, [path.join(here, script)], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr.resume();
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", () => reject(new Error(`${script} ended before listening`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    child,
    base,
    async control(body) {
      const res = await fetch(`${base}/control`, { method: "POST", body: JSON.stringify(body) });
      assert.equal(res.status, 200);
    },
    async log() {
      return (await fetch(`${base}/log`)).json();
    },
  };
}

// A HOME for the daemon outside the system's temporary folder (Codex CLI warns about a config
// folder below /tmp): in the build folder, or, for a user who may not write there (the suite
// run as another user), in that user's own cache folder.
export async function privateHome() {
  const candidates = [
    path.join(here, "..", "..", "build", "agent-homes"),
    path.join(os.homedir(), ".cache", "tide-loom-agent-homes"),
  ];
  for (const root of candidates) {
    try {
      await mkdir(root, { recursive: true, mode: 0o700 });
      return await mkdtemp(path.join(root, "home-"));
    } catch (err) {
      if (root === candidates.at(-1)) throw err;
    }
  }
}

export function sessionTools(daemon) {
  const info = async (id) => (await api(daemon, "GET", `/api/sessions/${id}`)).body;
  // waitFor, whose failure tells the session's state and what the CLI shows.
  const waitOn = async (id, check, what, timeoutMs) => {
    try {
      return await waitFor(check, what, timeoutMs);
    } catch (err) {
      const s = await info(id);
      err.message += ` (state ${s?.state}; its screen:\n${await screenOf(daemon, id)})`;
      throw err;
    }
  };
  return {
    info,
    waitOn,
    async waitState(id, state, timeoutMs = 60_000) {
      return waitOn(
        id,
        async () => {
          const s = await info(id);
          return s?.state === state ? s : null;
        },
        `state ${state}`,
        timeoutMs,
      );
    },
    // The pending approval once it names `command`.
    async waitApproval(id, command, timeoutMs = 60_000) {
      return waitOn(
        id,
        async () => {
          const r = await api(daemon, "GET", `/api/sessions/${id}/approval`);
          return r.status === 200 && r.body.detail.includes(command) ? r.body : null;
        },
        `an approval of ${command}`,
        timeoutMs,
      );
    },
    // A prompt typed as a person types it, through the terminal socket: the text, then, once
    // the CLI has drawn it, Enter on its own. Text and Enter that reach the CLI close together
    // are a paste to it, where Enter is a new line (Gemini CLI: an Enter read within 30 ms of
    // a key; Codex CLI: keys faster than typing), and on a loaded machine no fixed pause keeps
    // them apart.
    async submit(id, text) {
      const squeezed = (t) => t.replace(/\s+/g, "");
      const tail = squeezed(text).slice(-24);
      const terminal = await openTerminal(daemon, id);
      try {
        terminal.type(text);
        await waitOn(
          id,
          () => squeezed(terminal.shown()).includes(tail),
          `the typed text drawn: ${text}`,
          60_000,
        );
        await sleep(300);
        terminal.type("\r");
      } finally {
        terminal.close();
      }
    },
  };
}

// One of the daemon's WebSockets at `socketPath`, signed in with the daemon's token: `onText`
// gets each message's text from the daemon's "auth_ok" on; `send` sends a text. Node 22 has a
// WebSocket of its own; Node 20 gets one behind a flag, in a child process.
async function openSocket(daemon, socketPath, onText) {
  const url = `${daemon.base.replace(/^http/, "ws")}${socketPath}`;
  let subscribed = false;
  const take = (text) => {
    if (subscribed) return onText(text);
    if (/^\{"type":"auth_ok"\}/.test(text)) subscribed = true;
  };
  let send;
  let close;
  if (globalThis.WebSocket) {
    const ws = new WebSocket(url, ["tide-loom-v1"]);
    ws.addEventListener("open", () => ws.send(JSON.stringify({ type: "auth", token: daemon.token })));
    ws.addEventListener("message", (e) => take(String(e.data)));
    send = (text) => ws.send(text);
    close = () => ws.close();
  } else {
    const child = spawn(process.execPath, ["--experimental-websocket", path.join(here, "ws_relay.mjs")], {
      stdio: ["pipe", "pipe", "ignore"],
    });
    let pending = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop();
      for (const line of lines) if (line) take(JSON.parse(line));
    });
    child.stdin.write(`${JSON.stringify({ url, token: daemon.token })}\n`);
    send = (text) => child.stdin.write(`${JSON.stringify(text)}\n`);
    // What was sent goes out first: the relay closes the socket at the end of its input.
    close = () => child.stdin.end();
  }
  await waitFor(() => subscribed, `${socketPath} signed in`, 30_000);
  return { send, close };
}

// The session waits on an approval that runs `echo … > file`: approve runs it (the file appears)
// and the session runs on; a second answer, with nothing asked, is refused (409, nothing typed);
// and the CLI's own `hook` tells the daemon the turn is over ("turn_finished" on `stream`).
export async function approvalRunsOnceThenTheTurnEnds(daemon, stream, id, file, hook) {
  const { info, waitOn, waitState } = sessionTools(daemon);
  const approve = async () =>
    (await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status;
  assert.equal((await info(id)).state, "waiting_approval");
  assert.equal(await approve(), 200);
  await waitFor(() => existsSync(file), "the approved command's file", 60_000);
  await waitState(id, "running");
  assert.equal(await approve(), 409);
  const finished = await waitOn(
    id,
    () => stream.events.find((e) => e.type === "turn_finished" && e.data?.source === "hook"),
    `turn_finished from the ${hook} hook`,
    60_000,
  );
  assert.deepEqual(finished.data, { session_id: id, source: "hook" });
}

// One 429, which the CLI retries after the delay it names and then gets an answer: the command it
// answers with (`echo retried > file`) is asked for, approved and run, the model was asked once
// more after the refusal and no more, and the session is not left in "error".
export async function retriedRateLimitRuns(daemon, standIn, id, file) {
  const { waitApproval, waitState, submit } = sessionTools(daemon);
  const command = `echo retried > ${file}`;
  await standIn.control({ mode: "429", failCount: 1, retryAfter: 1 });
  await submit(id, `run: ${command}`);
  await waitApproval(id, command, 90_000);
  assert.equal((await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status, 200);
  await waitFor(() => existsSync(file), "the command answered after the retry", 60_000);
  await waitState(id, "running");
  const replies = (await standIn.log())
    .filter((e) => e.main && e.typed.includes(command) && !e.afterToolResult)
    .map((e) => e.reply);
  assert.deepEqual(replies, ["error 429", `tool_call: ${command}`]);
}

// The daemon's event stream from now on: `events` fills with each {"type", "data"} as it comes.
export async function openEvents(daemon) {
  const events = [];
  const { close } = await openSocket(daemon, "/ws/events", (text) => {
    for (const line of text.split("\n")) {
      if (!line.trim()) continue;
      try {
        events.push(JSON.parse(line));
      } catch {
        // not one of the daemon's messages
      }
    }
  });
  return { events, close };
}

// A viewer of a session's terminal, as the Cockpit's is: `type` sends keys through the terminal
// socket, `shown()` is the output it has received since it opened, without the terminal's
// control sequences.
export async function openTerminal(daemon, id) {
  let received = "";
  const socket = await openSocket(daemon, `/ws/terminal/${id}`, (text) => {
    received += text;
  });
  return { type: socket.send, shown: () => plainText(received), close: socket.close };
}

// A session's screen as text, from a viewer's first frames (the screen as it is), one row a
// line, for a failure to tell what the CLI showed.
async function screenOf(daemon, id) {
  let received = "";
  const socket = await openSocket(daemon, `/ws/terminal/${id}?replay=1`, (text) => {
    received += text;
  });
  await sleep(1000);
  socket.close();
  return plainText(received.replace(/\x1b\[\d*(?:;\d*)?H/g, "\n"));
}

// Terminal output without its control sequences (CSI, OSC, other escapes).
function plainText(output) {
  return output
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g, "")
    .replace(/\x1b\[[0-?]*[ -/]*[@-~]/g, "")
    .replace(/\x1b[@-_]/g, "")
    .replace(/[\x00-\x08\x0b-\x1f\x7f]/g, "");
}
