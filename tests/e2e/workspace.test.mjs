// The workspace views against the real daemon: the task board from creation through dispatch to
// DONE, the git review of a real repository with copy and commit, the account pool and the Claude
// sign-in with a stand-in CLI, the radar, and the watch preview answering a waiting session.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  DESKTOP,
  PHONE,
  STAND_IN_SIGN_IN_URL,
  GIT_ENV,
  api,
  createSession,
  git,
  makeRepo,
  typeInto,
  answerConfirm,
  nextNotice,
  useCockpit,
  waitFor,
  waitForOutput,
  waitForTerminal,
  writeClaudeStandIn,
} from "./harness.mjs";

const TOKEN = "e2e-workspace-0123456789abcdef";
// How long the git review's copy button says it copied.
const COPIED_MS = 2000;

describe("workspace views", () => {
  // The daemon finds the stand-in Claude CLI first on its PATH.
  let bin;
  const cockpit = useCockpit({
    token: TOKEN,
    env: async () => {
      bin = await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-bin-"));
      await writeClaudeStandIn(bin);
      return { ...GIT_ENV, PATH: `${bin}:${process.env.PATH}` };
    },
    permissions: ["clipboard-read", "clipboard-write"],
    clockPages: true,
  });
  let daemon;
  let repo;

  before(async () => {
    daemon = cockpit.daemon;
    repo = await makeRepo(daemon, "app", {
      "src/server/api.ts": "export const a = 1;\nexport const b = 2;\n",
      "README.md": "# app\n",
    });
  });

  after(async () => {
    if (bin) await rm(bin, { recursive: true, force: true });
  });

  // A signed-in page on `tab` that records script errors and any native dialog. With `clock`,
  // the page's timers can be run on (page.clock) instead of waited for.
  async function openTab(tabLabel, viewport = DESKTOP, { clock = false } = {}) {
    const opened = await cockpit.openPage({ viewport, clock, signedIn: true });
    await opened.page.getByRole("button", { name: tabLabel, exact: true }).click();
    return opened;
  }

  const tasksOnServer = async () => (await api(daemon, "GET", "/api/tasks")).body ?? [];

  test("task board: create, dispatch and watch the task reach DONE; edit, move, delete", async () => {
    const { page, problems } = await openTab("태스크");
    const column = (status) => page.getByTestId(`column-${status}`);
    const card = (title) =>
      page
        .getByTestId("task-card")
        .filter({ has: page.getByRole("heading", { name: title, exact: true }) });
    const heading = (status, title) =>
      column(status).getByRole("heading", { name: title, exact: true });

    // The seed tasks, marked as samples; none is in progress, as no agent works on them.
    await column("TODO").getByText("회원 인증 API 리팩토링").waitFor();
    await column("TODO").getByText("다크모드 테마 토글 버그 수정").waitFor();
    await column("DONE").getByText("CI/CD 파이프라인 자동화").waitFor();
    assert.equal(await column("TODO").getByTestId("column-count").textContent(), "2");
    assert.equal(await column("IN_PROGRESS").getByTestId("column-count").textContent(), "0");
    assert.equal(await page.getByTestId("task-card").getByTestId("sample-tag").count(), 3);
    assert.equal(await page.getByText("에이전트 작업 수행 중...").count(), 0);

    // Two tasks created back to back get IDs of their own; markup in a title stays text.
    const title = "<b>웹훅</b> & 예외 처리";
    for (const t of [title, "second task"]) {
      await page.getByRole("button", { name: "새 태스크 추가" }).click();
      const dialog = page.getByTestId("task-dialog");
      await dialog.getByRole("heading", { name: "새 칸반 태스크 생성" }).waitFor();
      await dialog.getByPlaceholder("예: 결제 모듈 웹훅 예외 처리").fill(t);
      await dialog.locator("select").selectOption("Backend");
      await dialog
        .getByPlaceholder("에이전트가 수행해야 할 구체적인 내용을 입력하세요.")
        .fill(`do ${t}`);
      await dialog.getByRole("button", { name: "생성" }).click();
      await dialog.waitFor({ state: "detached" });
      await card(t).waitFor();
    }
    const created = (await tasksOnServer()).filter((t) => [title, "second task"].includes(t.title));
    assert.equal(created.length, 2);
    for (const t of created) assert.match(t.id, /^task-\d{4}$/);
    assert.notEqual(created[0].id, created[1].id);
    assert.equal(await card(title).locator(".task-title").textContent(), title);
    assert.equal(await card(title).locator("b").count(), 0);

    // Dispatch to the launch shell: the notice comes, the card moves to IN PROGRESS, and when
    // its session ends the event stream moves it to DONE without a reload of the page.
    await page.evaluate(() => (window.__sameDocument = true));
    await card(title).getByRole("button", { name: "에이전트 실행" }).click();
    const dispatch = page.getByTestId("dispatch-dialog");
    await dispatch.getByTestId("program").selectOption("shell");
    await dispatch.getByRole("button", { name: "에이전트 실행" }).click();
    await dispatch.waitFor({ state: "detached" });
    await heading("IN_PROGRESS", title).waitFor();
    await column("IN_PROGRESS").getByText("에이전트 작업 수행 중...").first().waitFor();
    await nextNotice(page, "태스크가 에이전트에 할당되어 실행되었습니다! 콕핏 탭에서 확인하세요.");
    const dispatched = await waitFor(
      async () => (await tasksOnServer()).find((t) => t.title === title && t.assigned_session_id),
      "the dispatched task's session",
    );
    // The launch line, then the task typed in as the first command line.
    await waitForOutput(daemon, dispatched.assigned_session_id, /시작\.\.\.[\s\S]*\[task-\d{4}\]/);
    await typeInto(daemon, dispatched.assigned_session_id, "exit\r");
    await heading("DONE", title).waitFor({ timeout: 15_000 });
    assert.equal(await page.evaluate(() => window.__sameDocument), true);

    // Edit the second task.
    await card("second task").getByRole("button", { name: "태스크 수정" }).click();
    const edit = page.getByTestId("task-dialog");
    await edit.getByRole("heading", { name: "태스크 수정" }).waitFor();
    await edit.getByPlaceholder("예: 결제 모듈 웹훅 예외 처리").fill("second task, edited");
    await edit.getByRole("button", { name: "저장" }).click();
    await card("second task, edited").waitFor();

    // Drag it to DONE.
    await card("second task, edited").dragTo(column("DONE"));
    await heading("DONE", "second task, edited").waitFor();
    await waitFor(
      async () =>
        (await tasksOnServer()).find((t) => t.title === "second task, edited")?.status === "DONE",
      "the dragged task stored as DONE",
    );

    // Delete it after the app's own confirmation.
    await card("second task, edited").getByRole("button", { name: "태스크 삭제" }).click();
    await answerConfirm(page, /^태스크를 삭제하시겠습니까\?$/);
    await card("second task, edited").waitFor({ state: "detached" });
    assert.equal(
      (await tasksOnServer()).some((t) => t.title.startsWith("second task")),
      false,
    );
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("task board on a phone: columns stacked, moves through the status menu", async () => {
    const { page, problems } = await openTab("태스크", PHONE);
    const todo = page.getByTestId("column-TODO");
    await todo.getByText("회원 인증 API 리팩토링").waitFor();
    // The sample tasks say so on a phone too.
    const sample = todo.getByTestId("task-card").filter({ hasText: "회원 인증 API 리팩토링" });
    assert.equal(await sample.getByTestId("sample-tag").textContent(), "샘플");
    const boxes = await Promise.all(
      ["TODO", "IN_PROGRESS", "DONE"].map((s) => page.getByTestId(`column-${s}`).boundingBox()),
    );
    assert.ok(boxes[0].y < boxes[1].y && boxes[1].y < boxes[2].y, "columns stacked");
    assert.equal(boxes[0].x, boxes[1].x);

    const menu = todo
      .getByTestId("task-card")
      .filter({ hasText: "회원 인증 API 리팩토링" })
      .getByRole("combobox", { name: "상태 이동" });
    await menu.selectOption("IN_PROGRESS");
    await page.getByTestId("column-IN_PROGRESS").getByText("회원 인증 API 리팩토링").waitFor();
    // The board moves the card at once; the daemon stores the move when its request arrives.
    await waitFor(
      async () => (await tasksOnServer()).find((t) => t.id === "task-1")?.status === "IN_PROGRESS",
      "the moved task stored as IN_PROGRESS",
    );
    await api(daemon, "PATCH", "/api/tasks/task-1", { status: "TODO" });
    // The change made elsewhere arrives through the event stream.
    await todo.getByText("회원 인증 API 리팩토링").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("git review: repositories, coloured patch, copy the message, commit from the view", async () => {
    await writeFile(
      path.join(repo, "src/server/api.ts"),
      "export const a = 1;\nexport const b = 3;\n",
    );
    await writeFile(path.join(repo, "<img src=x onerror=alert(1)>.txt"), "markup\n");
    const { page, problems } = await openTab("Git", DESKTOP, { clock: true });
    // With nothing chosen, the projects folder itself is reviewed: it is no repository, and is
    // said to be none (no branch, not clean, no message to suggest).
    await page
      .getByTestId("git-empty")
      .getByText("이 폴더는 Git 저장소가 아닙니다. 위 목록에서 저장소를 고르세요.")
      .waitFor();
    assert.equal(await page.getByTestId("git-branch").textContent(), "저장소 아님");
    assert.equal(await page.getByText("변경 사항 없음 (Clean)").count(), 0);
    assert.equal(await page.getByTestId("git-suggestion").count(), 0);

    await page.getByTestId("git-project").selectOption({ label: "app" });
    const files = page.getByTestId("git-file");
    await files.filter({ hasText: "src/server/api.ts" }).waitFor();
    assert.equal(await files.count(), 2);
    assert.match(await page.getByTestId("git-totals").textContent(), /수정된 파일: 2개\+3-1/);
    assert.equal(await page.getByTestId("git-branch").textContent(), "main");
    // File states in Korean (the API keeps its words).
    assert.equal(await files.first().locator(".file-status").getAttribute("title"), "수정");
    await page.locator(".file-status-text").getByText("수정", { exact: true }).waitFor();
    // The suggestion says it is a template.
    await page.locator(".git-suggestion-label").getByText("템플릿").waitFor();
    // Markup in a file name is shown as text.
    await files.filter({ hasText: "<img src=x onerror=alert(1)>.txt" }).waitFor();
    assert.equal(await page.locator(".git-files img").count(), 0);

    // The first file is selected, its patch drawn line by line in colour.
    const patch = page.getByTestId("git-patch");
    await patch.locator(".patch-del").filter({ hasText: "-export const b = 2;" }).waitFor();
    const colours = await patch.evaluate((el) =>
      ["patch-add", "patch-del", "patch-context"].map((c) => {
        const line = el.querySelector(`.${c}`);
        return line ? getComputedStyle(line).backgroundColor : null;
      }),
    );
    assert.match(colours[0], /rgba\(34, 197, 94/);
    assert.match(colours[1], /rgba\(239, 68, 68/);
    assert.equal(colours[2], "rgba(0, 0, 0, 0)");

    // Keyboard: the next file.
    await page.getByTestId("git-file-list").focus();
    await page.keyboard.press("ArrowDown");
    await patch.getByText("+markup").waitFor();

    // Copy the suggested message.
    const message = await page.getByTestId("git-suggestion").textContent();
    assert.equal(
      message,
      "feat(server): implement backend services for Kanban, Git review & auto-switch (2 files)",
    );
    await page.getByRole("button", { name: "복사", exact: true }).click();
    await page.getByRole("button", { name: "복사됨" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), message);
    // The label says so for two seconds of the page's clock.
    await page.clock.runFor(COPIED_MS);
    await page.getByRole("button", { name: "복사", exact: true }).waitFor({ timeout: 4000 });

    // Commit with an edited message; the review reloads clean.
    const box = page.getByRole("textbox", { name: "커밋 메시지" });
    assert.equal(await box.inputValue(), message);
    await box.fill("feat: e2e commit <from the view>");
    await page.getByRole("button", { name: "전체 커밋" }).click();
    await page.getByTestId("git-outcome").getByText("성공적으로 커밋되었습니다.").waitFor();
    await page.getByText("변경 사항 없음 (Clean)").waitFor();
    assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "feat: e2e commit <from the view>");
    assert.equal(git(repo, "status", "--porcelain"), "");
    assert.equal(await box.inputValue(), "chore: update workspace (clean)");

    // Nothing left to commit: the daemon's refusal is shown, not alerted.
    assert.equal(await page.getByRole("button", { name: "전체 커밋" }).isDisabled(), true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("git review of thousands of files and a 5 MB patch stays windowed and responsive", async () => {
    const name = (i) => `many/f${String(i).padStart(4, "0")}.txt`;
    const initial = { "data/big.txt": "" };
    for (let i = 0; i < 3000; i++) initial[name(i)] = `${i}\n`;
    const big = await makeRepo(daemon, "big", initial);
    const lines = Array.from({ length: 100_000 }, (_, i) => `line ${i} ${"x".repeat(40)}`);
    await writeFile(path.join(big, "data/big.txt"), lines.join("\n") + "\n");
    await Promise.all(
      Array.from({ length: 3000 }, (_, i) => writeFile(path.join(big, name(i)), `${i}\nchanged\n`)),
    );
    const { page, problems } = await openTab("Git");
    await page.getByTestId("git-project").selectOption({ label: "big" });
    const list = page.getByTestId("git-file-list");
    await list.getByText("data/big.txt").waitFor({ timeout: 30_000 });
    assert.match(await page.getByTestId("git-totals").textContent(), /수정된 파일: 3001개/);
    const drawnFiles = await page.getByTestId("git-file").count();
    assert.ok(drawnFiles < 100, `${drawnFiles} file rows in the document`);

    // The 5 MB patch: only the rows in view exist, and its end can be reached.
    const patch = page.getByTestId("git-patch");
    await patch.getByText("+line 0 x").waitFor();
    assert.ok((await patch.locator(".patch-line").count()) < 200);
    await patch.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await patch.getByText("+line 99999 x").waitFor();

    // The end of the file list, by keyboard.
    await list.focus();
    await page.keyboard.press("End");
    await list.getByText("many/f2999.txt").waitFor();
    await patch.getByText("+changed").waitFor();
    await patch.getByText(" 2999").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("accounts: add, toggle the automatic switch, delete; Claude status and sign-in", async () => {
    const { page, problems } = await openTab("계정");
    const cards = page.getByTestId("account-card");
    await cards.filter({ hasText: "Claude Primary Account" }).waitFor();
    assert.equal(await cards.count(), 3);
    // The seeded accounts are samples, and none is in use.
    assert.equal(await cards.getByTestId("sample-tag").count(), 3);
    assert.equal(await page.getByText("사용 중").count(), 0);
    const primary = cards.filter({ hasText: "Claude Primary Account" });
    assert.equal(await primary.getByTestId("account-status").textContent(), "정상");
    await primary.getByText("215 reqs · 490k tokens").waitFor();
    await primary.getByText("zq-m...keys").waitFor();
    await primary.getByText("한도 정상").waitFor();
    await page.getByTestId("claude-badge").getByText("인증 필요").waitFor();

    // Add.
    await page.getByRole("button", { name: "계정 등록" }).click();
    const dialog = page.getByTestId("account-dialog");
    await dialog.locator("select").selectOption("Codex");
    await dialog.getByPlaceholder("예: Claude Work Account (Secondary)").fill("<i>Codex</i> Work");
    await dialog.getByLabel("API Key 또는 OAuth Token").fill("sk-codex-1234567890");
    await dialog.getByRole("button", { name: "등록" }).click();
    const added = cards.filter({ hasText: "<i>Codex</i> Work" });
    await added.waitFor();
    await added.getByText("sk-c...7890").waitFor();
    await added.getByText("Codex · 우선순위 4").waitFor();
    const stored = (await api(daemon, "GET", "/api/accounts")).body.accounts.find(
      (a) => a.name === "<i>Codex</i> Work",
    );
    assert.match(stored.id, /^codex-\d{4}$/);
    assert.equal(stored.priority, 4);

    // Toggle off and on.
    const toggle = page.getByTestId("auto-switch");
    assert.equal(await toggle.textContent(), "자동 스위칭: ON (활성)");
    await toggle.click();
    await page.getByTestId("auto-switch").getByText("자동 스위칭: OFF").waitFor();
    assert.equal((await api(daemon, "GET", "/api/accounts")).body.auto_switch_enabled, false);
    await toggle.click();
    await page.getByTestId("auto-switch").getByText("자동 스위칭: ON (활성)").waitFor();
    assert.equal((await api(daemon, "GET", "/api/accounts")).body.auto_switch_enabled, true);

    // Delete after the app's own confirmation; "no" first keeps it.
    await added.getByRole("button", { name: "계정 삭제" }).click();
    await answerConfirm(page, /^계정을 삭제하시겠습니까\?$/, false);
    assert.equal(await added.count(), 1);
    await added.getByRole("button", { name: "계정 삭제" }).click();
    await answerConfirm(page, /^계정을 삭제하시겠습니까\?$/);
    await added.waitFor({ state: "detached" });
    assert.equal(
      (await api(daemon, "GET", "/api/accounts")).body.accounts.some((a) => a.id === stored.id),
      false,
    );

    // An account added elsewhere appears through the event stream.
    await api(daemon, "POST", "/api/accounts", { provider: "Grok", name: "From the API" });
    await cards.filter({ hasText: "From the API" }).waitFor();

    // The CLI signs in: the status panel after a refresh.
    await mkdir(path.join(daemon.home, ".claude"), { recursive: true });
    await writeFile(
      path.join(daemon.home, ".claude", ".credentials.json"),
      JSON.stringify({ claudeAiOauth: { accessToken: "sk-ant-oat01-e2e" } }),
    );
    await page.getByRole("button", { name: "새로고침" }).click();
    await page.getByTestId("claude-badge").getByText("SSO 인증 완료").waitFor();
    await page
      .getByText(
        "조직: Anthropic Claude (pro tier) · 플랜: PRO · 인증방식: OAuth 2.0 (Browser SSO)",
      )
      .waitFor();

    // The browser sign-in runs the stand-in CLI in a session; its code goes in from the cockpit.
    // Success is said only of a login session still running a moment after it started.
    await page.getByRole("button", { name: "SSO 웹 로그인 시작 🚀" }).click();
    await nextNotice(page, "Claude Code SSO 로그인 세션이 생성되었습니다!");
    await page.waitForFunction(() => window.location.hash === "#cockpit");
    const login = await waitFor(async () => {
      const { body } = await api(daemon, "GET", "/api/sessions");
      return (body ?? []).find((s) => s.name === "Claude-SSO-Login" && s.auth_url);
    }, "the sign-in session with its address");
    assert.equal(login.auth_url, STAND_IN_SIGN_IN_URL);
    await page.getByRole("button", { name: "콕핏", exact: true }).click();
    const loginCard = page.locator(`[data-testid="session-card"][data-session-id="${login.id}"]`);
    const field = loginCard.getByPlaceholder("웹 브라우저 승인 후 발급된 토큰/코드 붙여넣기...");
    await field.fill("e2e-code-42");
    await field.press("Enter");
    await waitForOutput(daemon, login.id, /CODE:\[e2e-code-42\]/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("radar: the first theme marked, a click scopes it, the ticket starts an agent", async () => {
    const { page, problems } = await openTab("레이더");
    const themes = page.getByTestId("theme-card");
    await themes.first().waitFor();
    assert.equal(await themes.count(), 4);
    assert.equal(await themes.first().getAttribute("aria-pressed"), "true");
    await page.getByText("왼쪽에서 클러스터를 선택하여 AI 스코핑을 확인하세요.").waitFor();
    const first = await themes.first().textContent();
    assert.match(first, /18명 요청/);
    assert.match(first, /임팩트: 95\/100 · 난이도\(Effort\): 60\/100/);
    assert.match(first, /“토큰 소진 시 자동으로 백업 계정으로 전환되면 좋겠어요”/);

    await themes.nth(2).click();
    await page.getByTestId("ticket-id").getByText("TICKET-106").waitFor();
    const ticket = page.getByTestId("ticket");
    await ticket.getByText("Real-time Git Diff Inspector & AI Commit Generator").waitFor();
    await ticket.getByText("frontend/src/components/GitReviewView").waitFor();
    assert.equal(await themes.nth(2).getAttribute("aria-pressed"), "true");

    await page.getByRole("button", { name: "이 스펙으로 에이전트 자동 시작 (Frontend)" }).click();
    await nextNotice(page, "에이전트(Agent-TICKET-106)가 성공적으로 시작되었습니다! 콕핏 탭에서 확인하세요.");
    const agent = await waitFor(async () => {
      const { body } = await api(daemon, "GET", "/api/sessions");
      return (body ?? []).find((s) => s.name === "Agent-TICKET-106");
    }, "the ticket's agent");
    assert.equal(agent.role, "Frontend");
    assert.equal(agent.command, "bash");
    // The prompt's lines were typed into its shell, as its card in the Cockpit shows. (The
    // session's 300-byte snippet cannot tell: bash's replies to those lines may fill it.)
    await page.getByRole("button", { name: "콕핏", exact: true }).click();
    const card = page.locator(`[data-testid="session-card"][data-session-id="${agent.id}"]`);
    await waitForTerminal(
      card.getByTestId("terminal"),
      /대상 파일: pkg\/server\/server, frontend\/src\/components\/GitReviewView/,
    );
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("watch: the glance finds the waiting session; approve, deny and dictated replies reach it", async () => {
    const script =
      "trap 'echo INTERRUPTED' INT; while :; do read -r -p 'Do you want to proceed? ' a; " +
      'echo "ANSWER:[$a]"; done';
    const waiting = await createSession(daemon, {
      name: "Agent-Watch",
      role: "QA",
      command: "bash",
      args: ["-c", script],
    });
    const { page, problems } = await openTab("Watch");
    const sent = [];
    page.on("request", (req) => {
      if (req.url().endsWith("/api/watch/action")) sent.push(JSON.parse(req.postData()));
    });
    await page.getByTestId("watch-prompt").getByText("⚠️ 승인 요청 대기").waitFor();
    // What is asked, as the approval's summary: the question on the program's cursor line.
    await page.getByTestId("watch-prompt").getByText("Do you want to proceed?").waitFor();
    assert.match(await page.getByTestId("watch-clock").textContent(), /^\d{2}:\d{2}$/);

    // One answer each, the one the question takes: "y", then "n", never an interrupt.
    await page.getByRole("button", { name: "승인 [Y]" }).click();
    await waitForOutput(daemon, waiting.id, /ANSWER:\[y\]/);
    // The question again on its cursor's line, and the watch's next glance has seen it: an
    // answer before that would find nothing asked, and a dictated reply would go to the first
    // session listed instead.
    const askedAgain = async () => {
      await waitFor(
        async () =>
          (await api(daemon, "GET", `/api/sessions/${waiting.id}/approval`)).status === 200,
        "the question asked again",
      );
      await page.waitForResponse(async (r) => {
        if (!r.url().endsWith("/api/watch/glance")) return false;
        return (await r.json()).latest_approval_session_id === waiting.id;
      });
    };
    await askedAgain();
    await page.getByRole("button", { name: "거절 [N]" }).click();
    await waitForOutput(daemon, waiting.id, /ANSWER:\[n\]/);
    await askedAgain();
    await page.getByRole("button", { name: "“테스트 먼저”" }).click();
    await waitForOutput(daemon, waiting.id, /ANSWER:\[테스트 먼저\]/);
    assert.deepEqual(
      sent.map((b) => [b.session_id, b.action, b.text]),
      [
        [waiting.id, "approve", null],
        [waiting.id, "deny", null],
        [waiting.id, "voice_reply", "테스트 먼저"],
      ],
    );
    assert.doesNotMatch((await api(daemon, "GET", `/api/sessions/${waiting.id}`)).body.last_output_snippet, /INTERRUPTED/);
    await api(daemon, "DELETE", `/api/sessions/${waiting.id}`);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
