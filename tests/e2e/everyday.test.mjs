// The Cockpit for every day, at desktop and phone sizes: failures said where the user looks (a
// program that is missing, the app's own questions, never a native dialog), only true figures
// and labels (CPU and memory, Korean states), samples marked and an emptied store kept empty,
// the terminal basics (search, links, copy, rename, moving between cards, the phone's Enter),
// a task started as an agent in the chosen repository with its prompt, the approval card, and
// the light theme.
import assert from "node:assert/strict";
import { chmod, mkdtemp, rm, unlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, beforeEach, describe, test } from "node:test";
import {
  DESKTOP,
  PHONE,
  GIT_ENV,
  answerConfirm,
  api,
  createSession,
  deleteAllSessions,
  makeRepo,
  screenshot,
  useCockpit,
  waitFor,
  waitForOutput,
  waitForTerminal,
} from "./harness.mjs";

const TOKEN = "e2e-everyday-0123456789abcdef";
const SIZES = [
  ["desktop", DESKTOP],
  ["phone", PHONE],
];
// Words the API keeps in English that the page must never show as they are.
const RAW_WORDS = /\b(RUNNING|WAITING_APPROVAL|WAITING_AUTH|HEALTHY|EXHAUSTED|MODIFIED|UNTRACKED)\b|Action confirmation required/;

// A stand-in agent CLI: it reports its version, then shows where it runs and the first line it
// is given, and stays.
async function writeAgent(binDir, name) {
  const file = path.join(binDir, name);
  await writeFile(
    file,
    [
      "#!/bin/sh",
      `if [ "$1" = "--version" ]; then echo "${name} 9.9.9 (stand-in)"; exit 0; fi`,
      'echo "CWD:[$(pwd)]"',
      // The hint the real CLI shows below its input box once it takes a prompt.
      'echo "? for shortcuts"',
      "IFS= read -r line",
      'echo "PROMPT:[$line]"',
      "sleep 60",
      "",
    ].join("\n"),
  );
  await chmod(file, 0o755);
  return file;
}

