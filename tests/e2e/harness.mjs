// Shared end-to-end fixtures: the real tide-loom daemon with its own HOME and port, and a
// headless Debian Chromium driven by playwright-core from the Cockpit's node_modules.
import { spawn } from "node:child_process";
import { constants as fsConstants } from "node:fs";
import { access, mkdtemp, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import { createServer } from "node:net";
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

// Starts `tide-loom daemon` and resolves once GET /healthz answers 200.
export async function startDaemon({ token }) {
  const bin = path.resolve(repoRoot, process.env.TIDE_LOOM_BIN ?? "build/tide-loom");
  try {
    await access(bin, fsConstants.X_OK);
  } catch {
    throw new Error(
      `daemon binary ${bin} not found; build it first (make build) or set TIDE_LOOM_BIN`,
    );
  }
  const home = await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-home-"));
  const port = await freePort();
  const env = { ...process.env, HOME: home, TIDE_LOOM_BIND: "127.0.0.1" };
  for (const key of DAEMON_ENV_DROPPED) delete env[key];
  env.TIDE_LOOM_PORT = String(port);
  env.TIDE_LOOM_AUTH_TOKEN = token;

  const child = spawn(bin, ["daemon"], { cwd: repoRoot, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
  });

  const daemon = {
    base: `http://127.0.0.1:${port}`,
    token,
    home,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const ended = await Promise.race([exited, sleep(5000, null)]);
        if (!ended) {
          child.kill("SIGKILL");
          await exited;
        }
      }
      await rm(home, { recursive: true, force: true });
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
