// Cockpit benchmarks against a local daemon in headless Chromium: the first page's gzip size,
// navigation to the first terminal output, and keystroke-to-screen latency, the last two as
// ratios to a bare WebSocket client measured in the same run; then the workspace views: the gzip
// size of each lazily loaded view, and the Git tab's click-to-first-patch time for a review of
// 2,000 files against a bare request of the same review; and the keystroke-to-screen time with
// 30 cards (29 of them streaming coloured lines) against one card, in the same run, with the
// long tasks seen while typing, for the DOM renderer and for xterm.js's WebGL renderer.
// Knobs: TL_BINARY (daemon), TL_BENCH_COCKPIT_RUNS (page loads, default 7),
// TL_BENCH_COCKPIT_KEYS (keystrokes per path, default 60), TL_BENCH_GIT_FILES (default 2000),
// TL_BENCH_CARDS (cards of the many-cards figure, default 30), TL_BENCH_COCKPIT_ONLY (sections).
import { spawnSync } from "node:child_process";
import { appendFileSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { gzipSync } from "node:zlib";

// Node 20 has the WebSocket client behind a flag; run again with it when needed.
if (typeof WebSocket === "undefined") {
  const again = spawnSync(
    process.execPath,
    ["--experimental-websocket", ...process.argv.slice(1)],
    {
      stdio: "inherit",
    },
  );
  process.exit(again.status ?? 1);
}

if (process.env.TL_BINARY) process.env.TIDE_LOOM_BIN = process.env.TL_BINARY;
const { api, createSession, git, launchBrowser, sleep, startDaemon, typeInto } =
  await import("../tests/e2e/harness.mjs");

const TOKEN = "bench-cockpit-0123456789abcdef";
const RUNS = Number(process.env.TL_BENCH_COCKPIT_RUNS ?? 7);
const KEYS = Number(process.env.TL_BENCH_COCKPIT_KEYS ?? 60);
const GIT_FILES = Number(process.env.TL_BENCH_GIT_FILES ?? 2000);
const CARDS = Number(process.env.TL_BENCH_CARDS ?? 30);
// A comma-separated choice of sections (page,output,keys,views,git,cards); all by default.
const ONLY = new Set((process.env.TL_BENCH_COCKPIT_ONLY ?? "").split(",").filter(Boolean));
const wanted = (name) => ONLY.size === 0 || ONLY.has(name);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) =>
  [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const ms = (x) => `${x.toFixed(1)} ms`;
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} kB`;

function summary(metric, value, baseline, ratio, target) {
  const file = process.env.TL_BENCH_SUMMARY;
  if (file) appendFileSync(file, [metric, value, baseline, ratio, target].join("\t") + "\n");
}

function line(text) {
  console.log(`  ${text}`);
}

// A bare client on the terminal socket, authenticated by the subprotocol as the page is.
function bareSocket(daemon, id) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/ws/terminal/${id}`, [
      "tide-loom-v1",
      `auth-${encodeURIComponent(daemon.token)}`,
    ]);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => resolve(ws);
    ws.onerror = () => reject(new Error("bare socket failed"));
  });
}

function nextMessage(ws, predicate) {
  return new Promise((resolve) => {
    const onMessage = (event) => {
      const text =
        typeof event.data === "string" ? event.data : new TextDecoder().decode(event.data);
      if (predicate(text)) {
        ws.removeEventListener("message", onMessage);
        resolve(text);
      }
    };
    ws.addEventListener("message", onMessage);
  });
}

// 1. What the first page loads, as the daemon serves it.
async function firstPageSize(daemon) {
  const html = await (await fetch(`${daemon.base}/`)).text();
  const refs = [
    ...html.matchAll(/<script[^>]+src="([^"]+)"/g),
    ...html.matchAll(/<link[^>]+rel="(?:stylesheet|modulepreload)"[^>]+href="([^"]+)"/g),
    ...html.matchAll(/<link[^>]+href="([^"]+)"[^>]+rel="(?:stylesheet|modulepreload)"/g),
  ].map((m) => m[1]);
  let js = 0;
  let css = 0;
  let raw = 0;
  for (const ref of new Set(refs)) {
    const body = Buffer.from(await (await fetch(new URL(ref, daemon.base))).arrayBuffer());
    raw += body.length;
    const gz = gzipSync(body, { level: 9 }).length;
    if (ref.endsWith(".css")) css += gz;
    else js += gz;
  }
  const htmlGz = gzipSync(Buffer.from(html), { level: 9 }).length;
  console.log(
    "\n== Cockpit: first page ==\nWhat a first visit downloads (gzip -9 of each file the page names).",
  );
  line(
    `JS ${kb(js)} + CSS ${kb(css)} + HTML ${kb(htmlGz)} = ${kb(js + css + htmlGz)} gzip (${kb(raw)} before compression)`,
  );
  summary("cockpit first page JS+CSS (gzip)", kb(js + css), "-", "-", "< 160 kB");
}

