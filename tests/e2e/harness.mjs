// Shared end-to-end fixtures: the real tide-loom daemon with its own HOME and port, and a
// headless Debian Chromium driven by playwright-core from the Cockpit's node_modules.
import { execFileSync, spawn } from "node:child_process";
import { constants as fsConstants } from "node:fs";
import { access, chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before } from "node:test";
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

// Starts `tide-loom daemon` and resolves once it answers its own token. `port` and `home` let a
// test start the daemon again where it was (a restart); stop({ keepHome: true }) keeps the HOME.
// `env` adds to (or, with undefined values, removes from) the daemon's environment.
//
// A port from freePort() is free only when asked: another process may bind it before the daemon
// does. Such a start is tried again on a new port, a few times; a port the test asked for is not.
export async function startDaemon({ token, port: wantedPort, home: wantedHome, env: extraEnv }) {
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
  for (let attempt = 1; ; attempt++) {
    const port = wantedPort ?? (await freePort());
    const started = await launchDaemon({ bin, token, port, home, projects, extraEnv });
    if (started.daemon) return started.daemon;
    const portTaken = /address already in use/.test(started.output);
    if (!portTaken || wantedPort !== undefined || attempt === 3) {
      if (wantedHome === undefined) await rm(home, { recursive: true, force: true });
      throw new Error(`daemon did not become healthy on port ${port}; its output:\n${started.output}`);
    }
  }
}

