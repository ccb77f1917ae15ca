// End-to-end fixtures of the relay broker: a throwaway certificate authority made with the
// openssl command, the real tide-loom-broker serving HTTPS from its certificate, and the
// tide-loom command line run against a daemon's HOME.
import { execFile, spawn } from "node:child_process";
import { constants as fsConstants } from "node:fs";
import { access, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { repoRoot } from "./harness.mjs";

const run = promisify(execFile);

// Races `promise` against a time limit: its value, or `fallback` once `ms` have passed.
async function within(promise, ms, fallback) {
  let timer;
  const limit = new Promise((resolve) => (timer = setTimeout(resolve, ms, fallback)));
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// A certificate authority and a server certificate it signed, for IP:127.0.0.1 and
// DNS:localhost, as PEM files in `dir`.
export async function makeTestPki(dir) {
  // Each command as one line of words; the files are named relative to `dir`.
  const openssl = (line) => run("openssl", line.trim().split(/\s+/), { cwd: dir });
  await openssl(`
    req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tide-loom-e2e-authority
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    -keyout ca-key.pem -out ca.pem`);
  await openssl(`
    req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server-key.pem -out server.csr`);
  await writeFile(
    path.join(dir, "server.ext"),
    [
      "basicConstraints=CA:FALSE",
      "keyUsage=critical,digitalSignature,keyEncipherment",
      "extendedKeyUsage=serverAuth",
      "subjectAltName=IP:127.0.0.1,DNS:localhost",
      "",
    ].join("\n"),
  );
  await openssl(`
    x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2
    -extfile server.ext -out server.pem`);
  return {
    caFile: path.join(dir, "ca.pem"),
    certFile: path.join(dir, "server.pem"),
    keyFile: path.join(dir, "server-key.pem"),
  };
}

export function brokerBinary() {
  return path.resolve(repoRoot, process.env.TIDE_LOOM_BROKER_BIN ?? "build/tide-loom-broker");
}

function daemonBinary() {
  return path.resolve(repoRoot, process.env.TIDE_LOOM_BIN ?? "build/tide-loom");
}

const OWNER_TOKEN_LINE = /Owner token \(shown once, keep it safe\): ([0-9a-f]{64})/;
const LISTENING_LINE = /tide-loom-broker listening on (https:\/\/127\.0\.0\.1:(\d+))/;

// Starts the broker with its own data folder and a free port (or `port`, for a restart where it
// was); resolves once it says where it listens. `ownerToken` is what its first start printed.
export async function startBroker({ pki, dataDir, port = 0 }) {
  const bin = brokerBinary();
  try {
    await access(bin, fsConstants.X_OK);
  } catch {
    throw new Error(
      `broker binary ${bin} not found; build it first (make build) or set TIDE_LOOM_BROKER_BIN`,
    );
  }
  const data = dataDir ?? (await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-broker-")));
  const args = ["--listen", `127.0.0.1:${port}`, "--data", data];
  args.push("--tls-cert", pki.certFile, "--tls-key", pki.keyFile);
  const child = spawn(bin, args, { cwd: repoRoot, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  let announce;
  const listening = new Promise((resolve) => (announce = resolve));
  child.stdout.on("data", (chunk) => (stdout += chunk));
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
    const m = LISTENING_LINE.exec(stderr);
    if (m) announce(m);
  });
  const exited = new Promise((resolve) => child.once("exit", () => resolve(null)));
  const m = await within(Promise.race([listening, exited]), 10_000, null);
  if (!m) {
    child.kill("SIGKILL");
    await rm(data, { recursive: true, force: true });
    throw new Error(`the broker did not start; its output:\n${stdout}${stderr}`);
  }

  return {
    url: m[1],
    port: Number(m[2]),
    dataDir: data,
    ownerToken: OWNER_TOKEN_LINE.exec(stdout)?.[1] ?? "",
    log: () => stderr,
    // Kills it without a chance to clean up, as a crash or a power cut would.
    async kill9() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGKILL");
        await exited;
      }
    },
    async stop({ keepData = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        if (
          !(await within(
            exited.then(() => true),
            5000,
            false,
          ))
        ) {
          child.kill("SIGKILL");
          await exited;
        }
      }
      if (!keepData) await rm(data, { recursive: true, force: true });
    },
  };
}

// Runs `tide-loom <args>` as the user of `daemon` (its HOME, address and token), with `env`
// added; resolves to what it printed.
export async function runCli(daemon, args, env = {}) {
  const { stdout, stderr } = await run(daemonBinary(), args, {
    cwd: repoRoot,
    timeout: 30_000,
    env: {
      ...process.env,
      HOME: daemon.home,
      TIDE_LOOM_BIND: "127.0.0.1",
      TIDE_LOOM_PORT: String(daemon.port),
      TIDE_LOOM_AUTH_TOKEN: daemon.token,
      ...env,
    },
  });
  return stdout + stderr;
}
