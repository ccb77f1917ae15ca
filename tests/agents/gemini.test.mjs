// The real Gemini CLI (pinned in package.json beside this file) under the real daemon, against a
// stand-in of streamGenerateContent on 127.0.0.1: the initial prompt is submitted once its input
// is there (it asks its terminal questions first), its ToolPermission hook tells the daemon the
// exact command, approve (typed on its menu: its hooks cannot approve) runs it once, its
// AfterAgent hook tells the turn is over, deny leaves it unrun with the CLI alive, a second
// prompt is typed into the terminal, and a 429 it retries is answered. Its hooks come from a
// home of the session's own that layers the user's, for a daemon of any user, and the user's
// own ~/.gemini is left as it was.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readdir, readFile, realpath, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { api, createSession, startDaemon } from "../e2e/harness.mjs";
import {
  approvalRunsOnceThenTheTurnEnds,
  cliBin,
  openEvents,
  privateHome,
  retriedRateLimitRuns,
  sessionTools,
  startStandIn,
} from "./agent_cli.mjs";

describe("the real Gemini CLI run by the daemon", () => {
  let standIn;
  let daemon;

  before(async () => {
    assert.ok(existsSync(path.join(cliBin, "gemini")), "run `make test` to install the pinned CLI");
    standIn = await startStandIn("gemini_api.mjs");
    daemon = await startDaemon({
      home: await privateHome(),
      token: "gemini-test-token",
      env: {
        PATH: `${cliBin}:${process.env.PATH}`,
        GEMINI_API_KEY: "stand-in-key",
        GOOGLE_GEMINI_BASE_URL: standIn.base,
      },
    });
    const projects = await realpath(daemon.projects);
    // The user's own Gemini folder, as one who has used the CLI before has it.
    await mkdir(path.join(daemon.home, ".gemini", "tmp"), { recursive: true });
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

  test("prompt, approval shown by the hook and answered on the menu, the turn's end, deny, a second turn, a 429 retried", async () => {
    const { info, waitOn, waitState, waitApproval, submit } = sessionTools(daemon);
    const projects = await realpath(daemon.projects);
    const out = (n) => path.join(projects, `out${n}.txt`);
    const userGemini = path.join(daemon.home, ".gemini");
    const userFiles = async () => {
      const names = (await readdir(userGemini)).filter((n) => n !== "tmp" && n !== "history").sort();
      return Promise.all(names.map(async (n) => [n, await readFile(path.join(userGemini, n), "utf8")]));
    };
    const before = await userFiles();
    const stream = await openEvents(daemon);
    const session = await createSession(daemon, {
      name: "gemini-real",
      command: "gemini",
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
    // Its ToolPermission notification told the daemon what it asks, whoever runs the daemon.
    const asked = await waitApproval(id, `echo one > ${out(1)}`);
    assert.equal(asked.source, "hook");
    assert.equal(asked.tool, "Bash");
    assert.equal(asked.detail, `echo one > ${out(1)}`);
    // The model's last word after the command: the CLI's AfterAgent hook tells the turn is over.
    await approvalRunsOnceThenTheTurnEnds(daemon, stream, id, out(1), "AfterAgent");
    stream.close();

    await submit(id, `run: echo two > ${out(2)}`);
    await waitApproval(id, `echo two > ${out(2)}`);
    await api(daemon, "POST", `/api/sessions/${id}/approve`, { approve: false });
    await waitState(id, "running");
    assert.equal(existsSync(out(2)), false, "a denied command ran");
    assert.notEqual((await info(id)).state, "done");

    // One 429, which the CLI retries after the delay it names and then gets an answer: the
    // command it answers with is asked for and runs, and the session is not left in "error".
    await retriedRateLimitRuns(daemon, standIn, id, out(3));

    // The user's own settings, credentials and trusted folders are as they were; the CLI's
    // history went to the user's folder, as it does without the daemon.
    assert.deepEqual(await userFiles(), before);
    assert.ok((await readdir(path.join(userGemini, "tmp"))).length > 0, "no history in the user's folder");
  });
});
