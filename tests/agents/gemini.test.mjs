// The real Gemini CLI (pinned in package.json beside this file) under the real daemon, against a
// stand-in of streamGenerateContent on 127.0.0.1: the initial prompt is submitted once its input
// is there (it asks its terminal questions first), its ToolPermission hook tells the daemon the
// exact command, approve (typed on its menu: its hooks cannot approve) runs it once, deny leaves
// it unrun with the CLI alive, a second prompt is typed into the terminal, and a 429 it retries
// is answered.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, realpath, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { api, createSession, startDaemon, waitFor } from "../e2e/harness.mjs";
import { cliBin, privateHome, sessionTools, startStandIn } from "./agent_cli.mjs";

describe("the real Gemini CLI run by the daemon", () => {
  let standIn;
  let daemon;

  before(async () => {
    assert.ok(existsSync(path.join(cliBin, "gemini")), "run `make test` to install the pinned CLI");
    standIn = await startStandIn("gemini_api.mjs");
    daemon = await startDaemon({
      home: await privateHome({ ownerOnly: true }),
      token: "gemini-test-token",
      env: {
        PATH: `${cliBin}:${process.env.PATH}`,
        GEMINI_API_KEY: "stand-in-key",
        GOOGLE_GEMINI_BASE_URL: standIn.base,
      },
    });
    const projects = await realpath(daemon.projects);
    await mkdir(path.join(daemon.home, ".gemini"), { recursive: true });
    await writeFile(
      path.join(daemon.home, ".gemini", "settings.json"),
      JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } } }),
    );
    await writeFile(
      path.join(daemon.home, ".gemini", "trustedFolders.json"),
      JSON.stringify({ [projects]: "TRUST_FOLDER" }),
    );
  });

  after(async () => {
    await daemon?.stop();
    standIn?.child.kill();
  });

  test("prompt, approval shown by the hook and answered on the menu, deny, a second turn, a 429 retried", async () => {
    const { info, waitState, waitApproval, submit } = sessionTools(daemon);
    const projects = await realpath(daemon.projects);
    const out = (n) => path.join(projects, `out${n}.txt`);
    const session = await createSession(daemon, {
      name: "gemini-real",
      command: "gemini",
      cwd: projects,
      initial_prompt: `run: echo one > ${out(1)}`,
    });
    const id = session.id;

    await waitFor(
      async () => (await standIn.log()).some((e) => JSON.stringify(e).includes(`echo one > ${out(1)}`)),
      "the initial prompt at the API",
      60_000,
    );
    // Its ToolPermission notification told the daemon what it asks. Gemini CLI reads the system
    // settings file that carries the daemon's hooks only when root owns it and every folder above
    // it, so for any other user its hooks stay off and the question is read from its screen.
    const viaHook = process.getuid?.() === 0;
    const asked = await waitFor(async () => {
      const r = await api(daemon, "GET", `/api/sessions/${id}/approval`);
      return r.status === 200 && r.body.source === (viaHook ? "hook" : "screen") ? r.body : null;
    }, "the approval from the hook or, for a user other than root, the screen", 60_000);
    assert.equal(asked.tool, viaHook ? "Bash" : "Shell");
    assert.equal(asked.detail, `echo one > ${out(1)}`);
    assert.equal((await info(id)).state, "waiting_approval");
    assert.equal((await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status, 200);
    await waitFor(() => existsSync(out(1)), "the approved command's file", 60_000);
    await waitState(id, "running");
    assert.equal((await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status, 409);

    await submit(id, `run: echo two > ${out(2)}`);
    await waitApproval(id, `echo two > ${out(2)}`);
    await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: false });
    await waitState(id, "running");
    assert.equal(existsSync(out(2)), false, "a denied command ran");
    assert.notEqual((await info(id)).state, "done");

    // One 429, which the CLI retries after the delay it names and then gets an answer: the
    // command it answers with is asked for and runs, and the session is not left in "error".
    await standIn.control({ mode: "429", failCount: 1, retryAfter: 1 });
    await submit(id, `run: echo retried > ${out(3)}`);
    await waitApproval(id, `echo retried > ${out(3)}`, 90_000);
    assert.equal((await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: true })).status, 200);
    await waitFor(() => existsSync(out(3)), "the command answered after the retry", 60_000);
    await waitState(id, "running");
    const replies = (await standIn.log())
      .filter((e) => e.main && e.typed.includes(`echo retried > ${out(3)}`) && !e.afterToolResult)
      .map((e) => e.reply);
    assert.deepEqual(replies, ["error 429", `tool_call: echo retried > ${out(3)}`]);
  });
});