// One start of the daemon on `port`: { daemon } once it is healthy, or { output } once it has
// ended or given up.
async function launchDaemon({ bin, token, port, home, projects, extraEnv }) {
  const env = { ...process.env, HOME: home, TIDE_LOOM_BIND: "127.0.0.1" };
  for (const key of DAEMON_ENV_DROPPED) delete env[key];
  // The browser's pages stand behind a proxy on this machine: their X-Forwarded-For (a
  // "stranger" page's own address) is believed from loopback only because it is listed here.
  env.TRUSTED_PROXIES = "127.0.0.1";
  env.TIDE_LOOM_PORT = String(port);
  env.TIDE_LOOM_AUTH_TOKEN = token;
  env.TIDE_LOOM_PROJECTS_DIR = projects;
  for (const [key, value] of Object.entries(extraEnv ?? {})) {
    if (value === undefined) delete env[key];
    else env[key] = value;
  }

  const child = spawn(bin, ["daemon"], { cwd: repoRoot, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
  });
  const running = () => child.exitCode === null && child.signalCode === null;

  const daemon = {
    base: `http://127.0.0.1:${port}`,
    port,
    token,
    home,
    projects,
    output: () => output,
    // Ends the daemon at once, as a crash does (SIGKILL): its sessions stay with their holders.
    async kill() {
      if (running()) child.kill("SIGKILL");
      await exited;
    },
    async stop({ keepHome = false } = {}) {
      if (running()) {
        child.kill("SIGTERM");
        const ended = await Promise.race([exited, sleep(5000, null)]);
        if (!ended) {
          child.kill("SIGKILL");
          await exited;
        }
      }
      if (!keepHome) {
        // Sessions outlive the daemon under their holders: the test's end ends them.
        try {
          execFileSync(bin, ["stop", "--all"], { env, stdio: "ignore", timeout: 20000 });
        } catch {
          // nothing was left running
        }
        await rm(home, { recursive: true, force: true });
      }
    },
  };

  // Up to 10 s for the listener to come up. What answers must be this daemon: another one that
  // won the port answers /healthz too, but not to this token.
  for (let attempt = 0; attempt < 100 && running(); attempt++) {
    try {
      const res = await fetch(`${daemon.base}/api/sessions`, {
        headers: { Authorization: `Bearer ${token}` },
        signal: AbortSignal.timeout(1000),
      });
      if (res.status === 200 && running()) return { daemon };
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  await daemon.stop({ keepHome: true });
  return { output };
}

// A headless browser with a fresh profile; close() also removes the profile. (Pages of the
// Cockpit load about a third faster in such a profile than in a new context of a shared browser.)
// `contextOptions` go to Playwright's context (a phone's viewport and touch, say).
export async function launchBrowser(contextOptions = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    ...contextOptions,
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

export const UI_TIMEOUT = 10_000;

// One daemon and one browser for the tests of the describe block it is called in: it registers
// the before and after hooks there (inside a describe, as Node 20 runs a file's top-level before
// hooks all at once, not one after the other). The returned object's `daemon` and `browser` are
// ready inside tests, and openPage() opens a page of the Cockpit in that browser.
//
// `env` is added to the daemon's environment; a function is called (and awaited) when the daemon
// starts, for values that earlier hooks make. `permissions` are granted to every context the
// fixture opens, for the daemon's address. With `browserOnDemand`, the browser starts with the
// first openPage() (or startBrowser()) instead: the real Claude CLI does not take its first prompt
// while it starts beside a running Chromium. With `clockPages`, the browser for pages with
// Playwright's clock (see openPage) starts in the background with the fixture, not with the first
// of those pages.
export function useCockpit({
  token,
  env,
  permissions = [],
  browserOnDemand = false,
  clockPages = false,
}) {
  let daemonEnv;
  let strangers = 0;

  const grant = async (context) => {
    if (permissions.length > 0)
      await context.grantPermissions(permissions, { origin: cockpit.daemon.base });
  };

  // Playwright's clock, once installed, stays with its context for good: pages that want it
  // share a second browser, so that the others keep the real timers.
  let clockBrowser; // a promise of it, once started
  const clockContext = async () => {
    clockBrowser ??= (async () => {
      const browser = await launchBrowser();
      try {
        await grant(browser.context);
        await browser.context.clock.install();
      } catch (err) {
        await browser.close();
        throw err;
      }
      return browser;
    })();
    return (await clockBrowser).context;
  };

  const cockpit = {
    daemon: undefined,
    browser: undefined,

    // Starts the daemon again on its port and HOME, after daemon.stop({ keepHome: true }).
    async restartDaemon() {
      const { port, home } = cockpit.daemon;
      cockpit.daemon = await startDaemon({ token, env: daemonEnv, port, home });
      return cockpit.daemon;
    },

    // A page that records script errors in `problems`. Options:
    //   path       load this address of the daemon (or of `base`) ...
    //   signedIn   ... or the Cockpit with the token, and wait until it is signed in
    //   base       where to load it from instead of the daemon (a proxy in front of it)
    //   viewport   the window's size
    //   stranger   requests come from a client address of their own (X-Forwarded-For, which
    //              the daemon takes from loopback, listed as a proxy for the tests), so that refused sign-ins there do not
    //              lock out the tests after it: the daemon allows five failures a minute each
    //   clock      the page opens in the browser with Playwright's clock, installed before it
    //              loads, so a test can run the page's timers on (page.clock.runFor) instead of
    //              waiting for them; that clock is shared by every such page of the fixture
    //   clearCookies  forget the (first browser's) cookies first
    //   failedRequests  record failed requests in `problems` too
    //   colorScheme  the system's colour preference the page sees ("light" or "dark")
    // The Cockpit opens no native dialog (alert, confirm, prompt) of its own: every one is
    // dismissed and recorded in `problems`. Its own notices and questions are read with
    // notices() and answerConfirm().
    async startBrowser() {
      if (!cockpit.browser) {
        cockpit.browser = await launchBrowser();
        await grant(cockpit.browser.context);
      }
      return cockpit.browser;
    },

    async openPage({
      path: pagePath,
      signedIn = false,
      base = cockpit.daemon.base,
      viewport,
      stranger = false,
      clock = false,
      clearCookies = false,
      failedRequests = false,
      colorScheme,
    } = {}) {
      const browser = await cockpit.startBrowser();
      if (clearCookies) await browser.context.clearCookies();
      const page = await (clock ? await clockContext() : browser.context).newPage();
      if (stranger)
        await page.setExtraHTTPHeaders({ "X-Forwarded-For": `203.0.113.${++strangers}` });
      const problems = [];
      watchPage(page, problems);
      if (failedRequests)
        page.on("requestfailed", (req) =>
          problems.push(`request failed: ${req.url()} (${req.failure()?.errorText ?? "?"})`),
        );
      page.setDefaultTimeout(UI_TIMEOUT);
      if (viewport) await page.setViewportSize(viewport);
      if (colorScheme) await page.emulateMedia({ colorScheme });
      if (signedIn) {
        await page.goto(`${base}/?token=${token}`);
        await page.locator('.app[data-authenticated="true"]').waitFor();
      } else if (pagePath !== undefined) {
        await page.goto(`${base}${pagePath}`);
      }
      return { page, problems };
    },
  };

  before(async () => {
    daemonEnv = typeof env === "function" ? await env() : env;
    cockpit.daemon = await startDaemon({ token, env: daemonEnv });
    // A failure to start shows when a page asks for it.
    if (clockPages) clockContext().catch(() => {});
    if (!browserOnDemand) await cockpit.startBrowser();
  });

  after(async () => {
    await (await clockBrowser?.catch(() => null))?.close();
    await cockpit.browser?.close();
    await cockpit.daemon?.stop();
  });

  return cockpit;
}

// Records in `problems` what must never happen on a page of the Cockpit: a script error, and any
// native dialog (the page's notices and confirmation questions are its own); the dialog is
// dismissed so the page goes on.
export function watchPage(page, problems) {
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("dialog", async (d) => {
    problems.push(`native ${d.type()} dialog: ${d.message()}`);
    await d.dismiss().catch(() => {});
  });
}

// The texts of the notices the page shows now.
export async function notices(page) {
  return page.getByTestId("notice").allTextContents();
}

// Waits for a notice matching `pattern` and returns its text.
export async function nextNotice(page, pattern) {
  const notice = page.getByTestId("notice").filter({ hasText: pattern }).first();
  await notice.waitFor();
  return (await notice.textContent()) ?? "";
}

// Waits for the app's own confirmation question, checks its words and answers it.
export async function answerConfirm(page, pattern, yes = true) {
  const dialog = page.getByTestId("confirm-dialog");
  await dialog.waitFor();
  const question = (await dialog.locator(".confirm-question").textContent()) ?? "";
  if (!pattern.test(question)) throw new Error(`asked "${question}", expected ${pattern}`);
  await dialog.getByRole("button", { name: yes ? /^(?!취소).+/ : "취소" }).last().click();
  await dialog.waitFor({ state: "detached" });
  return question;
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

// Waits until the session's recent output matches `pattern`; returns that output.
export async function waitForOutput(daemon, id, pattern, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let text = "";
  while (Date.now() < deadline) {
    const { body } = await api(daemon, "GET", `/api/sessions/${id}`);
    text = body?.last_output_snippet ?? "";
    if (pattern.test(text)) return text;
    await sleep(100);
  }
  throw new Error(`session ${id} never printed ${pattern}; its output ends:\n${text}`);
}

// Waits until `check` resolves to a truthy value and returns it.
export async function waitFor(check, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// An author for commits made by the daemon and the tests: the temporary HOME has no git config.
export const GIT_ENV = {
  GIT_AUTHOR_NAME: "Tide E2E",
  GIT_AUTHOR_EMAIL: "e2e@example.invalid",
  GIT_COMMITTER_NAME: "Tide E2E",
  GIT_COMMITTER_EMAIL: "e2e@example.invalid",
  GIT_CONFIG_NOSYSTEM: "1",
};

// Runs git in `dir` (test set-up only); returns its standard output.
export function git(dir, ...args) {
  return execFileSync("git", args, {
    cwd: dir,
    env: { ...process.env, ...GIT_ENV, HOME: dir },
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
  });
}

// A repository `name` in the projects folder with one commit of `files` ({path: content}).
export async function makeRepo(daemon, name, files) {
  const dir = path.join(daemon.projects, name);
  await mkdir(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  const entries = Object.entries(files);
  for (const folder of new Set(entries.map(([file]) => path.dirname(path.join(dir, file))))) {
    await mkdir(folder, { recursive: true });
  }
  await Promise.all(entries.map(([file, content]) => writeFile(path.join(dir, file), content)));
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "--allow-empty", "-m", "initial");
  return dir;
}

// A stand-in for the Claude CLI in `binDir`: it lists its "auth login" command as the real one
// does, and its login shows a sign-in address, then waits for the pasted code and prints it back.
export const STAND_IN_SIGN_IN_URL =
  "https://claude.ai/oauth/authorize?code=true&client_id=e2e-stand-in&state=s1";

export async function writeClaudeStandIn(binDir) {
  await mkdir(binDir, { recursive: true });
  const file = path.join(binDir, "claude");
  await writeFile(
    file,
    [
      "#!/bin/sh",
      'if [ "$1 $2" = "auth --help" ]; then echo "Commands:"; echo "  login [options]  Sign in"; exit 0; fi',
      'echo "ARGS:$*"',
      "echo 'Use the url below to sign in:'",
      `echo '${STAND_IN_SIGN_IN_URL}'`,
      "printf 'Paste code here if prompted > '",
      "IFS= read -r code",
      'echo "CODE:[$code]"',
      "sleep 30",
      "",
    ].join("\n"),
  );
  await chmod(file, 0o755);
  return file;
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
  const downstreams = new Set(); // [upstream, client] pairs: what the daemon sends the browser
  const server = createServer((client) => {
    const upstream = connect(targetPort, "127.0.0.1");
    const pair = [upstream, client];
    downstreams.add(pair);
    for (const [a, b] of [
      [client, upstream],
      [upstream, client],
    ]) {
      sockets.add(a);
      a.on("error", () => b.destroy());
      // A side that ended in order leaves the other to send what it still holds (a close frame
      // behind a backlog, say) before it ends too; only a failed side takes the other down.
      a.on("close", (hadError) => {
        sockets.delete(a);
        downstreams.delete(pair);
        if (hadError) b.destroy();
        else b.end();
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
    // Stops passing on what the daemon sends for `ms`, as a phone in a tunnel would: the
    // daemon's socket backs up.
    async stallDownstream(ms) {
      const stalled = [...downstreams];
      for (const [upstream, client] of stalled) {
        upstream.unpipe(client);
        upstream.pause();
      }
      await sleep(ms);
      for (const [upstream, client] of stalled) upstream.pipe(client);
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

// Waits until `locator`'s box has stayed put for `frames` animation frames in a row: a smooth
// scroll or a change of layout has come to rest.
export async function untilStill(locator, frames = 3) {
  const handle = await locator.elementHandle();
  await locator.page().waitForFunction(
    ([el, wanted]) => {
      const r = el.getBoundingClientRect();
      const box = `${r.x},${r.y},${r.width},${r.height}`;
      const seen = el.__stillSeen ?? { box: "", frames: -1 };
      el.__stillSeen = seen.box === box ? { box, frames: seen.frames + 1 } : { box, frames: 0 };
      if (el.__stillSeen.frames < wanted) return false;
      delete el.__stillSeen;
      return true;
    },
    [handle, frames],
    { polling: "raf" },
  );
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