// 2. Navigation to the first terminal output drawn, against a bare client's attach-to-output.
async function firstOutput(daemon, browser) {
  const ticker = await createSession(daemon, { name: "ticker", role: "bench", command: "sh" });
  await typeInto(daemon, ticker.id, "while :; do echo tick; sleep 0.02; done\r");
  await sleep(300);

  const pageTimes = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      const poll = () => {
        const rows = document.querySelector(".xterm-rows");
        if (rows && rows.textContent.trim() !== "") window.__firstOutput = performance.now();
        else requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    });
    await page.goto(`${daemon.base}/?token=${TOKEN}`);
    await page.waitForFunction(() => window.__firstOutput !== undefined, null, { timeout: 15_000 });
    pageTimes.push(await page.evaluate(() => window.__firstOutput));
    await page.close();
  }

  const bareTimes = [];
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    const ws = await bareSocket(daemon, ticker.id);
    await nextMessage(ws, (t) => t.length > 0);
    bareTimes.push(performance.now() - start);
    ws.close();
  }
  const page = median(pageTimes);
  const bare = median(bareTimes);
  console.log(
    "\n== Cockpit: navigation to first terminal output ==\n" +
      "Headless Chromium loads the page signed in by link and draws the first output of a session\n" +
      "that prints every 20 ms; the baseline is a bare WebSocket client attaching to the same session.",
  );
  line(
    `page: median ${ms(page)} over ${RUNS} loads (min ${ms(Math.min(...pageTimes))}, max ${ms(Math.max(...pageTimes))})`,
  );
  line(`bare socket: median ${ms(bare)}`);
  await api(daemon, "DELETE", `/api/sessions/${ticker.id}`); // quiet for the keystroke figures
  summary(
    "cockpit navigation -> first output",
    ms(page),
    `bare attach ${ms(bare)}`,
    `${(page / bare).toFixed(1)}x`,
    "page < 1000 ms",
  );
}

const LETTERS = "abcdefghijklmnopqrstuvwxyz";
const WARM_UP_KEYS = 5;

// Presses `keys` letters (after a few that warm up the path, and an Enter every 40 so the line
// never grows long) in the focused terminal of `page`, each timed by the page's
// `window.__measureKey`; `afterWarmUp` runs once the warm-up keys are done. The times measured, a
// key whose echo was lost left out.
async function pressMeasuredKeys(page, keys, afterWarmUp = async () => {}) {
  const times = [];
  for (let i = 0; i < keys + WARM_UP_KEYS; i++) {
    if (i % 40 === 39) {
      await page.keyboard.press("Enter");
      await sleep(50);
    }
    // Armed first (the key travels through the browser's input path, not after the script call).
    await page.evaluate(() => {
      window.__pending = window.__measureKey();
    });
    await page.keyboard.press(LETTERS[i % LETTERS.length]);
    const t = await page.evaluate(() => window.__pending);
    if (i === WARM_UP_KEYS - 1) await afterWarmUp();
    if (i >= WARM_UP_KEYS && Number.isFinite(t)) times.push(t);
  }
  return times;
}

