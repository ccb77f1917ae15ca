// The core loop with the real Claude Code CLI (pinned in package.json beside this file), run by
// the real daemon against a stand-in of the Messages API on 127.0.0.1: the initial prompt
// reaches the API, a permission prompt is "waiting_approval", approve runs the tool and deny does
// not, a 429 given up on is "error" until a new prompt has run, and the sign-in address is clean.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, realpath, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  DESKTOP,
  PHONE,
  api,
  createSession,
  launchBrowser,
  screenshot,
  sleep,
  terminalText,
  typeInto,
  useCockpit,
  waitFor,
  waitForTerminal,
} from "../e2e/harness.mjs";
import { cliBin, openEvents, startStandIn } from "./agent_cli.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const KEY = "sk-ant-api03-stand-in-key-for-tests-0123456789abcdef";

let standIn;
let standInBase;
let daemon;
let projects;

async function control(body) {
  const res = await fetch(`${standInBase}/control`, { method: "POST", body: JSON.stringify(body) });
  assert.equal(res.status, 200);
}

async function apiLog() {
  return (await fetch(`${standInBase}/log`)).json();
}

// The files the CLI reads at start, so it opens straight into its input box and asks before it
// runs a command. Its theme is "Auto (match terminal)": it asks the terminal for its background
// and draws light or dark to match.
async function preOnboard(home, workDir) {
  await mkdir(path.join(home, ".claude"), { recursive: true });
  const claudeJson = {
    hasCompletedOnboarding: true,
    lastOnboardingVersion: "2.1.348",
    numStartups: 1,
    hasSeenAutoDefaultNudge: true,
    officialMarketplaceAutoInstallAttempted: true,
    lastReleaseNotesSeen: "2.1.348",
    customApiKeyResponses: { approved: [KEY.slice(-20)], rejected: [] },
    projects: {
      [workDir]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true },
    },
  };
  await writeFile(path.join(home, ".claude.json"), JSON.stringify(claudeJson));
  await writeFile(
    path.join(home, ".claude", "settings.json"),
    JSON.stringify({ theme: "auto", permissions: { defaultMode: "default" } }),
  );
}

async function info(id) {
  return (await api(daemon, "GET", `/api/sessions/${id}`)).body;
}

async function waitState(id, state, timeoutMs = 30_000) {
  return waitFor(
    async () => {
      const s = await info(id);
      return s?.state === state ? s : null;
    },
    `state ${state}`,
    timeoutMs,
  );
}

// A typed prompt: the text, then Enter on its own, as a person types it. The CLI takes text and
// Enter that arrive together as a paste, where Enter is a new line rather than a submit, and
// shows nothing that would tell when it has taken the text in: a short pause keeps them apart.
async function submit(id, text) {
  await typeInto(daemon, id, text);
  await sleep(100);
  await typeInto(daemon, id, "\r");
}

// A program that asks the terminal questions and turns on modes a terminal reports in, then logs
// every byte it reads: whatever a page load types into a session shows in its log.
const RECORDER = `
import os, sys, tty
tty.setraw(0)
sys.stdout.write("\\x1b[c\\x1b[>0q\\x1b]11;?\\x07\\x1b[6n\\x1b[?1004h\\x1b[?2004hRECORDER READY\\r\\n")
sys.stdout.flush()
log = open(sys.argv[1], "ab", 0)
while True:
    data = os.read(0, 1024)
    if not data:
        break
    log.write(data)
`;

