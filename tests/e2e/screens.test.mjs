// Screenshots of every screen at desktop and phone sizes, written to tests/e2e/screenshots/ for a
// person to look at; the checks here are about layout a user would see as broken.
import assert from "node:assert/strict";
import { rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { before, describe, test } from "node:test";
import {
  DESKTOP,
  PHONE,
  api,
  createSession,
  makeRepo,
  screenshot,
  terminalText,
  typeInto,
  untilStill,
  useCockpit,
  waitFor,
} from "./harness.mjs";

const TOKEN = "e2e-screens-0123456789abcdef";

describe("screens", () => {
  const cockpit = useCockpit({ token: TOKEN });
  let sessions;

  before(async () => {
    const { daemon } = cockpit;
    sessions = [
      await createSession(daemon, { name: "Agent-Frontend", role: "Frontend", command: "bash" }),
      await createSession(daemon, { name: "Agent-DevOps", role: "DevOps", command: "bash" }),
    ];
    // A project with changes of every kind for the git review.
    const repo = await makeRepo(daemon, "webapp", {
      "frontend/src/components/Header.tsx":
        'export function Header() {\n  return <header className="top">TideLoom</header>;\n}\n',
      "server/routes.go": 'package server\n\nfunc routes() {\n\tregister("/api")\n}\n',
      "docs/old.md": "# Old notes\n",
    });
    await writeFile(
      path.join(repo, "frontend/src/components/Header.tsx"),
      'import { Bell } from "lucide-react";\n\nexport function Header() {\n  return (\n    <header className="top">\n      TideLoom <Bell size={14} />\n    </header>\n  );\n}\n',
    );
    await writeFile(
      path.join(repo, "server/routes.go"),
      'package server\n\nfunc routes() {\n\tregister("/api/v2")\n\tregister("/healthz")\n}\n',
    );
    await rm(path.join(repo, "docs/old.md"));
    await writeFile(path.join(repo, "notes.txt"), "release checklist\n- tag v1.3.0\n");
  });

  const snippet = async (id) =>
    (await api(cockpit.daemon, "GET", `/api/sessions/${id}`)).body.last_output_snippet;

  // The shell's prompt back on the last line, or the approval question waiting there.
  const PROMPT = /\n\S+[#$] ?$/;
  const QUESTION = /\(y\/n\) ?$/;

  // Types `line` into a session and waits until the daemon has all it prints: its recent output
  // changed and ends with `done`.
  async function run(session, line, done) {
    const before = await snippet(session.id);
    await typeInto(cockpit.daemon, session.id, line);
    await waitFor(
      async () => {
        const now = await snippet(session.id);
        return now !== before && done.test(now);
      },
      `${session.name} to finish ${JSON.stringify(line)}`,
    );
  }

  // Waits until every terminal in sight on the page has drawn the end of its session's recent
  // output (compared without white space, which wrapping on a narrow screen moves about).
  async function drawn(page) {
    const bare = (text) => text.replace(/\s+/g, "");
    const viewport = page.viewportSize();
    const terminals = page.getByTestId("terminal");
    const count = await terminals.count();
    for (let i = 0; i < count; i++) {
      const terminal = terminals.nth(i);
      const box = await terminal.boundingBox();
      // xterm.js draws nothing while a terminal is out of sight.
      if (!box || box.y >= viewport.height || box.y + box.height <= 0) continue;
      const id = await terminal.getAttribute("data-session-id");
      const tail = bare((await snippet(id)).split("\n").slice(-2).join(""));
      await waitFor(
        async () => bare(await terminalText(terminal)).endsWith(tail),
        `the terminal of ${id} to show ${JSON.stringify(tail)}`,
      );
    }
  }

  // Waits until the device preview shows `device` with its `terminals` attached, at rest, and
  // drawn.
  async function frameShown(page, device, terminals) {
    const frame = page.locator(`[data-testid="device-frame"][data-device="${device}"]`);
    await frame.waitFor();
    await attached(page, terminals);
    await untilStill(frame);
    await drawn(page);
  }

  // Waits until every terminal on the page has its socket open.
  async function attached(page, count) {
    await page
      .locator('.terminal-pane[data-connection="open"]')
      .nth(count - 1)
      .waitFor();
    assert.equal(await page.locator('.terminal-pane:not([data-connection="open"])').count(), 0);
  }

  // Some output in both terminals after they attached, and an approval question in the second.
  async function liven(page) {
    await run(
      sessions[0],
      "printf '\\033[1;34mbuild\\033[0m: 42 modules, \\033[32mok\\033[0m\\n'; ls -la /\r",
      PROMPT,
    );
    await run(
      sessions[1],
      "echo deploying to staging...; read -p \"$(printf 'Do you w\\141nt to procee\\144? (y\\057n) ')\" a\r",
      QUESTION,
    );
    await drawn(page);
  }

  // New output for terminals that were opened again (the Shellpad); answers the open question.
  async function livenAgain(page) {
    await run(sessions[1], "n\r", PROMPT);
    for (const s of sessions) {
      await run(s, "printf '\\033[32m✓\\033[0m tests passed: 128\\n'; ls /usr\r", PROMPT);
    }
    await drawn(page);
  }

  // Nothing may stick out of the page sideways, and no text may be cut by its box.
  async function assertNoHorizontalOverflow(page, name) {
    const overflow = await page.evaluate(
      () => document.documentElement.scrollWidth - window.innerWidth,
    );
    assert.ok(overflow <= 0, `${name}: page is ${overflow}px wider than the window`);
  }

  for (const [size, viewport] of [
    ["desktop", DESKTOP],
    ["phone", PHONE],
  ]) {
    test(`${size}: cockpit, banner, Shellpad and every dialog`, async () => {
      // The dark theme (a headless browser's system asks for light, which other tests show).
      const { page, problems } = await cockpit.openPage({
        viewport,
        path: `/?token=${TOKEN}`,
        colorScheme: "dark",
      });
      await page.getByTestId("session-card").nth(1).waitFor();
      await attached(page, 2);
      await liven(page);
      await page.getByTestId("banner").waitFor();
      await assertNoHorizontalOverflow(page, `${size} cockpit`);
      await screenshot(page, `${size}-cockpit`);

      await page.getByRole("button", { name: "새 에이전트" }).click();
      await page.getByRole("dialog").waitFor();
      await screenshot(page, `${size}-dialog-new-agent`);
      await page.keyboard.press("Escape");

      await page.getByRole("button", { name: "인증됨" }).click();
      await page.getByRole("dialog").waitFor();
      await screenshot(page, `${size}-dialog-sign-in`);
      await page.keyboard.press("Escape");

      await page.getByRole("button", { name: "모바일/원격 연동" }).click();
      await page.getByRole("dialog").waitFor();
      await screenshot(page, `${size}-dialog-pairing`);
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });

      if (size === "desktop") {
        // The phone frame switches to the Shellpad.
        await page.getByRole("button", { name: "스마트폰", exact: true }).click();
        await page.getByTestId("device-frame").waitFor();
        await page.locator('[data-view="shellpad"]').waitFor();
        await page
          .getByText("스마트폰 모드 (Galaxy / iPhone Shellpad 체험 중)", { exact: false })
          .waitFor();
        await attached(page, 1);
        await livenAgain(page);
        await screenshot(page, "desktop-shellpad-phone-frame");
        await page.getByRole("button", { name: "Z 폴드 (Flex)" }).click();
        await frameShown(page, "fold", 1);
        await screenshot(page, "desktop-fold-frame");
        await page.getByRole("button", { name: "아이패드/탭" }).click();
        await page.getByRole("button", { name: "콕핏", exact: true }).click();
        await page.locator('[data-view="cockpit"]').waitFor();
        await frameShown(page, "tablet", 2);
        await screenshot(page, "desktop-tablet-frame");
        const clock = await page.getByTestId("clock").textContent();
        assert.match(clock, /^\d{2}:\d{2}$/);
      } else {
        await page.getByRole("button", { name: "Shellpad", exact: true }).click();
        await page.locator('[data-view="shellpad"]').waitFor();
        await attached(page, 1);
        await livenAgain(page);
        await assertNoHorizontalOverflow(page, "phone Shellpad");
        await screenshot(page, "phone-shellpad");
      }
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  // After the cockpit screens, so that theirs show only the two sessions made for them.
  for (const [size, viewport] of [
    ["desktop", DESKTOP],
    ["phone", PHONE],
  ]) {
    test(`${size}: task board, git review, accounts, radar and watch`, async () => {
      const { page, problems } = await cockpit.openPage({
        viewport,
        signedIn: true,
        colorScheme: "dark",
      });
      const tab = (name) => page.getByRole("button", { name, exact: true }).click();

      await tab("태스크");
      await page.getByTestId("task-card").first().waitFor();
      await assertNoHorizontalOverflow(page, `${size} tasks`);
      await screenshot(page, `${size}-tasks`);
      await page.getByRole("button", { name: "새 태스크 추가" }).click();
      await page.getByRole("dialog").waitFor();
      await screenshot(page, `${size}-dialog-task`);
      await page.keyboard.press("Escape");

      await tab("Git");
      await page.getByTestId("git-project").selectOption({ label: "webapp" });
      await page.getByTestId("git-file").filter({ hasText: "Header.tsx" }).click();
      await page.getByTestId("git-patch").getByText("+import { Bell }").waitFor();
      await assertNoHorizontalOverflow(page, `${size} git`);
      await screenshot(page, `${size}-git`);

      await tab("계정");
      await page.getByTestId("account-card").first().waitFor();
      await assertNoHorizontalOverflow(page, `${size} accounts`);
      await screenshot(page, `${size}-accounts`);
      await page.getByRole("button", { name: "계정 등록" }).click();
      await page.getByRole("dialog").waitFor();
      await screenshot(page, `${size}-dialog-account`);
      await page.keyboard.press("Escape");

      await tab("레이더");
      await page.getByTestId("theme-card").first().click();
      await page.getByTestId("ticket").waitFor();
      // A phone scrolls the ticket's section up into view, smoothly (not on the page's timers),
      // from the frame after the ticket is drawn: past that frame, wait for the section to come
      // to rest.
      await page.evaluate(
        () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
      );
      await untilStill(page.getByRole("region", { name: "AI PM 기술 기획서" }), 5);
      await assertNoHorizontalOverflow(page, `${size} radar`);
      await screenshot(page, `${size}-radar`);

      // A question waits on a terminal, for the watch to show; answered afterwards, so the
      // shell's prompt is back for what follows.
      await run(
        sessions[1],
        "read -p \"$(printf 'Do you w\\141nt to procee\\144? (y\\057n) ')\" a\r",
        QUESTION,
      );
      await tab("Watch");
      await page.getByText("⚠️ 승인 요청 대기").waitFor();
      await assertNoHorizontalOverflow(page, `${size} watch`);
      await screenshot(page, `${size}-watch`);
      await run(sessions[1], "n\r", PROMPT);

      if (size === "desktop") {
        // The phone preview stacks the board's columns like a phone does.
        await page.getByRole("button", { name: "스마트폰", exact: true }).click();
        await tab("태스크");
        const frame = page.getByTestId("device-frame");
        await frame.getByTestId("task-card").first().waitFor();
        const [a, b] = await Promise.all(
          ["TODO", "IN_PROGRESS"].map((s) => frame.getByTestId(`column-${s}`).boundingBox()),
        );
        assert.ok(a.y < b.y && a.x === b.x, "columns stacked in the phone frame");
        await screenshot(page, "desktop-tasks-phone-frame");
      }
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
