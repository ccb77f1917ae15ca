// Sessions outlive the daemon, as the Cockpit shows them: a daemon restart keeps a session's
// card with its screen, and after the machine restarts an ended Claude session's card offers
// "대화 이어가기", which takes its conversation up again in the same card.
import assert from "node:assert/strict";
import { chmod, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import {
  DESKTOP,
  api,
  createSession,
  repoRoot,
  terminalText,
  useCockpit,
  waitFor,
  waitForTerminal,
} from "./harness.mjs";

const TOKEN = "e2e-sessions-0123456789abcdef";
const daemonBin = path.resolve(repoRoot, process.env.TIDE_LOOM_BIN ?? "build/tide-loom");

// The processes holding session `id` for this build.
async function holdersOf(id) {
  const out = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const cmdline = await readFile(`/proc/${name}/cmdline`, "utf8").catch(() => "");
    const args = cmdline.split("\0");
    if (args[0] === daemonBin && args[1] === "session-holder" && args[2] === id) {
      out.push(Number(name));
    }
  }
  return out;
}

describe("sessions across daemon restarts", () => {
  // A program in place of the Claude CLI: it records its arguments and waits.
  let bin;
  let argsFile;
  const cockpit = useCockpit({
    token: TOKEN,
    env: async () => {
      bin = await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-bin-"));
      argsFile = path.join(bin, "claude.args");
      await writeFile(
        path.join(bin, "claude"),
        `#!/bin/sh\necho "$*" >> '${argsFile}'\necho "conversation open"\nexec sleep 600\n`,
      );
      await chmod(path.join(bin, "claude"), 0o755);
      return { PATH: `${bin}:${process.env.PATH}` };
    },
  });

  after(async () => {
    if (bin) await rm(bin, { recursive: true, force: true });
  });

  const card = (page, id) => page.locator(`[data-testid="session-card"][data-session-id="${id}"]`);

  test("a daemon restart keeps the card and its screen", async () => {
    const s = await createSession(cockpit.daemon, {
      name: "kept",
      command: "sh",
      cwd: cockpit.daemon.projects,
      args: ["-c", "echo printed before the restart; exec sleep 600"],
    });
    await cockpit.daemon.stop({ keepHome: true });
    await cockpit.restartDaemon();
    const { page } = await cockpit.openPage({ viewport: DESKTOP, signedIn: true });
    await waitForTerminal(card(page, s.id), /printed before the restart/);
    assert.equal(await card(page, s.id).getAttribute("data-state"), "running");
    await api(cockpit.daemon, "DELETE", `/api/sessions/${s.id}`);
    await page.close();
  });

  test("an ended Claude session resumes its conversation in the same card", async () => {
    const s = await createSession(cockpit.daemon, {
      name: "planner",
      command: "claude",
      cwd: cockpit.daemon.projects,
    });
    const first = await waitFor(
      async () => (await readFile(argsFile, "utf8").catch(() => "")).trim(),
      "the CLI's arguments",
    );
    const conversation = /^--session-id ([0-9a-f-]{36})$/.exec(first)?.[1];
    assert.ok(conversation, first);

    // The machine restarts: daemon and holder gone, the registry from another boot.
    await cockpit.daemon.stop({ keepHome: true });
    for (const pid of await holdersOf(s.id)) process.kill(pid, "SIGKILL");
    await waitFor(async () => (await holdersOf(s.id)).length === 0, "the holder to end");
    const registry = path.join(cockpit.daemon.home, ".tide-loom", "sessions.json");
    const text = await readFile(registry, "utf8");
    await writeFile(registry, text.replace(/"boot_id": "[^"]*"/, '"boot_id": "an-earlier-boot"'));
    await cockpit.restartDaemon();

    const { page } = await cockpit.openPage({ viewport: DESKTOP, signedIn: true });
    await card(page, s.id).waitFor();
    assert.equal(await card(page, s.id).getAttribute("data-state"), "done");
    await page.getByRole("button", { name: "대화 이어가기 – planner" }).click();
    await waitFor(
      async () => (await readFile(argsFile, "utf8")).endsWith(`--resume ${conversation}\n`),
      "claude --resume",
    );
    await waitFor(
      async () => (await card(page, s.id).getAttribute("data-state")) === "running",
      "the card to run again",
    );
    await waitForTerminal(card(page, s.id), /conversation open/);
    assert.equal(await page.getByRole("button", { name: "대화 이어가기 – planner" }).count(), 0);
    assert.ok((await terminalText(card(page, s.id))).length > 0);
    await page.close();
  });
});
