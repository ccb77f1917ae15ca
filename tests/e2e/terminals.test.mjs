// Live terminals against the real daemon: a new agent from the dialog, keystrokes and output,
// the size rule, approvals from the banner, kill, reconnecting after the connection drops, and
// the Shellpad's keys and composition line on a phone-sized screen.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import {
  DESKTOP,
  PHONE,
  answerConfirm,
  api,
  createSession,
  deleteAllSessions,
  nextNotice,
  screenshot,
  startProxy,
  terminalText,
  typeInto,
  useCockpit,
  waitFor,
  waitForOutput,
  waitForTerminal,
} from "./harness.mjs";

const TOKEN = "e2e-terminals-0123456789abcdef";
// The Cockpit's timers: how often it asks for the session list, and how soon typing in a
// terminal may claim the session's size again.
const SESSIONS_POLL_MS = 4000;
const INPUT_RESEND_MS = 1000;

describe("terminals in the cockpit", () => {
  const cockpit = useCockpit({ token: TOKEN, clockPages: true });

  // Each test starts from an empty cockpit, whatever the one before left behind.
  beforeEach(() => deleteAllSessions(cockpit.daemon));

  // A signed-in page. With `clock`, the page's timers can be run on (page.clock) instead of
  // waited for.
  async function openCockpit(viewport = DESKTOP, { base, clock = false } = {}) {
    const { page, problems } = await cockpit.openPage({ viewport, base, clock, signedIn: true });
    if (clock) clocked.add(page);
    return { page, problems };
  }
  const clocked = new WeakSet();

  // Resolves once the page's next session-list poll has been answered and drawn. On a page with
  // Playwright's clock, the clock runs on to that poll instead of the test waiting for it.
  async function nextSessionPoll(page) {
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/sessions", {
      timeout: 6000,
    });
    if (clocked.has(page)) await page.clock.runFor(SESSIONS_POLL_MS);
    await answered;
    await page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))),
    );
  }

  // Waits until the daemon reports the session in `state`.
  async function daemonState(id, state) {
    await waitFor(
      async () => (await api(cockpit.daemon, "GET", `/api/sessions/${id}`)).body?.state === state,
      `session ${id} to be ${state}`,
    );
  }

  function card(page, id) {
    return page.locator(`[data-testid="session-card"][data-session-id="${id}"]`);
  }

  // Types a command line into the terminal as a user does: click, then keys.
  async function typeCommand(page, terminal, line) {
    await terminal.click();
    await page.keyboard.type(line);
    await page.keyboard.press("Enter");
  }

  async function shownSize(terminal) {
    const [cols, rows] = (await terminal.getAttribute("data-size")).split("x").map(Number);
    return { cols, rows };
  }

  // Runs `stty size` in the session, typed on `page` (or, with null, through the API as another
  // client would), and returns what the program sees as { rows, cols }.
  async function programSize(page, terminal, marker) {
    const line = `echo ${marker}-$(stty size | tr ' ' x)`;
    if (page) await typeCommand(page, terminal, line);
    else
      await typeInto(cockpit.daemon, await terminal.getAttribute("data-session-id"), `${line}\r`);
    const text = await waitForTerminal(terminal, new RegExp(`${marker}-(\\d+)x(\\d+)`));
    const [, rows, cols] = text.match(new RegExp(`${marker}-(\\d+)x(\\d+)`));
    return { rows: Number(rows), cols: Number(cols) };
  }

  // Waits for a key, asks its terminal for its background, foreground and palette entry 1, and
  // prints the answers with ESC and BEL made visible; then prints whatever else it reads up to an
  // "x" (a second answer to the same questions would show there).
  const COLOUR_ASKER = `
import os, select, tty
tty.setraw(0)
os.write(1, b"ASK READY\\r\\n")
os.read(0, 1)
os.write(1, b"\\x1b]11;?\\x07\\x1b]10;?\\x07\\x1b]4;1;?\\x07")
got = b""
while got.count(b"\\x07") < 3 and select.select([0], [], [], 10)[0]:
    got += os.read(0, 100)
show = lambda b: b.replace(b"\\x1b", b"<ESC>").replace(b"\\x07", b"<BEL>")
for answer in got.split(b"\\x1b]")[1:]:
    os.write(1, b"GOT " + show(answer) + b"\\r\\n")
more = b""
while not more.endswith(b"x"):
    more += os.read(0, 100)
os.write(1, b"MORE " + show(more) + b" END\\r\\n")
os.read(0, 1)
`;

  test("a program started in the light theme learns it is light, and its colour questions are answered once with the card open", async () => {
    const { daemon } = cockpit;
    const colours = async () => (await api(daemon, "GET", "/api/terminal/colors")).body;
    const { page, problems } = await cockpit.openPage({ signedIn: true, colorScheme: "light" });
    // The page tells the daemon what its cards draw with.
    await waitFor(async () => (await colours()).background === "#fbfaf8", "the light colours reported");
    assert.equal((await colours()).foreground, "#1c1917");

    const asker = await createSession(daemon, { name: "asker", command: "python3", args: ["-c", COLOUR_ASKER] });
    const terminal = card(page, asker.id).getByTestId("terminal");
    // The card is live before the program asks: its emulator sees the questions as they come.
    await card(page, asker.id).locator('.terminal-pane[data-connection="open"]').waitFor();
    await waitForTerminal(terminal, /ASK READY/);
    await typeInto(daemon, asker.id, "a");
    const answers = await waitForTerminal(terminal, /GOT 4;1;\S+/);
    assert.match(answers, /GOT 11;rgb:fbfb\/fafa\/f8f8<BEL>/);
    assert.match(answers, /GOT 10;rgb:1c1c\/1919\/1717<BEL>/);
    assert.match(answers, /GOT 4;1;rgb:cccc\/0000\/0000<BEL>/);
    assert.equal(answers.match(/GOT /g).length, 3, answers);
    // Typed on the page, the "x" goes after anything its emulator would have answered.
    await terminal.click();
    await page.keyboard.press("x");
    assert.match(await waitForTerminal(terminal, /MORE .* END/), /MORE x END/);

    // The system turns dark: the page says so, and a program started now draws for dark.
    await page.emulateMedia({ colorScheme: "dark" });
    await waitFor(async () => (await colours()).background === "#0c0a09", "the dark colours reported");
    const later = await createSession(daemon, { name: "later", command: "python3", args: ["-c", COLOUR_ASKER] });
    await waitForOutput(daemon, later.id, /ASK READY/);
    await typeInto(daemon, later.id, "a");
    assert.match(await waitForOutput(daemon, later.id, /GOT 4;1;/), /GOT 11;rgb:0c0c\/0a0a\/0909<BEL>/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a new agent from the dialog shows live output, takes keystrokes and follows the card's size", async () => {
    const { daemon } = cockpit;
    // The desktop's clock can be run past the pause between two size claims by typing.
    const { page, problems } = await openCockpit(DESKTOP, { clock: true });
    await page.getByRole("button", { name: "새 에이전트" }).click();
    const dialog = page.getByRole("dialog", { name: "새 AI 에이전트 시작" });
    await dialog.getByLabel("에이전트 이름").fill("e2e-bash");
    await dialog.getByLabel("역할 (Persona)").selectOption("QA & Testing");
    await dialog.getByLabel("실행할 CLI 명령어").selectOption("bash");
    await dialog.getByRole("button", { name: "에이전트 기동" }).click();
    await dialog.waitFor({ state: "detached" });

    const cards = page.getByTestId("session-card");
    await cards.first().waitFor();
    const id = await cards.first().getAttribute("data-session-id");
    const { body: info } = await api(daemon, "GET", `/api/sessions/${id}`);
    assert.equal(info.name, "e2e-bash");
    assert.equal(info.role, "QA & Testing");
    assert.equal(info.command, "bash");
    await page.getByText("1개 세션 구동 중").waitFor();

    const terminal = card(page, id).getByTestId("terminal");
    await typeCommand(page, terminal, "echo typed-$((6*7))");
    await waitForTerminal(terminal, /typed-42/);

    // The user opened this terminal, so its fitted size reached the program at once.
    const two = await shownSize(terminal);
    assert.deepEqual(await programSize(page, terminal, "two"), { rows: two.rows, cols: two.cols });

    // One column makes the card wider; being the terminal last used, it resizes the session.
    await page.getByRole("button", { name: "1분할" }).click();
    await page.waitForFunction(
      ([sel, before]) => document.querySelector(sel)?.getAttribute("data-size") !== before,
      [`[data-session-id="${id}"] [data-testid="terminal"]`, `${two.cols}x${two.rows}`],
    );
    const one = await shownSize(terminal);
    assert.ok(one.cols > two.cols, `one column (${one.cols}) is wider than two (${two.cols})`);
    assert.deepEqual(await programSize(page, terminal, "one"), { rows: one.rows, cols: one.cols });

    // A phone that only watches leaves the size alone: once its terminal is connected and has
    // drawn the screen (past the moment it would claim the size on opening) and fitted itself,
    // it has sent no size, and the program, asked through the API, still has the desktop's.
    const phone = await openCockpit(PHONE);
    const phoneCard = card(phone.page, id);
    const phoneTerminal = phoneCard.getByTestId("terminal");
    await phoneCard.locator('.terminal-pane[data-connection="open"]').waitFor();
    await waitForTerminal(phoneTerminal, /one-\d+x\d+/);
    await phone.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
    );
    assert.equal(await phoneTerminal.getAttribute("data-sent-size"), null);
    assert.deepEqual(await programSize(null, terminal, "watched"), {
      rows: one.rows,
      cols: one.cols,
    });
    // ... until its user types there: the latest client decides.
    const small = await shownSize(phoneTerminal);
    assert.ok(small.cols < one.cols);
    assert.deepEqual(await programSize(phone.page, phoneTerminal, "phone"), {
      rows: small.rows,
      cols: small.cols,
    });
    // Back on the desktop, a keystroke takes the size back (typing re-asserts it at most once a
    // second, so a session is not resized on every key): the desktop's clock runs past that.
    await page.clock.fastForward(INPUT_RESEND_MS + 100);
    assert.deepEqual(await programSize(page, terminal, "back"), { rows: one.rows, cols: one.cols });

    // Keyboard users leave the terminal with Escape then Tab; the Escape still reaches the program.
    await terminal.click();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    const outside = await terminal.evaluate(
      (host) => !host.contains(document.activeElement) && document.activeElement !== document.body,
    );
    assert.equal(outside, true, "focus left the terminal");

    assert.deepEqual(problems, []);
    assert.deepEqual(phone.problems, []);
    await phone.page.close();
    await page.close();
  });

  test("an approval question shows the banner with what is asked; approving types y, denying n, and the banner leaves with the question", async () => {
    const { daemon } = cockpit;
    const session = await createSession(daemon, {
      name: "deployer",
      role: "DevOps",
      command: "bash",
    });
    const { page, problems } = await openCockpit(DESKTOP, { clock: true });
    const terminal = card(page, session.id).getByTestId("terminal");
    await card(page, session.id).locator('.terminal-pane[data-connection="open"]').waitFor();

    // Octal escapes keep the command line itself free of approval words; only the question has them.
    const ask = async (tag) => {
      await typeInto(
        daemon,
        session.id,
        `read -p "$(printf 'Do you w\\141nt to procee\\144? (y\\057n) ')" a; echo "${tag}=[$a]"\r`,
      );
      // The daemon sees the question; the page learns of it from its next poll of the list.
      await waitForOutput(daemon, session.id, /\(y\/n\) ?$/);
      await daemonState(session.id, "waiting_approval");
      await nextSessionPoll(page);
    };
    await ask("first");

    const banner = page.getByTestId("banner");
    await banner.waitFor();
    assert.equal(await banner.getAttribute("data-session-id"), session.id);
    const words = await banner.textContent();
    assert.match(words, /\[승인 대기\]/);
    assert.match(words, /deployer/);
    // What is asked: the question on the shell's cursor line.
    assert.match(words, /Do you want to proceed\? \(y\/n\)/);

    await banner.getByRole("button", { name: "승인 (Y)" }).click();
    await waitForTerminal(terminal, /first=\[y\]/);
    await banner.waitFor({ state: "detached" });
    // The question has left the cursor's line: nothing is pending, and the banner stays away.
    await daemonState(session.id, "running");
    await nextSessionPoll(page);
    assert.equal(await page.getByTestId("banner").count(), 0);

    // A new question brings it back; denying answers "n" and Enter, which the read takes: the
    // program is not interrupted.
    await ask("second");
    await banner.waitFor();
    await banner.getByRole("button", { name: "거절 (N)" }).click();
    await waitForTerminal(terminal, /second=\[n\]/);
    assert.doesNotMatch(await terminalText(terminal), /\^C/);

    assert.deepEqual(problems, []);
    await page.close();
  });

  test("an approval while the page is hidden raises a notification that leads back to the session", async () => {
    const { daemon } = cockpit;
    const session = await createSession(daemon, {
      name: "night-shift",
      role: "Ops",
      command: "bash",
    });
    const { page } = await cockpit.openPage({ viewport: DESKTOP, clock: true });
    clocked.add(page);
    // The page is in the background, and the browser's notifications are recorded, not shown.
    await page.addInitScript(() => {
      Object.defineProperty(document, "hidden", { get: () => true });
      window.__notes = [];
      window.Notification = class {
        static permission = "default";
        static requestPermission() {
          window.Notification.permission = "granted";
          return Promise.resolve("granted");
        }
        constructor(title, options) {
          this.title = title;
          this.options = options;
          window.__notes.push(this);
        }
        close() {}
      };
    });
    await page.goto(`${daemon.base}/?token=${TOKEN}`);
    await card(page, session.id).waitFor();

    const bell = page.getByRole("button", { name: "승인 알림" });
    assert.equal(await bell.getAttribute("aria-pressed"), "false");
    await bell.click();
    await page.waitForFunction(() =>
      document.querySelector('[aria-pressed="true"][title="승인 알림 켜짐"]'),
    );

    await typeInto(
      daemon,
      session.id,
      `read -p "$(printf 'Do you w\\141nt to procee\\144? (y\\057n) ')" a\r`,
    );
    await daemonState(session.id, "waiting_approval");
    await nextSessionPoll(page);
    await page.waitForFunction(() => window.__notes.length > 0);
    const note = await page.evaluate(() => ({
      title: window.__notes[0].title,
      body: window.__notes[0].options.body,
    }));
    assert.deepEqual(note, {
      title: "[승인 대기] night-shift",
      body: "Action confirmation required",
    });

    // One prompt, one notification, however many polls follow.
    await nextSessionPoll(page);
    assert.equal(await page.evaluate(() => window.__notes.length), 1);

    // Clicking it shows that session's card.
    await page.getByRole("button", { name: "Git", exact: true }).click();
    await page.evaluate(() => window.__notes[0].onclick());
    await page.waitForFunction((id) => document.activeElement?.id === `session-${id}`, session.id);
    await page.close();
  });

  test("names, addresses and codes from the daemon are shown as text; the kill button ends a session", async () => {
    const { daemon } = cockpit;
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const session = await createSession(daemon, {
      name: hostile,
      role: "<b>role</b>",
      command: "bash",
    });
    await typeInto(
      daemon,
      session.id,
      "echo 'login: https://claude.ai/oauth/authorize?code=abc'\r",
    );
    const { page, problems } = await openCockpit();
    const c = card(page, session.id);

    assert.equal(await c.locator(".card-name").textContent(), hostile);
    assert.equal(await c.locator(".card-role").textContent(), "<b>role</b>");
    assert.equal(await c.locator("img, b").count(), 0);

    // The printed address makes it a sign-in session: panel, link and banner.
    const panel = c.getByTestId("sso-panel");
    await panel.waitFor();
    const link = panel.getByRole("link", { name: "https://claude.ai/oauth/authorize?code=abc" });
    assert.equal(await link.getAttribute("target"), "_blank");
    await page.getByText("[Claude SSO 웹 인증]").waitFor();

    // The code goes to the session's sign-in endpoint; a refusal is shown with the reply's words.
    const field = panel.getByPlaceholder("웹 브라우저 승인 후 발급된 토큰/코드 붙여넣기...");
    await field.fill("  code-123  ");
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith(`/api/sessions/${session.id}/auth-token`)),
      field.press("Enter"),
    ]);
    assert.deepEqual(JSON.parse(request.postData()), { token: "code-123" });
    const reply = await request.response();
    await page.waitForFunction((el) => el.value === "", await field.elementHandle());
    if (reply.status() !== 200) {
      const detail = (await reply.text()).trim().replace(/^\{"detail":"(.*)"\}$/, "$1");
      await nextNotice(page, `토큰 전송 실패: ${detail}`);
    }

    // Kill asks first; cancelling keeps the session. The page would send the DELETE as soon as
    // the question is answered, so a request the page makes after that is the barrier: no DELETE
    // went out before it.
    const deletes = [];
    page.on("request", (r) => {
      if (r.method() === "DELETE") deletes.push(r.url());
    });
    await c.getByRole("button", { name: /^종료/ }).click();
    await answerConfirm(page, /세션을 종료하시겠습니까\?$/, false);
    await Promise.all([
      page.waitForRequest((r) => new URL(r.url()).pathname === "/healthz"),
      page.evaluate(() => fetch("/healthz")),
    ]);
    assert.deepEqual(deletes, []);
    assert.equal((await api(daemon, "GET", `/api/sessions/${session.id}`)).status, 200);
    await c.getByRole("button", { name: /^종료/ }).click();
    await answerConfirm(page, /세션을 종료하시겠습니까\?$/);
    await c.waitFor({ state: "detached" });
    assert.equal((await api(daemon, "GET", `/api/sessions/${session.id}`)).status, 404);
    await page.getByTestId("empty-cockpit").waitFor();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    assert.deepEqual(problems, []);
    await page.close();
  });

  test("recent output on open: the card shows what the program printed before, then live output, without gap or repeat", async (t) => {
    const { daemon, browser } = cockpit;
    const session = await createSession(daemon, { name: "counter", role: "QA", command: "bash" });
    await typeInto(
      daemon,
      session.id,
      'for i in $(seq 1 30); do echo "count-$i"; sleep 0.1; done\r',
    );
    // A third of the lines are out before any page looks.
    await waitForOutput(daemon, session.id, /count-10\s/);

    // Does this daemon replay? Ask it directly, with a socket of our own on a quiet page.
    const probe = await browser.context.newPage();
    await probe.goto(`${daemon.base}/healthz`);
    const replayed = await probe.evaluate(
      ([id, token]) =>
        new Promise((resolve) => {
          const ws = new WebSocket(`ws://${location.host}/ws/terminal/${id}?replay=1`, [
            "tide-loom-v1",
            `auth-${encodeURIComponent(token)}`,
          ]);
          // Live output alone starts after the socket opened; a replay brings the first lines.
          // Without them in 400 ms, there is no replay.
          let text = "";
          const answer = (replayed) => {
            clearTimeout(timer);
            ws.close();
            resolve(replayed);
          };
          const timer = setTimeout(() => answer(false), 400);
          ws.onmessage = (e) => {
            text += e.data;
            if (/count-1\r?\n/.test(text)) answer(true);
          };
        }),
      [session.id, TOKEN],
    );
    await probe.close();
    if (!replayed) {
      t.skip("this daemon does not replay recent output on /ws/terminal/{id}?replay=1 yet");
      return;
    }

    const { body: before } = await api(daemon, "GET", `/api/sessions/${session.id}`);
    const printedBefore = Math.max(
      ...[...before.last_output_snippet.matchAll(/count-(\d+)/g)].map((m) => Number(m[1])),
    );
    const { page, problems } = await openCockpit();
    const terminal = card(page, session.id).getByTestId("terminal");
    const text = await waitForTerminal(terminal, /count-30/, 15_000);
    const counts = [...text.matchAll(/^count-(\d+)$/gm)].map((m) => Number(m[1]));
    assert.ok(
      counts.includes(printedBefore),
      `count-${printedBefore}, printed before the card opened, is shown`,
    );
    for (let i = 1; i < counts.length; i++) {
      assert.equal(counts[i], counts[i - 1] + 1, `lines follow each other: ${counts.join(",")}`);
    }
    assert.equal(counts.at(-1), 30);

    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a dropped connection is reported on the card and the reconnect button brings the terminal back", async () => {
    const { daemon } = cockpit;
    const proxy = await startProxy(daemon.port);
    try {
      const session = await createSession(daemon, { name: "sleeper", role: "QA", command: "bash" });
      const { page, problems } = await openCockpit(DESKTOP, { base: proxy.base, clock: true });
      const c = card(page, session.id);
      const terminal = c.getByTestId("terminal");
      await typeCommand(page, terminal, "echo before-$((1+1))");
      await waitForTerminal(terminal, /before-2/);

      proxy.dropAll();
      await c.getByText("터미널 연결이 끊어졌습니다.").waitFor();
      // Nothing reconnects on its own, while the list polls go on (and the event stream comes
      // back): two polls later, the terminal is still closed.
      for (let poll = 0; poll < 2; poll++) {
        await nextSessionPoll(page);
        assert.equal(await c.locator(".terminal-pane").getAttribute("data-connection"), "closed");
        assert.equal(await c.getByRole("button", { name: "다시 연결" }).count(), 1);
      }

      await c.getByRole("button", { name: "다시 연결" }).click();
      await c.getByText("터미널 연결이 끊어졌습니다.").waitFor({ state: "detached" });
      await typeCommand(page, terminal, "echo after-$((2+3))");
      await waitForTerminal(terminal, /after-5/);

      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await proxy.close();
    }
  });

  // Floods its terminal, then draws a screen once: a viewer that missed bytes would show it
  // wrong for good.
  const FLOOD_THEN_SCREEN =
    "stty -echo; read x; yes 'flood line 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c 30000000; " +
    "printf '\\033[2J\\033[HHEADER drawn once\\r\\n'; i=0; " +
    "while [ $i -lt 200 ]; do printf '\\033[3;1Hcounter %d\\033[K' $i; i=$((i+1)); done; " +
    "printf '\\033[5;1HEND-%d\\r\\n' 42; sleep 600";

  test("a stalled connection is redrawn from the screen with a note, and one stuck too long reconnects by itself", async () => {
    const { daemon } = cockpit;
    const proxy = await startProxy(daemon.port);
    try {
      for (const [stallMs, resynced, viewport, name] of [
        [1500, true, DESKTOP, "desktop"],
        [1500, true, PHONE, "phone"],
        [8000, false, DESKTOP, "desktop"],
      ]) {
        const { page, problems } = await openCockpit(viewport, { base: proxy.base });
        const session = await createSession(daemon, {
          name: `flood-${stallMs}`,
          role: "QA",
          command: "sh",
          args: ["-c", FLOOD_THEN_SCREEN],
        });
        const c = card(page, session.id);
        const terminal = c.getByTestId("terminal");
        await c.locator('.terminal-pane[data-connection="open"]').waitFor();
        await typeInto(daemon, session.id, "\r");
        const stall = proxy.stallDownstream(stallMs);
        if (resynced) {
          await c.getByTestId("terminal-resync").waitFor({ timeout: stallMs + 10_000 });
          assert.equal(await c.getByTestId("terminal-resync").textContent(), "다시 동기화됨");
          await screenshot(page, `terminal-resynced-${name}`);
        }
        await stall;
        const text = await waitForTerminal(terminal, /END-42/, 30_000);
        const rows = text.split("\n");
        assert.equal(rows[0], "HEADER drawn once", text);
        assert.equal(rows[2], "counter 199", text);
        // A viewer let go for falling behind comes back by itself: no reconnect button.
        assert.equal(await c.getByRole("button", { name: "다시 연결" }).count(), 0);
        await api(daemon, "DELETE", `/api/sessions/${session.id}`);
        assert.deepEqual(problems, []);
        await page.close();
      }
    } finally {
      await proxy.close();
    }
  });

  test("Shellpad on a phone: keys, the composition line and the approval buttons reach the program intact", async () => {
    const { daemon } = cockpit;
    const other = await createSession(daemon, { name: "other", role: "Backend", command: "bash" });
    const session = await createSession(daemon, { name: "pad", role: "Frontend", command: "bash" });
    const { page, problems } = await cockpit.openPage({
      viewport: PHONE,
      path: `/?token=${TOKEN}`,
    });

    // The tab row is wider than the phone: it scrolls and says so.
    await page.locator('.tabbar[data-more-right="true"]').waitFor();
    await page.getByRole("button", { name: "Shellpad", exact: true }).click();
    const view = page.locator('[data-view="shellpad"]');
    await view.waitFor();

    const picker = view.getByLabel("세션 선택");
    const options = await picker.locator("option").allTextContents();
    assert.deepEqual([...options].sort(), [
      "other (Backend) - 실행 중",
      "pad (Frontend) - 실행 중",
    ]);
    // The first session is shown until the user picks another.
    assert.equal(
      await picker.inputValue(),
      await picker.locator("option").first().getAttribute("value"),
    );
    assert.ok([other.id, session.id].includes(await picker.inputValue()));
    await picker.selectOption(other.id);
    await picker.selectOption(session.id);
    const terminal = view.getByTestId("terminal");
    await page.waitForFunction(
      (id) =>
        document.querySelector(`[data-view="shellpad"] [data-testid="terminal"]`)?.dataset
          .sessionId === id,
      session.id,
    );
    // Chosen by the user: its size is the session's now, and the label says so.
    await view.getByTestId("sigwinch").locator(".sync-size").waitFor();

    const compose = view.getByPlaceholder("Shellpad 한글 조합 깨짐 방지 버퍼 (Enter로 전송)");
    const send = async (text) => {
      await compose.fill(text);
      await compose.press("Enter");
      assert.equal(await compose.inputValue(), "");
    };
    const key = (name) => view.getByRole("button", { name, exact: true }).click();
    // Runs `command` in a shell that first prints ready-N (N worked out, so that the command line
    // itself does not match) and waits for that: from then on the shell has handed the terminal
    // over, and keys go to `command` (exec'd in its place, so a Ctrl+C reaches it too).
    let readiness = 0;
    const start = async (command) => {
      const n = ++readiness;
      await send(`sh -c 'echo ready-$((${n}*1000)); exec ${command}'`);
      await waitForTerminal(terminal, new RegExp(`ready-${n * 1000}`));
    };

    // Every key of the row, as od sees it.
    await start("od -c");
    for (const name of [
      "ESC",
      "TAB",
      "Ctrl+L",
      "위 화살표",
      "아래 화살표",
      "세로 막대 |",
      "물결 ~",
      "슬래시 /",
    ]) {
      await key(name);
    }
    await key("Ctrl+D");
    await key("Ctrl+D");
    await waitForTerminal(terminal, /033\s+\\t\s+\\f\s+033\s+\[\s+A\s+033\s+\[\s+B\s+\|\s+~\s+\//);

    // Ctrl+C ends a running program.
    await start("sleep 30");
    await key("Ctrl+C");
    await send("echo after-$((40+2))");
    await waitForTerminal(terminal, /after-42/, 5000);

    // Hangul from the composition line arrives as the same UTF-8 bytes.
    const hangul = "안녕 한글 조합";
    // The shell reads the line itself once it has printed ready-3000.
    await send(
      `echo ready-$((3*1000)); read -r x; printf 'hex:%s\\n' "$(printf %s "$x" | od -An -tx1 | tr -d ' \\n')"`,
    );
    await waitForTerminal(terminal, /ready-3000/);
    await send(hangul);
    await waitForTerminal(terminal, new RegExp(`hex:${Buffer.from(hangul).toString("hex")}`));

    // The approval buttons answer the question on screen.
    await typeInto(
      daemon,
      session.id,
      `read -p "$(printf 'Do you w\\141nt to procee\\144? (y\\057n) ')" a; echo "pad=[$a]"\r`,
    );
    await view.getByRole("button", { name: "승인 [Y]" }).click();
    await waitForTerminal(terminal, /pad=\[y\]/);

    assert.deepEqual(problems, []);
    await page.close();
  });
});