describe("the Cockpit for every day", () => {
  let bin;
  const cockpit = useCockpit({
    token: TOKEN,
    env: async () => {
      bin = await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-agents-"));
      await writeAgent(bin, "claude");
      // No agy: the default program of the spec's dialog is not installed here. A PATH of
      // the system folders only, so no agent CLI of the machine is found either.
      return { ...GIT_ENV, PATH: `${bin}:/usr/local/bin:/usr/bin:/bin` };
    },
    permissions: ["clipboard-read", "clipboard-write"],
  });

  beforeEach(() => deleteAllSessions(cockpit.daemon));
  after(async () => {
    if (bin) await rm(bin, { recursive: true, force: true });
  });

  const card = (page, id) => page.locator(`[data-testid="session-card"][data-session-id="${id}"]`);
  const open = (viewport, options = {}) =>
    cockpit.openPage({ viewport, signedIn: true, ...options });

  for (const [size, viewport] of SIZES) {
    test(`${size}: the new-agent dialog offers what is installed and says why a start failed`, async () => {
      const { page, problems } = await open(viewport);
      await page.getByRole("button", { name: "새 에이전트" }).click();
      const dialog = page.getByRole("dialog", { name: "새 AI 에이전트 시작" });
      const program = dialog.getByLabel("실행할 CLI 명령어");
      // The first installed agent CLI is chosen; agy is listed, not choosable, with its hint.
      await waitFor(async () => (await program.inputValue()) === "claude", "claude chosen");
      assert.equal(await program.locator('option[value="agy"]').isDisabled(), true);
      assert.match(await dialog.getByTestId("install-hints").textContent(), /agy 미설치/);
      assert.match(await program.locator('option[value="claude"]').textContent(), /9\.9\.9/);
      await screenshot(page, `${size}-dialog-new-agent`);

      // The program disappears before the start: the daemon's reason shows in the dialog, which
      // stays open with what was filled in.
      const cli = path.join(bin, "claude");
      await unlink(cli);
      try {
        await dialog.getByLabel("에이전트 이름").fill(`missing-${size}`);
        await dialog.getByRole("button", { name: "에이전트 기동" }).click();
        const error = dialog.getByTestId("new-agent-error");
        await error.waitFor();
        assert.match(await error.textContent(), /^에이전트 생성 실패: .*claude/);
        assert.equal(await dialog.getByLabel("에이전트 이름").inputValue(), `missing-${size}`);
        await screenshot(page, `${size}-dialog-new-agent-error`);
      } finally {
        await writeAgent(bin, "claude");
      }
      assert.equal((await api(cockpit.daemon, "GET", "/api/sessions")).body, null);
      await page.keyboard.press("Escape");
      assert.deepEqual(problems, []);
      await page.close();
    });

    test(`${size}: figures, Korean labels, rename, and the app's own question before a kill`, async () => {
      const { daemon } = cockpit;
      const busy = await createSession(daemon, {
        name: "busy",
        command: "sh",
        args: ["-c", "sh -c 'while :; do :; done' & wait"],
      });
      const { page, problems } = await open(viewport);
      const other = await open(DESKTOP);
      const busyCard = card(page, busy.id);
      await busyCard.waitFor();
      assert.equal(await busyCard.getByTestId("state-text").textContent(), "실행 중");
      // The session's whole process tree: the spinning child shows as the session's CPU.
      await waitFor(async () => {
        const text = await busyCard.getByTestId("card-usage").textContent();
        const [, cpu, mb] = text.match(/^CPU ([\d.]+)% · ([\d.]+)MB$/) ?? [];
        return Number(cpu) > 5 && Number(mb) > 0;
      }, "the busy session's CPU on its card", 30_000);

      // Renamed in place; the other page hears of it through the event stream.
      const name = `이름-${size}`;
      if (size === "desktop") await busyCard.getByRole("button", { name: /^이름 변경/ }).click();
      else await busyCard.getByTestId("card-name").dblclick();
      await busyCard.getByTestId("rename-field").fill(name);
      await busyCard.getByTestId("rename-field").press("Enter");
      await busyCard.getByTestId("card-name").getByText(name, { exact: true }).waitFor();
      await card(other.page, busy.id).getByTestId("card-name").getByText(name).waitFor();
      assert.equal((await api(daemon, "GET", `/api/sessions/${busy.id}`)).body.name, name);

      // The Shellpad's picker: state in Korean, no empty "()" for a session without a role.
      await page.getByRole("button", { name: "Shellpad", exact: true }).click();
      const picker = page.getByRole("combobox", { name: "세션 선택" });
      assert.equal(await picker.locator("option").first().textContent(), `${name} - 실행 중`);
      await page.getByTestId("shellpad-usage").getByText(/^CPU [\d.]+% · [\d.]+MB$/).waitFor();
      await page.getByRole("button", { name: "콕핏", exact: true }).click();
      assert.doesNotMatch(await page.locator("body").innerText(), RAW_WORDS);

      // Kill asks in the app's own dialog; "취소" keeps the session.
      await busyCard.getByRole("button", { name: /^종료/ }).click();
      await answerConfirm(page, new RegExp(`'${name}' 세션을 종료하시겠습니까`), false);
      assert.equal((await api(daemon, "GET", `/api/sessions/${busy.id}`)).status, 200);
      await busyCard.getByRole("button", { name: /^종료/ }).click();
      await answerConfirm(page, /세션을 종료하시겠습니까/);
      await busyCard.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
      assert.deepEqual(other.problems, []);
      await other.page.close();
      await page.close();
    });

    test(`${size}: search, links and copy in a card's terminal`, async () => {
      const { daemon } = cockpit;
      const link = `${daemon.base}/healthz`;
      const s = await createSession(daemon, {
        name: "words",
        command: "sh",
        args: [
          "-c",
          // The hyperlink comes once the page draws live output: a screen snapshot keeps
          // no hyperlinks.
          `echo 'alpha needle omega'; echo 'see ${link} here'; read go; ` +
            `printf '\\033]8;;${link}?osc\\033\\\\open the hyperlink\\033]8;;\\033\\\\\\n'; sleep 60`,
        ],
      });
      const { page, problems } = await open(viewport);
      const terminal = card(page, s.id).getByTestId("terminal");
      await waitForTerminal(terminal, /see http/);

      // Search: a match is selected, a missing word is said so, Escape closes the field.
      await card(page, s.id).getByRole("button", { name: /검색$/ }).click();
      const field = card(page, s.id).getByRole("textbox", { name: /검색어$/ });
      await field.fill("needle");
      await field.press("Enter");
      await card(page, s.id).locator(".xterm-selection div").first().waitFor();
      // The match is the terminal's selection: Ctrl+Shift+C there copies it.
      await page.evaluate(() => navigator.clipboard.writeText(""));
      await terminal.locator("textarea").focus();
      await page.keyboard.press("Control+Shift+C");
      await waitFor(
        async () => (await page.evaluate(() => navigator.clipboard.readText())) === "needle",
        "the searched word copied",
      );
      await field.fill("no-such-word");
      await card(page, s.id).getByText("결과 없음").waitFor();
      await field.press("Escape");
      await field.waitFor({ state: "detached" });

      // Copy on select: a double click selects a word, which goes to the clipboard.
      await page.evaluate(() => navigator.clipboard.writeText(""));
      const row = terminal.locator(".xterm-rows > div").filter({ hasText: "alpha needle omega" });
      const box = await row.boundingBox();
      await page.mouse.dblclick(box.x + 3, box.y + box.height / 2);
      await waitFor(
        async () => (await page.evaluate(() => navigator.clipboard.readText())) === "alpha",
        "the selected word copied",
      );

      // The address is a link: a click opens it in a new tab.
      const linkRow = terminal.locator(".xterm-rows > div").filter({ hasText: "see http" });
      const rowBox = await linkRow.boundingBox();
      const cell = rowBox.width / (await terminal.getAttribute("data-size")).split("x").map(Number)[0];
      const [popup] = await Promise.all([
        page.context().waitForEvent("page"),
        (async () => {
          await page.mouse.move(rowBox.x + cell * 8, rowBox.y + rowBox.height / 2);
          await page.mouse.click(rowBox.x + cell * 8, rowBox.y + rowBox.height / 2);
        })(),
      ]);
      await popup.waitForLoadState();
      assert.equal(popup.url(), link);
      assert.equal(await popup.evaluate(() => window.opener), null);
      await popup.close();

      // A program's own hyperlink (OSC 8) opens the same way, with no native question first.
      await terminal.locator("textarea").focus();
      await page.keyboard.press("Enter");
      await waitForTerminal(terminal, /open the hyperlink/);
      const osc = terminal.locator(".xterm-rows > div").filter({ hasText: "open the hyperlink" });
      const oscBox = await osc.boundingBox();
      const [oscPopup] = await Promise.all([
        page.context().waitForEvent("page"),
        (async () => {
          await page.mouse.move(oscBox.x + cell * 3, oscBox.y + oscBox.height / 2);
          await page.mouse.click(oscBox.x + cell * 3, oscBox.y + oscBox.height / 2);
        })(),
      ]);
      await oscPopup.waitForLoadState();
      assert.equal(oscPopup.url(), `${link}?osc`);
      assert.equal(await oscPopup.evaluate(() => window.opener), null);
      await oscPopup.close();
      assert.deepEqual(problems, []);
      await page.close();
    });

    test(`${size}: a task started as an agent in the chosen repository, given the task`, async () => {
      const { daemon } = cockpit;
      const repo = await makeRepo(daemon, `repo-${size}`, { "README.md": "# r\n" });
      const title = `로그인 수정 ${size}`;
      await api(daemon, "POST", "/api/tasks", {
        id: `task-agent-${size}`,
        title,
        description: "쿠키 만료를 고칩니다",
        role: "Backend",
        status: "TODO",
      });
      const { page, problems } = await open(viewport);
      await page.getByRole("button", { name: "태스크", exact: true }).click();
      const taskCard = page.getByTestId("task-card").filter({ hasText: title });
      await taskCard.getByRole("button", { name: "에이전트 실행" }).click();
      const dialog = page.getByTestId("dispatch-dialog");
      await waitFor(
        async () => (await dialog.getByTestId("program").inputValue()) === "claude",
        "the installed agent chosen",
      );
      await dialog.getByTestId("work-folder").selectOption({ label: `repo-${size}` });
      await screenshot(page, `${size}-dialog-dispatch`);
      await dialog.getByRole("button", { name: "에이전트 실행" }).click();
      await dialog.waitFor({ state: "detached" });

      const task = await waitFor(
        async () =>
          (await api(daemon, "GET", "/api/tasks")).body.find(
            (t) => t.title === title && t.assigned_session_id,
          ),
        "the task's session",
      );
      const { body: agent } = await api(daemon, "GET", `/api/sessions/${task.assigned_session_id}`);
      assert.equal(agent.command, "claude");
      assert.equal(agent.cwd, repo);
      await waitForOutput(daemon, agent.id, /PROMPT:\[로그인 수정 \w+: 쿠키 만료를 고칩니다\]/);
      assert.match(agent.last_output_snippet + "", /CWD:\[/);
      assert.deepEqual(problems, []);
      await page.close();
    });

    test(`${size}: the approval card, Y and N only while something is pending`, async () => {
      const { daemon } = cockpit;
      const asker = await createSession(daemon, {
        name: "asker",
        command: "sh",
        // Answered, it clears the screen, so no question is left on it.
        args: [
          "-c",
          "printf 'Do you want to proceed? [y/n] '; read a; printf '\\033[2J\\033[H'; echo \"ANSWER=$a\"; sleep 60",
        ],
      });
      const idle = await createSession(daemon, { name: "idle", command: "sh", args: ["-c", "sleep 60"] });
      const { page, problems } = await open(viewport);
      const askerCard = card(page, asker.id);
      await askerCard.getByTestId("state-text").getByText("승인 대기").waitFor();
      // What is asked shows on the card and in the banner; without the approval route's answer
      // (404 on a daemon that has none), the state's detail, in Korean.
      const route = await api(daemon, "GET", `/api/sessions/${asker.id}/approval`);
      const summary =
        route.status === 200 && route.body.summary ? route.body.summary : "작업 승인 필요";
      await askerCard.getByTestId("approval-card").getByTestId("approval-summary").getByText(summary).waitFor();
      await page
        .getByTestId("banner")
        .getByTestId("approval-card")
        .getByTestId("approval-summary")
        .getByText(summary)
        .waitFor();
      assert.equal(await askerCard.getByRole("button", { name: /^승인 \[Y\]/ }).isEnabled(), true);
      assert.equal(await card(page, idle.id).getByRole("button", { name: /^승인 \[Y\]/ }).isDisabled(), true);
      assert.equal(await card(page, idle.id).getByRole("button", { name: /^거부 \[N\]/ }).isDisabled(), true);
      await screenshot(page, `${size}-approval-card`);

      // The Shellpad shows it too.
      await page.getByRole("button", { name: "Shellpad", exact: true }).click();
      await page.getByRole("combobox", { name: "세션 선택" }).selectOption(asker.id);
      await page
        .locator(".shellpad-view")
        .getByTestId("approval-card")
        .getByTestId("approval-summary")
        .getByText(summary)
        .waitFor();
      await page.getByRole("button", { name: "콕핏", exact: true }).click();

      await askerCard.getByRole("button", { name: /^승인 \[Y\]/ }).click();
      await waitForOutput(daemon, asker.id, /ANSWER=y/);
      await askerCard.getByTestId("approval-card").waitFor({ state: "detached", timeout: 15_000 });
      await waitFor(
        async () => await askerCard.getByRole("button", { name: /^승인 \[Y\]/ }).isDisabled(),
        "Y disabled once nothing is pending",
        15_000,
      );
      assert.deepEqual(problems, []);
      await page.close();
    });

    test(`${size}: moving between cards from the keyboard, and the light theme`, async () => {
      const { daemon } = cockpit;
      const ids = [];
      for (const n of ["one", "two", "three"])
        ids.push((await createSession(daemon, { name: n, command: "sh", args: ["-c", "sleep 60"] })).id);
      const { page, problems } = await open(viewport, { colorScheme: "light" });
      await card(page, ids[2]).waitFor();
      // The cards in the order the page shows them.
      ids.splice(0, 3, ...(await page.getByTestId("session-card").evaluateAll((els) => els.map((e) => e.dataset.sessionId))));
      const focusedCard = () =>
        page.evaluate(() => document.activeElement?.closest("[data-session-id]")?.getAttribute("data-session-id"));
      await card(page, ids[0]).getByTestId("terminal").click();
      await page.keyboard.press("Alt+ArrowRight");
      assert.equal(await focusedCard(), ids[1]);
      await page.keyboard.press("Alt+ArrowRight");
      await page.keyboard.press("Alt+ArrowLeft");
      assert.equal(await focusedCard(), ids[1]);
      await page.keyboard.press("Alt+ArrowUp");
      assert.equal(await focusedCard(), size === "phone" ? ids[0] : ids[1]);
      // In a dialog over the cards, the keys stay the field's: the focus does not leave it.
      await page.getByRole("button", { name: "새 에이전트" }).click();
      const nameField = page.getByRole("dialog", { name: "새 AI 에이전트 시작" }).getByLabel("에이전트 이름");
      await nameField.focus();
      await page.keyboard.press("Alt+ArrowRight");
      assert.equal(await nameField.evaluate((el) => el === document.activeElement), true);
      await page.keyboard.press("Escape");
      await nameField.waitFor({ state: "detached" });

      // The system asks for light: the page and its terminals are light.
      const lightness = (rgb) => {
        const [r, g, b] = rgb.match(/\d+/g).map(Number);
        return (r + g + b) / 3;
      };
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.ok(lightness(bg) > 200, `a light page, not ${bg}`);
      const termBg = await card(page, ids[0])
        .locator(".xterm-viewport")
        .evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.ok(lightness(termBg) > 200, `a light terminal, not ${termBg}`);
      await screenshot(page, `${size}-light-cockpit`);
      await page.getByRole("button", { name: "계정", exact: true }).click();
      await page.getByTestId("account-card").first().waitFor();
      await screenshot(page, `${size}-light-accounts`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  test("phone: the key row's Enter runs a command recalled with ↑", async () => {
    const { daemon } = cockpit;
    const s = await createSession(daemon, { name: "sh", command: "bash", args: ["--norc", "-i"] });
    const { page, problems } = await open(PHONE);
    await page.getByRole("button", { name: "Shellpad", exact: true }).click();
    const compose = page.getByLabel("Shellpad 한글 조합 깨짐 방지 버퍼 (Enter로 전송)");
    await compose.fill("echo RUN-$((40+2))");
    await compose.press("Enter");
    await waitForOutput(daemon, s.id, /RUN-42/);
    await page.getByRole("button", { name: "위 화살표" }).click();
    await page.getByRole("button", { name: "Enter", exact: true }).click();
    // Run twice: typed, then recalled and run from the row ("RUN-42" is not in the command line).
    await waitForOutput(daemon, s.id, /RUN-42[\s\S]*RUN-42/);
    await screenshot(page, "phone-shellpad-keys");
    assert.deepEqual(problems, []);
    await page.close();
  });

  // Last: it restarts the daemon.
  test("samples are marked; a store the user emptied stays empty after a restart", async () => {
    const { page, problems } = await open(DESKTOP);
    await page.getByRole("button", { name: "계정", exact: true }).click();
    const accounts = page.getByTestId("account-card");
    await accounts.first().waitFor();
    assert.equal(await accounts.getByTestId("sample-tag").count(), await accounts.count());
    // Emptied through the page, each after the app's own question.
    for (let left = await accounts.count(); left > 0; left--) {
      await accounts.first().getByRole("button", { name: "계정 삭제" }).click();
      await answerConfirm(page, /계정을 삭제하시겠습니까/);
      await waitFor(async () => (await accounts.count()) === left - 1, `${left - 1} accounts left`);
    }
    for (const t of (await api(cockpit.daemon, "GET", "/api/tasks")).body ?? [])
      await api(cockpit.daemon, "DELETE", `/api/tasks/${t.id}`);
    await page.close();

    await cockpit.daemon.stop({ keepHome: true });
    const daemon = await cockpit.restartDaemon();
    assert.equal((await api(daemon, "GET", "/api/tasks")).body, null);
    assert.equal((await api(daemon, "GET", "/api/accounts")).body.accounts, null);
    const again = await open(DESKTOP);
    await again.page.getByRole("button", { name: "태스크", exact: true }).click();
    await again.page.getByTestId("column-TODO").getByText("태스크 없음").waitFor();
    assert.equal(await again.page.getByTestId("task-card").count(), 0);
    await again.page.getByRole("button", { name: "계정", exact: true }).click();
    await again.page.getByText("등록된 계정이 없습니다", { exact: false }).waitFor();
    assert.deepEqual(problems, []);
    assert.deepEqual(again.problems, []);
    await again.page.close();
  });
});
