// Approval benchmarks against a local daemon: from a prompt on screen (a line prompt of sh) and
// from an agent's hook firing (a stand-in CLI that runs its --settings hooks as Claude Code does)
// to the "approval_requested" event, and from approve to the tool running, through the hook and
// through the screen; then a keystroke's echo in the same run, for comparison with the terminal
// benchmark's figure. Prints p50 and p90 of each. Knobs: TL_BINARY (daemon),
// TL_BENCH_APPROVAL_ROUNDS (default 20).
import { spawnSync } from "node:child_process";
import { appendFileSync } from "node:fs";
import { chmod, mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

// Node 20 has the WebSocket client behind a flag; run again with it when needed.
if (typeof WebSocket === "undefined") {
  const again = spawnSync(process.execPath, ["--experimental-websocket", ...process.argv.slice(1)], {
    stdio: "inherit",
  });
  process.exit(again.status ?? 1);
}

if (process.env.TL_BINARY) process.env.TIDE_LOOM_BIN = process.env.TL_BINARY;
const { api, createSession, sleep, startDaemon, typeInto } = await import("../tests/e2e/harness.mjs");

const TOKEN = "bench-approval-0123456789abcdef";
const ROUNDS = Number(process.env.TL_BENCH_APPROVAL_ROUNDS ?? 20);

// Runs its hooks from the --settings file: "ask CMD" prints ASKING, runs PermissionRequest and
// prints RAN once allowed.
const FAKE_CLI = `#!/usr/bin/env python3
import json, subprocess, sys
args = sys.argv[1:]
settings = json.load(open(args[args.index("--settings") + 1]))
def hook(event, payload):
    command = settings["hooks"][event][0]["hooks"][0]["command"]
    done = subprocess.run(command, shell=True, input=json.dumps(payload), text=True, capture_output=True)
    return done.stdout
print("fake cli ready", flush=True)
for line in sys.stdin:
    command = line.strip().split(" ", 1)[-1]
    print("ASKING", flush=True)
    out = hook("PermissionRequest", {"tool_name": "Bash", "tool_input": {"command": command}})
    print("RAN" if '"allow"' in out else "DENIED", flush=True)
`;

const now = () => Number(process.hrtime.bigint()) / 1e6;
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

function socket(daemon, target) {
  const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}${target}`, [
    "tide-loom-v1",
    `auth-${TOKEN}`,
  ]);
  ws.binaryType = "arraybuffer";
  const waiters = [];
  let text = "";
  ws.onmessage = (m) => {
    const chunk = typeof m.data === "string" ? m.data : new TextDecoder().decode(m.data);
    const at = now();
    text += chunk;
    for (const w of [...waiters]) {
      if (w.test(text, chunk)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(at);
      }
    }
  };
  const opened = new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  return {
    opened,
    close: () => ws.close(),
    // The time the next message for which `test(all, chunk)` holds arrived.
    next(test, timeoutMs = 20_000) {
      return new Promise((resolve, reject) => {
        const w = { test, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error("timed out")), timeoutMs).unref();
      });
    },
    mark() {
      const from = text.length;
      return (pattern) => pattern.test(text.slice(from));
    },
  };
}

const home = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "build", "agent-homes");
await mkdir(home, { recursive: true, mode: 0o700 });
const bin = path.join(home, `bench-bin-${process.pid}`);
await mkdir(bin, { recursive: true });
await writeFile(path.join(bin, "claude"), FAKE_CLI);
await chmod(path.join(bin, "claude"), 0o755);
const daemon = await startDaemon({ token: TOKEN, env: { PATH: `${bin}:${process.env.PATH}` } });
const events = socket(daemon, "/ws/events");
await events.opened;
const results = [];
const report = (name, xs) => {
  const line = `${name}: p50 ${pct(xs, 50).toFixed(1)} ms, p90 ${pct(xs, 90).toFixed(1)} ms (${xs.length} rounds)`;
  console.log(line);
  results.push(line);
  if (process.env.TL_BENCH_SUMMARY) {
    appendFileSync(process.env.TL_BENCH_SUMMARY, `approvals\t${name}\t${pct(xs, 50).toFixed(1)} ms p50\n`);
  }
};

try {
  // Through the screen: a line prompt of sh, answered "y" and Enter.
  const shell = await createSession(daemon, {
    command: "sh",
    args: ["-c", `while read l; do printf 'Proceed %s? [y/N] ' "$l"; read a; echo "ran $a"; done`],
  });
  const shellTerm = socket(daemon, `/ws/terminal/${shell.id}`);
  await shellTerm.opened;
  const screenEvent = [];
  const screenApprove = [];
  for (let i = 0; i < ROUNDS; i++) {
    const seen = shellTerm.mark();
    const shown = shellTerm.next(() => seen(new RegExp(`Proceed r${i}\\? \\[y/N\\] $`)));
    const asked = events.next((_, m) => m.includes('"approval_requested"') && m.includes(`Proceed r${i}?`));
    await typeInto(daemon, shell.id, `r${i}\r`);
    const [t1, t2] = await Promise.all([shown, asked]);
    screenEvent.push(t2 - t1);
    const seen2 = shellTerm.mark();
    const ran = shellTerm.next(() => seen2(/ran y/));
    const t3 = now();
    await api(daemon, "POST", `/api/sessions/${shell.id}/approve`, { approve: true });
    screenApprove.push((await ran) - t3);
  }
  report("screen prompt on screen -> approval_requested", screenEvent);
  report("approve -> tool running (screen)", screenApprove);

  // Through the hook.
  const agent = await createSession(daemon, { command: "claude", args: [] });
  const agentTerm = socket(daemon, `/ws/terminal/${agent.id}`);
  await agentTerm.opened;
  await agentTerm.next((all) => all.includes("fake cli ready"));
  const hookEvent = [];
  const hookApprove = [];
  for (let i = 0; i < ROUNDS; i++) {
    const seen = agentTerm.mark();
    const firing = agentTerm.next(() => seen(/ASKING/));
    const asked = events.next((_, m) => m.includes('"approval_requested"') && m.includes(`echo h${i}`));
    await typeInto(daemon, agent.id, `ask echo h${i}\r`);
    const [t1, t2] = await Promise.all([firing, asked]);
    hookEvent.push(t2 - t1);
    const seen2 = agentTerm.mark();
    const ran = agentTerm.next(() => seen2(/RAN/));
    const t3 = now();
    await api(daemon, "POST", `/api/sessions/${agent.id}/approve`, { approve: true });
    hookApprove.push((await ran) - t3);
  }
  report("hook firing -> approval_requested", hookEvent);
  report("approve -> tool running (hook)", hookApprove);

  // A keystroke's echo through the terminal socket, in the same run.
  const cat = await createSession(daemon, { command: "sh", args: ["-c", "exec cat"] });
  const catTerm = socket(daemon, `/ws/terminal/${cat.id}`);
  await catTerm.opened;
  await sleep(300);
  const echo = [];
  for (let i = 0; i < ROUNDS * 3; i++) {
    const seen = catTerm.mark();
    const back = catTerm.next(() => seen(/k/));
    const t0 = now();
    await typeInto(daemon, cat.id, "k");
    echo.push((await back) - t0);
  }
  report("keystroke echo (input route -> terminal socket)", echo);
} finally {
  events.close();
  await daemon.stop();
}
