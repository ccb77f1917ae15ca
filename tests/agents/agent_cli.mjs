// What the tests of the real agent CLIs share: a vendor API stand-in of this folder, started on
// 127.0.0.1, its log and control routes, and the daemon's answers about a session.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { statSync } from "node:fs";
import { mkdir, mkdtemp } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { api, sleep, typeInto, waitFor } from "../e2e/harness.mjs";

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

// Whether every folder from `dir` up to / is writable by its owner alone.
function ownerOnlyChain(dir) {
  for (let d = path.resolve(dir); ; d = path.dirname(d)) {
    try {
      if (statSync(d).mode & 0o022) return false;
    } catch {
      // A folder not made yet is made 0700 below.
    }
    if (d === path.dirname(d)) return true;
  }
}

// A HOME for the daemon outside the system's temporary folder, in the build folder (Codex CLI
// warns about a config folder below /tmp). With `ownerOnly`, in folders nobody else may write
// to all the way up: Gemini CLI skips a settings file below a folder group or others can write
// to (a checkout cloned below /tmp), so the user's own home serves where the build folder's
// chain is not private.
export async function privateHome({ ownerOnly = false } = {}) {
  const candidates = [
    path.join(here, "..", "..", "build", "agent-homes"),
    path.join(os.homedir(), ".cache", "tide-loom-agent-homes"),
  ];
  const root = (ownerOnly && candidates.find(ownerOnlyChain)) || candidates[0];
  await mkdir(root, { recursive: true, mode: 0o700 });
  return mkdtemp(path.join(root, "home-"));
}

export function sessionTools(daemon) {
  const info = async (id) => (await api(daemon, "GET", `/api/sessions/${id}`)).body;
  return {
    info,
    async waitState(id, state, timeoutMs = 60_000) {
      return waitFor(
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
      return waitFor(
        async () => {
          const r = await api(daemon, "GET", `/api/sessions/${id}/approval`);
          return r.status === 200 && r.body.detail.includes(command) ? r.body : null;
        },
        `an approval of ${command}`,
        timeoutMs,
      );
    },
    // A prompt typed as a person types it: the text, then Enter on its own.
    async submit(id, text) {
      await typeInto(daemon, id, text);
      await sleep(150);
      await typeInto(daemon, id, "\r");
    },
  };
}

// The daemon's event stream from now on: `events` fills with each {"type", "data"} as it comes.
// Node 22 has a WebSocket of its own; Node 20 gets one behind a flag, in a child process.
export async function openEvents(daemon) {
  const url = `${daemon.base.replace(/^http/, "ws")}/ws/events`;
  const events = [];
  let subscribed = false;
  const take = (text) => {
    for (const line of String(text).split("\n")) {
      if (!line.trim()) continue;
      try {
        const m = JSON.parse(line);
        if (m.type === "auth_ok") subscribed = true;
        else events.push(m);
      } catch {
        // not one of the daemon's messages
      }
    }
  };
  let close;
  if (globalThis.WebSocket) {
    const ws = new WebSocket(url, ["tide-loom-v1"]);
    ws.addEventListener("open", () => ws.send(JSON.stringify({ type: "auth", token: daemon.token })));
    ws.addEventListener("message", (e) => take(e.data));
    close = () => ws.close();
  } else {
    const child = spawn(process.execPath, ["--experimental-websocket", path.join(here, "event_relay.mjs")], {
      stdio: ["pipe", "pipe", "ignore"],
    });
    let pending = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      pending += chunk;
      const end = pending.lastIndexOf("\n");
      if (end >= 0) {
        take(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
    });
    child.stdin.end(`${JSON.stringify({ url, token: daemon.token })}\n`);
    close = () => child.kill();
  }
  // Subscribed from the daemon's "auth_ok" on.
  await waitFor(() => subscribed, "the events socket signed in", 30_000);
  return { events, close };
}