// 3. A key typed into the terminal until its echo is drawn, against a bare client's round trip.
async function keystrokes(daemon, browser) {
  const browserSession = await createSession(daemon, {
    name: "echo-page",
    role: "bench",
    command: "sh",
  });
  const bareSession = await createSession(daemon, {
    name: "echo-bare",
    role: "bench",
    command: "sh",
  });
  for (const s of [browserSession, bareSession]) await typeInto(daemon, s.id, "exec cat\r");

  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${daemon.base}/?token=${TOKEN}`);
  const card = `[data-testid="session-card"][data-session-id="${browserSession.id}"]`;
  await page.locator(`${card} [data-testid="terminal"]`).click();
  await page.evaluate((sel) => {
    const rows = document.querySelector(`${sel} .xterm-rows`);
    const count = () => rows.textContent.replace(/\s/g, "").length;
    // Resolves with the time from the key's keydown to the frame after its echo reached the rows.
    window.__measureKey = () =>
      new Promise((resolve) => {
        const before = count();
        let t0 = 0;
        // On the window, in the capture phase: before the terminal's own handler sends the key.
        window.addEventListener("keydown", () => (t0 = performance.now()), {
          capture: true,
          once: true,
        });
        const observer = new MutationObserver(() => {
          if (count() <= before) return;
          observer.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - t0));
        });
        observer.observe(rows, { subtree: true, childList: true, characterData: true });
        // A lost echo must not stall the run: it is counted as missing.
        setTimeout(() => {
          observer.disconnect();
          resolve(Number.NaN);
        }, 5000);
      });
  }, card);

  const pageTimes = await pressMeasuredKeys(page, KEYS);
  await page.close();

  const ws = await bareSocket(daemon, bareSession.id);
  const bareTimes = [];
  for (let i = 0; i < KEYS + WARM_UP_KEYS; i++) {
    const ch = LETTERS[i % LETTERS.length];
    const start = performance.now();
    const echoed = nextMessage(ws, (t) => t.includes(ch));
    ws.send(ch);
    await echoed;
    if (i >= WARM_UP_KEYS) bareTimes.push(performance.now() - start);
    if (i % 40 === 39) {
      ws.send("\r");
      await sleep(50);
    }
  }
  ws.close();

  const p = median(pageTimes);
  const b = median(bareTimes);
  console.log(
    "\n== Cockpit: keystroke to screen ==\n" +
      "A key pressed in the card's terminal (cat echoes it through the PTY) until the frame after the\n" +
      "echo reached the rows, against a bare WebSocket client's send-to-echo round trip.",
  );
  line(`browser: median ${ms(p)}, p90 ${ms(pct(pageTimes, 0.9))} over ${pageTimes.length} keys`);
  line(`bare socket: median ${ms(b)}, p90 ${ms(pct(bareTimes, 0.9))}`);
  line(
    `ratio browser / bare: ${(p / b).toFixed(1)}x (the browser adds input handling, parsing and a frame)`,
  );
  summary(
    "cockpit keystroke -> echo drawn",
    ms(p),
    `bare ${ms(b)}`,
    `${(p / b).toFixed(1)}x`,
    "browser < 50 ms",
  );
}

// A signed-in page whose tabs are ready to be clicked.
async function signedInPage(daemon, browser) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${daemon.base}/?token=${TOKEN}`);
  await page.locator('.app[data-authenticated="true"]').waitFor();
  return page;
}

// 4. What opening each workspace view downloads the first time (gzip -9 of every file it loads).
async function viewSizes(daemon, browser) {
  const views = [
    ["태스크", "TaskBoardView", '[data-view="tasks"]'],
    ["Git", "GitReviewView", '[data-view="git"]'],
    ["계정", "AccountManagerView", '[data-view="accounts"]'],
    ["레이더", "RadarView", '[data-view="radar"]'],
    ["Watch", "WatchCompanionView", '[data-view="watch"]'],
  ];
  console.log(
    "\n== Cockpit: workspace views, loaded on demand ==\n" +
      "Each view in a fresh page: its own chunk, and everything its first opening fetches\n" +
      "(the chunk, shared pieces not loaded yet, style sheets), gzip -9.",
  );
  for (const [label, name, selector] of views) {
    const page = await signedInPage(daemon, browser);
    const loaded = [];
    page.on("response", (res) => {
      const url = new URL(res.url());
      if (url.pathname.startsWith("/assets/")) loaded.push(res);
    });
    await page.getByRole("button", { name: label, exact: true }).click();
    await page.locator(selector).waitFor();
    let own = 0;
    let all = 0;
    for (const res of loaded) {
      const gz = gzipSync(await res.body(), { level: 9 }).length;
      all += gz;
      if (path.basename(new URL(res.url()).pathname).startsWith(`${name}-`)) own += gz;
    }
    const files = `${loaded.length} files`;
    line(`${name.padEnd(20)} chunk ${kb(own).padStart(8)}   first opening ${kb(all).padStart(8)} (${files})`);
    summary(`view chunk ${name} (gzip)`, kb(own), "-", "-", "< 10 kB");
    await page.close();
  }
}

