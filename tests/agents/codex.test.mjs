// The real Codex CLI (pinned in package.json beside this file) under the real daemon, against a
// stand-in of the Responses API on 127.0.0.1: the initial prompt reaches the API, its hooks tell
// the daemon the exact command it asks to run, approve runs it once and deny leaves it unrun with
// the CLI alive, its Stop hook tells the turn is over, a second prompt is typed into the terminal,
// a 429 it retries is answered, and a 429 it gives up on is "error" until a new prompt has been
// answered.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, realpath, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { api, createSession, startDaemon, waitFor } from "../e2e/harness.mjs";
import {
  approvalRunsOnceThenTheTurnEnds,
  cliBin,
  openEvents,
  privateHome,
  retriedRateLimitRuns,
  sessionTools,
  startStandIn,
} from "./agent_cli.mjs";

describe("the real Codex CLI run by the daemon", () => {
  let standIn;
  let daemon;

  before(async () => {
    assert.ok(existsSync(path.join(cliBin, "codex")), "run `make test` to install the pinned CLI");
    standIn = await startStandIn("responses_api.mjs");
    daemon = await startDaemon({
      home: await privateHome(),
      token: "codex-test-token",
      env: { PATH: `${cliBin}:${process.env.PATH}`, OPENAI_API_KEY: "sk-stand-in" },
    });
    const projects = await realpath(daemon.projects);
    // The stand-in as its provider, the folder trusted and the start screens seen: the user's
    // own config, which the daemon leaves as it is.
    await mkdir(path.join(daemon.home, ".codex"), { recursive: true });
    await writeFile(
      path.join(daemon.home, ".codex", "config.toml"),
      [
        'model = "gpt-5.5"',
        'model_provider = "standin"',
        'approval_policy = "on-request"',
        'sandbox_mode = "workspace-write"',
        "[model_providers.standin]",
        'name = "Stand-in"',
        `base_url = "${standIn.base}/v1"`,
        'env_key = "OPENAI_API_KEY"',
        'wire_api = "responses"',
        "request_max_retries = 1",
        "stream_max_retries = 1",
        `[projects."${projects}"]`,
        'trust_level = "trusted"',
        "[notice.model_migrations]",
        '"gpt-5.5" = "gpt-6-sol"',
        "[tui]",
        "screen_reader_detection_done = true",
        "[tui.model_availability_nux]",
        '"gpt-6.1-sol" = 1',
        "",
      ].join("\n"),
    );
  });

  after(async () => {
    await daemon?.stop();
    standIn?.child.kill();
  });

  test("prompt, approval through the hook, its Stop hook's turn end, deny, a second turn, a 429 retried and answered, and one given up on", async () => {
    const { info, waitOn, waitState, waitApproval, submit } = sessionTools(daemon);
    const projects = await realpath(daemon.projects);
    const out = (n) => path.join(projects, `out${n}.txt`);
    const stream = await openEvents(daemon);
    const session = await createSession(daemon, {
      name: "codex-real",
      command: "codex",
      cwd: projects,
      initial_prompt: `run: echo one > ${out(1)}`,
    });
    const id = session.id;

    await waitOn(
      id,
      async () => (await standIn.log()).some((e) => JSON.stringify(e).includes(`echo one > ${out(1)}`)),
      "the initial prompt at the API",
      60_000,
    );
    const asked = await waitApproval(id, `echo one > ${out(1)}`);
    assert.equal(asked.source, "hook");
    assert.equal(asked.tool, "Bash");
    // The model's last word after the command: the CLI's Stop hook tells the turn is over.
    await approvalRunsOnceThenTheTurnEnds(daemon, stream, id, out(1), "Stop");
    stream.close();

    await submit(id, `run: echo two > ${out(2)}`);
    await waitApproval(id, `echo two > ${out(2)}`);
    await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: false });
    await waitState(id, "running");
    assert.equal(existsSync(out(2)), false, "a denied command ran");

    // One 429, which the CLI retries after its retry-after and then gets an answer: the command
    // it answers with is asked for and runs, and the session is not left in "error".
    // The refusal goes to the next request of the conversation: first the one that tells the
    // model of the deny, whenever the CLI sends it.
    await waitFor(
      async () => (await standIn.log()).filter((e) => e.main).at(-1)?.reply.startsWith("text:"),
      "the model told of the deny",
      60_000,
    );
    await retriedRateLimitRuns(daemon, standIn, id, out(3));

    // A 429 for good: the CLI gives up, and the session shows the error; it holds until a new
    // prompt has been answered below it (the error still on screen).
    await standIn.control({ mode: "429", retryAfter: 1 });
    await submit(id, "hello again");
    await waitState(id, "error", 90_000);
    await standIn.control({ mode: "normal" });
    const later = await openEvents(daemon);
    await submit(id, "and again");
    await waitFor(
      () => later.events.find((e) => e.type === "turn_finished" && e.data?.session_id === id),
      "the new prompt's turn to finish",
      60_000,
    );
    later.close();
    const s = await waitFor(
      async () => {
        const now = await info(id);
        return /for shortcuts/.test(now.last_output_snippet) ? now : null;
      },
      "the input after the new turn",
      30_000,
    );
    assert.equal(s.state, "running", `the state after the new prompt ran: ${s.last_output_snippet}`);
  });
});