describe("the real Claude Code CLI run by the daemon", () => {
  // The stand-in API first: the daemon's environment points the CLI at it.
  before(async () => {
    assert.ok(existsSync(path.join(cliBin, "claude")), "run `make test` to install the pinned CLI");
    ({ child: standIn, base: standInBase } = await startStandIn("messages_api.mjs"));
  });

  const cockpit = useCockpit({
    token: "agents-test-token",
    // The browser only for the last test: with a Chromium running while it starts, the CLI
    // never takes the initial prompt.
    browserOnDemand: true,
    env: () => ({
      PATH: `${cliBin}:${process.env.PATH}`,
      ANTHROPIC_BASE_URL: standInBase,
      ANTHROPIC_API_KEY: KEY,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
      CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL: "1",
      CLAUDE_CODE_MAX_RETRIES: "1",
      // Variables outside the CLI's own prefixes reach it through the user's setting.
      TIDE_LOOM_AGENT_ENV: "DISABLE_TELEMETRY,DISABLE_AUTOUPDATER,DISABLE_ERROR_REPORTING",
      DISABLE_TELEMETRY: "1",
      DISABLE_AUTOUPDATER: "1",
      DISABLE_ERROR_REPORTING: "1",
    }),
  });

  before(async () => {
    daemon = cockpit.daemon;
    projects = await realpath(daemon.projects);
    await preOnboard(daemon.home, projects);
    // The user has had the Cockpit open in the system's light theme: it told the daemon the
    // colours its terminals draw with. The browser is gone before the CLI starts (see above).
    const browser = await launchBrowser({ colorScheme: "light" });
    try {
      const page = await browser.context.newPage();
      await page.goto(`${daemon.base}/?token=${daemon.token}`);
      await page.locator('.app[data-authenticated="true"]').waitFor();
      await waitFor(
        async () => (await api(daemon, "GET", "/api/terminal/colors")).body.background === "#fbfaf8",
        "the Cockpit's light colours",
      );
    } finally {
      await browser.close();
    }
  });

  after(() => {
    standIn?.kill();
  });

  test("a Claude session: prompt, approve, deny, rate limit and a new prompt", async () => {
    const out = (n) => path.join(projects, `out${n}.txt`);
    const session = await createSession(daemon, {
      name: "claude-real",
      command: "claude",
      cwd: projects,
      initial_prompt: `run: echo one > ${out(1)}`,
    });
    const id = session.id;

    // The initial prompt is submitted once the CLI is ready, and reaches the API.
    await waitFor(
      async () => (await apiLog()).some((e) => JSON.stringify(e).includes(`echo one > ${out(1)}`)),
      "the initial prompt at the API",
      30_000,
    );
    let s = await waitState(id, "waiting_approval");
    assert.equal(
      s.state_detail ?? s.detail ?? "Action confirmation required",
      "Action confirmation required",
    );
    // The CLI's PermissionRequest hook told the daemon exactly what it asks.
    const asked = await waitFor(async () => {
      const r = await api(daemon, "GET", `/api/sessions/${id}/approval`);
      return r.status === 200 && r.body.source === "hook" ? r.body : null;
    }, "the approval from the hook");
    assert.equal(asked.tool, "Bash");
    assert.equal(asked.detail, `echo one > ${out(1)}`);
    assert.equal(asked.summary, `Bash: echo one > ${out(1)}`);

    // Approve at once: the answer goes through the hook, nothing is typed; the tool runs once,
    // and the approval is over.
    assert.equal((await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status, 200);
    await waitFor(() => existsSync(out(1)), "the approved command's file", 30_000);
    await waitState(id, "running");
    assert.equal((await api(daemon, "GET", `/api/sessions/${id}/approval`)).status, 404);
    // A second answer finds nothing asked: refused, and nothing lands in the input box, so the
    // next prompt reaches the API exactly as typed.
    const again = await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true });
    assert.equal(again.status, 409);
    assert.deepEqual(again.body, { detail: "No approval is pending" });

    // Deny, on a prompt typed into the terminal: the hook says no, the tool is left unrun
    // and the CLI goes on.
    await submit(id, `run: echo two > ${out(2)}`);
    await waitFor(
      async () =>
        (await apiLog()).some((e) => e.lastUserText === `run: echo two > ${out(2)}`),
      "the second prompt at the API exactly as typed",
      30_000,
    );
    await waitState(id, "waiting_approval");
    await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: false });
    await waitState(id, "running");
    assert.equal(existsSync(out(2)), false, "a denied command ran");
    assert.equal((await info(id)).state, "running");

    // A 429 is an error. The CLI asks once more after the refusal's retry-after (one retry, as
    // CLAUDE_CODE_MAX_RETRIES says) and, refused again, gives the prompt up; the state stays
    // "error" until a new prompt asks again. Were the API to answer that retry, the CLI would ask
    // for the refused prompt's command and queue the new prompt behind it, and the two permission
    // prompts would follow each other within milliseconds: too quick for a poll to tell apart.
    await control({ mode: "429", retryAfter: 1 });
    const mainRequests = (await apiLog()).filter((e) => e.hasBash).length;
    await submit(id, `run: echo three > ${out(3)}`);
    s = await waitState(id, "error", 60_000);
    assert.equal(s.state_detail, "RATE_LIMIT_EXCEEDED");
    await waitFor(
      async () => (await apiLog()).filter((e) => e.hasBash && e.reply === "error 429").length >= 2,
      "the CLI's retry of the refused prompt",
      30_000,
    );
    // Once the CLI has given up (idle again: its hints below the input box), the error is far
    // above the input box and still counts.
    await waitFor(
      async () => /for shortcuts/.test((await info(id)).last_output_snippet),
      "the CLI to give up",
      60_000,
    );
    assert.equal((await info(id)).state, "error");
    await control({ mode: "normal" });
    const stream = await openEvents(daemon);
    await submit(id, `run: echo four > ${out(4)}`);
    await waitState(id, "waiting_approval", 60_000);
    await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true });
    await waitFor(() => existsSync(out(4)), "the command approved after the rate limit", 30_000);
    // The agent has worked again: once its turn is over (its Stop hook) and its input box is
    // back, the given-up message still on screen above the new turn is no error.
    await waitFor(
      () => stream.events.find((e) => e.type === "turn_finished" && e.data?.session_id === id),
      "the new prompt's turn to finish",
      60_000,
    );
    stream.close();
    s = await waitFor(
      async () => {
        const now = await info(id);
        return /for shortcuts/.test(now.last_output_snippet) ? now : null;
      },
      "the input box after the new turn",
      30_000,
    );
    assert.equal(s.state, "running", `the state after the new prompt ran: ${s.last_output_snippet}`);
    // The new prompt's command was the one asked for and run; the refused prompt's never was, and
    // the denied one still has not.
    const toolCalls = (await apiLog())
      .filter((e) => e.hasBash)
      .slice(mainRequests)
      .filter((e) => e.reply.startsWith("tool_use"))
      .map((e) => e.reply);
    assert.deepEqual(toolCalls, [`tool_use Bash: echo four > ${out(4)}`]);
    assert.equal(existsSync(out(3)), false, "the refused prompt's command ran");
    assert.equal(existsSync(out(2)), false, "a denied command ran");

    // The snippet is rendered text, not escape codes.
    s = await info(id);
    assert.doesNotMatch(s.last_output_snippet, /\x1b/);
  });

  test("a turn's end is reported, a restart mid-hook leaves the CLI's own menu to answer, and later hooks are answered again", async () => {
    const out = (n) => path.join(projects, `restart${n}.txt`);
    const stream = await openEvents(daemon);
    const session = await createSession(daemon, {
      name: "claude-restart",
      command: "claude",
      cwd: projects,
      initial_prompt: `run: echo one > ${out(1)}`,
    });
    const id = session.id;

    // An approved command, then the model's last word: its Stop hook tells the turn is over.
    await waitFor(async () => {
      const r = await api(daemon, "GET", `/api/sessions/${id}/approval`);
      return r.status === 200 && r.body.source === "hook";
    }, "the first approval from the hook", 60_000);
    await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true });
    await waitFor(() => existsSync(out(1)), "the approved command's file", 30_000);
    const finished = await waitFor(
      () => stream.events.find((e) => e.type === "turn_finished" && e.data?.session_id === id),
      "turn_finished on the event stream",
      60_000,
    );
    assert.deepEqual(finished.data, { session_id: id, source: "hook" });
    stream.close();

    // The next command's PermissionRequest hook waits for the daemon, which dies (SIGKILL) and
    // starts again; the session lives on in its holder.
    await submit(id, `run: echo two > ${out(2)}`);
    const asked = await waitFor(async () => {
      const r = await api(daemon, "GET", `/api/sessions/${id}/approval`);
      return r.status === 200 && r.body.source === "hook" && r.body.detail === `echo two > ${out(2)}`;
    }, "the pending hook request", 60_000);
    assert.ok(asked);
    await daemon.kill();
    daemon = await cockpit.restartDaemon();

    // The hook's connection ended with the old daemon: the hook said nothing, and the CLI asks on
    // its own menu, which the new daemon reads from the screen. Nothing was allowed meanwhile.
    const onScreen = await waitFor(async () => {
      const r = await api(daemon, "GET", `/api/sessions/${id}/approval`);
      return r.status === 200 ? r.body : null;
    }, "the approval read from the screen", 60_000);
    assert.equal(onScreen.source, "screen");
    assert.equal((await info(id)).state, "waiting_approval");
    assert.equal(existsSync(out(2)), false, "a command ran unapproved across the restart");
    assert.equal((await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status, 200);
    await waitFor(() => existsSync(out(2)), "the command approved on the menu", 30_000);
    await waitState(id, "running", 60_000);

    // The session's hooks keep their channel: the new daemon knows the session's secret by the
    // verifier the registry kept, so the next PermissionRequest hook is its to answer, and
    // approve runs the command once, with nothing typed.
    await submit(id, `run: echo three >> ${out(3)}`);
    const third = await waitFor(async () => {
      const r = await api(daemon, "GET", `/api/sessions/${id}/approval`);
      return r.status === 200 && /echo three/.test(r.body.detail + r.body.summary) ? r.body : null;
    }, "the next approval, from the hook", 60_000);
    assert.equal(third.source, "hook");
    assert.equal(third.detail, `echo three >> ${out(3)}`);
    assert.equal((await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status, 200);
    await waitFor(() => existsSync(out(3)), "the command approved through the hook", 30_000);
    await waitState(id, "running", 60_000);
    assert.equal(await readFile(out(3), "utf8"), "three\n", "the approved command ran once");
    assert.equal((await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status, 409);
  });

  test("the sign-in runs the CLI's login command and gives a clean sign-in address", async () => {
    const { status, body } = await api(daemon, "POST", "/api/auth/claude/login");
    assert.equal(status, 200);
    assert.deepEqual(body.args, ["auth", "login"]);
    const s = await waitFor(
      async () => {
        const x = await info(body.id);
        return x?.auth_url ? x : null;
      },
      "a sign-in address",
      30_000,
    );
    assert.match(s.auth_url, /^https:\/\/claude\.ai\/oauth\/authorize\?\S+$/);
    assert.doesNotMatch(s.auth_url, /[\x00-\x1f\x7f]/);
  });

  test("opening the Cockpit types nothing into a session and shows its screen", async () => {
    const script = path.join(projects, "recorder.py");
    const log = path.join(projects, "typed.log");
    await writeFile(script, RECORDER);
    await writeFile(log, "");
    const recorder = await createSession(daemon, {
      name: "recorder",
      command: "python3",
      args: [script, log],
      cwd: projects,
    });
    await waitFor(
      async () => /RECORDER READY/.test((await info(recorder.id)).last_output_snippet),
      "the recorder",
    );
    // Its questions were asked before any page was open: the daemon answered them then, once
    // (attributes, the light background the Cockpit reported, cursor position). After that, what
    // the test types itself through the API, after each page has drawn the recorder's screen, is
    // all the log may hold; once it has arrived, anything the page sent before it has too.
    let typed = "\x1b[?1;2c\x1b]11;rgb:fbfb/fafa/f8f8\x07\x1b[2;1R";
    await waitFor(
      async () => (await readFile(log, "latin1")).length >= typed.length,
      "the daemon's answers to the recorder's questions",
    );
    assert.equal(JSON.stringify(await readFile(log, "latin1")), JSON.stringify(typed));
    for (const [name, viewport] of [
      ["desktop", DESKTOP],
      ["phone", PHONE],
    ]) {
      const { page, problems } = await cockpit.openPage({ viewport, signedIn: true });
      const cards = page.getByTestId("session-card");
      const recorderTerminal = page.locator(
        `[data-testid="session-card"][data-session-id="${recorder.id}"] [data-testid="terminal"]`,
      );
      // xterm.js draws nothing while a terminal is out of sight: on a phone the card is below
      // the fold until the user scrolls to it.
      const recorderShown = async () => {
        await recorderTerminal.scrollIntoViewIfNeeded();
        try {
          await waitForTerminal(recorderTerminal, /RECORDER READY/);
        } catch (err) {
          await screenshot(page, `recorder-failure-${name}`);
          throw err;
        }
      };
      await recorderTerminal.waitFor();
      await recorderShown();

      // Again, from a reload: every card connected and the first one drawn for the screenshot,
      // then the recorder's screen drawn.
      await page.reload();
      await page.locator('.app[data-authenticated="true"]').waitFor();
      await recorderTerminal.waitFor();
      await page
        .locator('.terminal-pane[data-connection="open"]')
        .nth((await cards.count()) - 1)
        .waitFor();
      const first = cards.first().getByTestId("terminal");
      await waitFor(async () => (await terminalText(first)).trim() !== "", "the first card drawn");
      await screenshot(page, `claude-cards-${name}`);
      await recorderShown();

      const mark = `<after the ${name} page>`;
      typed += mark;
      await typeInto(daemon, recorder.id, mark);
      await waitFor(
        async () => (await readFile(log, "latin1")).length >= typed.length,
        `the recorder to log ${mark}`,
      );
      assert.equal(JSON.stringify(await readFile(log, "latin1")), JSON.stringify(typed));
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
});