// 5. A click on the Git tab until the first patch line is drawn, for a projects folder that is a
// repository with GIT_FILES changed files, against a bare request of the same review.
async function gitReviewFirstPatch(daemon, browser) {
  const dir = daemon.projects;
  git(dir, "init", "-q", "-b", "main");
  const name = (i) => path.join(dir, `src/module${String(i).padStart(4, "0")}.ts`);
  const { mkdir } = await import("node:fs/promises");
  await mkdir(path.join(dir, "src"), { recursive: true });
  const body = (i, v) =>
    Array.from({ length: 20 }, (_, k) => `export const value${k} = ${k === 7 ? v : i};`).join("\n");
  for (let i = 0; i < GIT_FILES; i++) await writeFile(name(i), body(i, "0") + "\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "base");
  for (let i = 0; i < GIT_FILES; i++) await writeFile(name(i), body(i, `"changed ${i}"`) + "\n");

  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    const { status, body: review } = await api(daemon, "GET", "/api/git/review");
    bare.push(performance.now() - start);
    if (status !== 200 || review.total_files !== GIT_FILES)
      throw new Error(`review answered ${status} with ${review?.total_files} files`);
  }

  const pageTimes = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await signedInPage(daemon, browser);
    const tab = page.getByRole("button", { name: "Git", exact: true });
    await tab.waitFor();
    await page.evaluate(() => {
      const button = [...document.querySelectorAll(".tabs button")].find(
        (b) => b.textContent === "Git",
      );
      const start = performance.now();
      const poll = () => {
        if (document.querySelector('[data-testid="git-patch"] .patch-line'))
          window.__firstPatch = performance.now() - start;
        else requestAnimationFrame(poll);
      };
      button.click();
      requestAnimationFrame(poll);
    });
    await page.waitForFunction(() => window.__firstPatch !== undefined, null, { timeout: 60_000 });
    pageTimes.push(await page.evaluate(() => window.__firstPatch));
    await page.close();
  }
  const p = median(pageTimes);
  const b = median(bare);
  console.log(
    `\n== Cockpit: Git tab to first patch, ${GIT_FILES} files ==\n` +
      "A click on the Git tab until the first patch line is drawn (the view's chunk, the review\n" +
      "request with git's work, parsing, the windowed list and pane), against a bare request of\n" +
      "the same review from Node.",
  );
  const spread = `first ${ms(pageTimes[0])}, min ${ms(Math.min(...pageTimes))}, max ${ms(Math.max(...pageTimes))}`;
  line(`page: median ${ms(p)} over ${RUNS} clicks (${spread})`);
  line(`bare review request: median ${ms(b)}`);
  line(`ratio page / bare: ${(p / b).toFixed(2)}x`);
  summary(
    `cockpit Git tab -> first patch (${GIT_FILES} files)`,
    ms(p),
    `bare review ${ms(b)}`,
    `${(p / b).toFixed(2)}x`,
    "page < 1.5x bare",
  );
}

// Keys typed into the card `card` of `page` (its terminal runs cat): each one's time from its
// keydown to the frame after its echo reached the rows, and the long tasks (over 50 ms) the page
// ran meanwhile.
async function typingTimes(page, card, keys) {
  await page.locator(`${card} [data-testid="terminal"]`).click();
  await page.evaluate((sel) => {
    // Either renderer: the terminal announces each frame that drew new output on its host.
    const host = document.querySelector(`${sel} [data-testid="terminal"]`);
    window.__longTasks = [];
    window.__watchLong = true;
    new PerformanceObserver((list) => {
      if (!window.__watchLong) return;
      for (const e of list.getEntries()) window.__longTasks.push(e.duration);
    }).observe({ type: "longtask" });
    window.__measureKey = () =>
      new Promise((resolve) => {
        let t0 = 0;
        window.addEventListener("keydown", () => (t0 = performance.now()), {
          capture: true,
          once: true,
        });
        const drawn = () => {
          if (t0 === 0) return; // output from before the key
          host.removeEventListener("output-drawn", drawn);
          requestAnimationFrame(() => resolve(performance.now() - t0));
        };
        host.addEventListener("output-drawn", drawn);
        setTimeout(() => {
          host.removeEventListener("output-drawn", drawn);
          resolve(Number.NaN);
        }, 5000);
      });
  }, card);
  await page.evaluate(() => (window.__longTasks = []));
  // The long tasks of the warm-up keys are not counted either.
  const times = await pressMeasuredKeys(page, keys, () =>
    page.evaluate(() => (window.__longTasks = [])),
  );
  const longTasks = await page.evaluate(() => {
    window.__watchLong = false;
    return window.__longTasks;
  });
  return { times, longTasks };
}

