// Shared end-to-end fixtures: the real tide-loom daemon with its own HOME and port, and a
// headless Debian Chromium driven by playwright-core from the Cockpit's node_modules.
import { spawn } from "node:child_process";
import { constants as fsConstants } from "node:fs";
import { access, mkdir, mkdtemp, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

export const repoRoot = fileURLToPath(new URL("../..", import.meta.url));

const requireFromFrontend = createRequire(path.join(repoRoot, "frontend", "package.json"));
const { chromium } = requireFromFrontend("playwright-core");

const CHROMIUM = process.env.TIDE_LOOM_CHROMIUM ?? "/usr/bin/chromium";

// Variables of the developer's shell that would change what the daemon does.
const DAEMON_ENV_DROPPED = [
  "ALLOW_INSECURE_DEV",
  "RELAY_BROKER_URL",
  "RELAY_DEVICE_ID",
  "RELAY_ENABLED",
  "RELAY_TOKEN",
  "TIDE_LOOM_PROJECTS_DIR",
  "TRUSTED_PROXIES",
];

export async function freePort() {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Starts `tide-loom daemon` and resolves once GET /healthz answers 200. `port` and `home` let a
// test start the daemon again where it was (a restart); stop({ keepHome: true }) keeps the HOME.
export async function startDaemon({ token, port: wantedPort, home: wantedHome }) {
  const bin = path.resolve(repoRoot, process.env.TIDE_LOOM_BIN ?? "build/tide-loom");
  try {
    await access(bin, fsConstants.X_OK);
  } catch {
    throw new Error(
      `daemon binary ${bin} not found; build it first (make build) or set TIDE_LOOM_BIN`,
    );
  }
  const home = wantedHome ?? (await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-home-")));
  const projects = path.join(home, "projects");
  await mkdir(projects, { recursive: true });
  const port = wantedPort ?? (await freePort());
  const env = { ...process.env, HOME: home, TIDE_LOOM_BIND: "127.0.0.1" };
  for (const key of DAEMON_ENV_DROPPED) delete env[key];
  env.TIDE_LOOM_PORT = String(port);
  env.TIDE_LOOM_AUTH_TOKEN = token;
  env.TIDE_LOOM_PROJECTS_DIR = projects;

  const child = spawn(bin, ["daemon"], { cwd: repoRoot, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
  });

  const daemon = {
    base: `http://127.0.0.1:${port}`,
    port,
    token,
    home,
    output: () => output,
    async stop({ keepHome = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const ended = await Promise.race([exited, sleep(5000, null)]);
        if (!ended) {
          child.kill("SIGKILL");
          await exited;
        }
      }
      if (!keepHome) await rm(home, { recursive: true, force: true });
    },
  };

  // Up to 10 s for the listener to come up.
  for (let attempt = 0; attempt < 100; attempt++) {
    if (child.exitCode !== null || child.signalCode !== null) break;
    try {
      const res = await fetch(`${daemon.base}/healthz`, { signal: AbortSignal.timeout(1000) });
      if (res.status === 200) return daemon;
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  await daemon.stop();
  throw new Error(`daemon did not become healthy on ${daemon.base}; its output:\n${output}`);
}

// A headless browser with a fresh profile; close() also removes the profile.
export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--lang=ko-KR",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Calls the daemon's API with the Bearer token; resolves to { status, body } (body parsed when JSON).
export async function api(daemon, method, apiPath, body) {
  const res = await fetch(`${daemon.base}${apiPath}`, {
    method,
    headers: { Authorization: `Bearer ${daemon.token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let parsed = text;
  try {
    parsed = JSON.parse(text);
  } catch {
    // Plain-text reply.
  }
  return { status: res.status, body: parsed };
}

export async function createSession(daemon, fields) {
  const { status, body } = await api(daemon, "POST", "/api/sessions", fields);
  if (status !== 200)
    throw new Error(`session creation answered ${status}: ${JSON.stringify(body)}`);
  return body;
}

// Types into a session's terminal through the API, as another client would.
export async function typeInto(daemon, id, data) {
  const { status } = await api(daemon, "POST", `/api/sessions/${id}/input`, { data });
  if (status !== 200) throw new Error(`input answered ${status}`);
}

export async function deleteAllSessions(daemon) {
  const { body } = await api(daemon, "GET", "/api/sessions");
  for (const s of Array.isArray(body) ? body : []) {
    await api(daemon, "DELETE", `/api/sessions/${s.id}`);
  }
}

// A TCP relay in front of the daemon: pages loaded through it lose every connection at once on
// dropAll(), as after a network drop or a laptop's sleep, while new connections still pass.
export async function startProxy(targetPort) {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(targetPort, "127.0.0.1");
    for (const [a, b] of [
      [client, upstream],
      [upstream, client],
    ]) {
      sockets.add(a);
      a.on("error", () => b.destroy());
      a.on("close", () => {
        sockets.delete(a);
        b.destroy();
      });
      a.pipe(b);
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    dropAll() {
      for (const s of sockets) s.destroy();
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// The text a terminal shows on screen, one line per row, trailing blanks removed.
export async function terminalText(locator) {
  return locator.evaluate((host) =>
    Array.from(host.querySelectorAll(".xterm-rows > div"))
      .map((row) => (row.textContent ?? "").replace(/\u00a0/g, " ").trimEnd())
      .join("\n"),
  );
}

// Waits until the terminal shows text matching `pattern` (also across wrapped rows, as on a
// narrow phone); returns that text.
export async function waitForTerminal(locator, pattern, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let text = "";
  while (Date.now() < deadline) {
    text = await terminalText(locator);
    if (pattern.test(text) || pattern.test(text.replace(/\n/g, ""))) return text;
    await sleep(50);
  }
  throw new Error(`terminal never showed ${pattern}; it shows:\n${text}`);
}

// Screenshots go to tests/e2e/screenshots/ (not committed) for a person to look at.
export const screenshotDir = path.join(repoRoot, "tests", "e2e", "screenshots");

export async function screenshot(page, name) {
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

export const DESKTOP = { width: 1440, height: 900 };
export const PHONE = { width: 390, height: 844 };

export { sleep };