// 6. Many cards: one card's keystroke-to-screen time alone, then with CARDS - 1 more cards that
// stream 200 coloured lines a second each, in the DOM renderer and in the WebGL one.
async function manyCards(daemon, browser) {
  const { body: before } = await api(daemon, "GET", "/api/sessions");
  for (const s of before ?? []) await api(daemon, "DELETE", `/api/sessions/${s.id}`);
  const echo = await createSession(daemon, { name: "echo", role: "bench", command: "sh" });
  await typeInto(daemon, echo.id, "exec cat\r");
  const card = `[data-testid="session-card"][data-session-id="${echo.id}"]`;

  const measure = async (renderer) => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.addInitScript((r) => {
      if (r) window.localStorage.setItem("tide-loom:renderer", r);
      else window.localStorage.removeItem("tide-loom:renderer");
    }, renderer);
    await page.goto(`${daemon.base}/?token=${TOKEN}`);
    await page.locator(`${card} .terminal-pane[data-connection="open"]`).waitFor();
    await sleep(3000); // the page settles: its cards opened, those out of sight let go
    const result = await typingTimes(page, card, KEYS);
    const webgl = await page.evaluate(
      (sel) => document.querySelector(`${sel} [data-renderer]`)?.getAttribute("data-renderer"),
      card,
    );
    await page.close();
    return { ...result, renderer: webgl ?? "dom" };
  };

  const one = await measure(null);
  // Created after the echo session, they come after its card (oldest first).
  const streamers = [];
  const script =
    "i=0; while :; do j=0; while [ $j -lt 20 ]; do " +
    'printf "\\033[3%dm%06d stream line with colour and some text to draw \\033[1mbold\\033[0m\\n" $((i%7+1)) $i; ' +
    "i=$((i+1)); j=$((j+1)); done; sleep 0.1; done";
  for (let i = 1; i < CARDS; i++)
    streamers.push(await createSession(daemon, { name: `stream-${i}`, role: "bench", command: "sh", args: ["-c", script] }));
  const many = await measure(null);
  const manyGl = await measure("webgl");
  for (const s of streamers) await api(daemon, "DELETE", `/api/sessions/${s.id}`);
  await api(daemon, "DELETE", `/api/sessions/${echo.id}`);

  console.log(
    `\n== Cockpit: keystroke to screen with ${CARDS} cards ==\n` +
      `A key to the frame that drew its echo (announced by the terminal, for either renderer) on the first card, alone and beside ${CARDS - 1} cards that\n` +
      "print 200 coloured lines a second each (bursts of 20 every 100 ms), with the page's long tasks\n" +
      "(over 50 ms) while typing; DOM renderer, then xterm.js's WebGL renderer.",
  );
  const longest = (xs) => (xs.length ? Math.max(...xs) : 0);
  for (const [label, r] of [
    ["1 card", one],
    [`${CARDS} cards`, many],
    [`${CARDS} cards, WebGL asked (${manyGl.renderer} at the end)`, manyGl],
  ]) {
    line(
      `${label}: median ${ms(median(r.times))}, p90 ${ms(pct(r.times, 0.9))} over ${r.times.length} keys; ` +
        `long tasks ${r.longTasks.length} (longest ${ms(longest(r.longTasks))})`,
    );
  }
  const ratio = median(many.times) / median(one.times);
  const ratioGl = median(manyGl.times) / median(one.times);
  line(`ratio ${CARDS} cards / 1 card: ${ratio.toFixed(2)}x (DOM), ${ratioGl.toFixed(2)}x (WebGL asked)`);
  summary(
    `cockpit keystroke, ${CARDS} cards (29 streaming)`,
    ms(median(many.times)),
    `1 card ${ms(median(one.times))}`,
    `${ratio.toFixed(2)}x`,
    "< 1.3x, no long task > 50 ms",
  );
  summary(
    `cockpit keystroke, ${CARDS} cards, WebGL asked`,
    ms(median(manyGl.times)),
    `1 card ${ms(median(one.times))}`,
    `${ratioGl.toFixed(2)}x`,
    "< 1.3x",
  );
}

const daemon = await startDaemon({ token: TOKEN });
let browser;
try {
  browser = await launchBrowser();
  if (wanted("page")) await firstPageSize(daemon);
  if (wanted("output")) await firstOutput(daemon, browser);
  if (wanted("keys")) await keystrokes(daemon, browser);
  if (wanted("views")) await viewSizes(daemon, browser);
  if (wanted("git")) await gitReviewFirstPatch(daemon, browser);
  if (wanted("cards")) await manyCards(daemon, browser);
} finally {
  await browser?.close();
  await daemon.stop();
}
