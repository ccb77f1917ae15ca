// The Cockpit as a user meets it: served by the real daemon, opened in headless Chromium; signing
// in, the sign-in and pairing dialogs, and keyboard use of dialogs.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DESKTOP, api, useCockpit, waitFor } from "./harness.mjs";

const TOKEN = "e2e-token-0123456789abcdef";
// How often the Cockpit asks for the session list; it notices a daemon gone (or back) then.
const SESSIONS_POLL_MS = 4000;

describe("Cockpit served by the daemon", () => {
  const cockpit = useCockpit({ token: TOKEN, clockPages: true });

  // A fresh page without cookies that records script errors and failed requests, so a broken
  // bundle fails loudly. Pages that are refused on purpose are strangers: they come from a client
  // address of their own, so their failed sign-ins do not lock out the tests after them.
  const openPage = (options) =>
    cockpit.openPage({ clearCookies: true, failedRequests: true, ...options });

  async function modeLine(page) {
    const line = page.getByTestId("mode-line");
    await line.waitFor();
    return line.textContent();
  }

  async function sessionCookie() {
    const cookies = await cockpit.browser.context.cookies(cockpit.daemon.base);
    return cookies.find((c) => c.name === "tide_loom_session");
  }

  test("a token link signs in, sets the session cookie and leaves the address bare", async () => {
    const { page, problems } = await openPage();
    await page.goto(`${cockpit.daemon.base}/?token=${TOKEN}`);

    assert.equal(await page.title(), "TideLoom Cockpit");
    assert.equal(await modeLine(page), "🖥️ 로컬 PC 모드 · 활성: 0");
    await page.waitForFunction(() => window.location.search === "");
    assert.equal(page.url(), `${cockpit.daemon.base}/`);

    const cookie = await sessionCookie();
    assert.ok(cookie, "tide_loom_session cookie is set");
    assert.equal(cookie.httpOnly, true);
    // A random session id, never the token itself.
    assert.match(cookie.value, /^[0-9a-f]{64}$/);
    assert.notEqual(cookie.value, TOKEN);
    assert.equal(cookie.path, "/");
    assert.equal(cookie.sameSite, "Lax");

    // Without the token in the address, the cookie alone keeps the API open.
    await page.reload();
    await page.locator('.app[data-authenticated="true"]').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the opener's one-time code signs in once and leaves the address bare", async () => {
    const { status, body } = await api(cockpit.daemon, "POST", "/api/auth/code");
    assert.equal(status, 200);
    const { page, problems } = await openPage();
    await page.goto(`${cockpit.daemon.base}/?code=${body.code}`);
    await page.locator('.app[data-authenticated="true"]').waitFor();
    await page.waitForFunction(() => window.location.search === "");
    assert.match((await sessionCookie())?.value ?? "", /^[0-9a-f]{64}$/);
    assert.deepEqual(problems, []);
    await page.close();

    // Used once: the same code signs nobody in again.
    const again = await openPage({ stranger: true });
    await again.page.goto(`${cockpit.daemon.base}/?code=${body.code}`);
    await again.page.locator('.app[data-authenticated="false"]').waitFor();
    assert.equal(await sessionCookie(), undefined);
    await again.page.close();
  });

  test("a wrong token sets no cookie and the session list is refused", async () => {
    const { page, problems } = await openPage({ stranger: true });
    await page.goto(`${cockpit.daemon.base}/?token=not-the-token`);

    assert.equal(await page.title(), "TideLoom Cockpit");
    assert.equal(await sessionCookie(), undefined);
    // The held token is wrong, so GET /api/sessions answers 401 and the frame signs out.
    await page.locator('.app[data-authenticated="false"]').waitFor();
    await page.waitForFunction(() => window.location.search === "");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("client routes render the same application", async () => {
    const { page, problems } = await openPage({ stranger: true });
    await page.goto(`${cockpit.daemon.base}/some/client/route`);

    assert.equal(await page.title(), "TideLoom Cockpit");
    assert.match(await modeLine(page), /^🖥️ 로컬 PC 모드 · 활성: \d+$/);
    assert.equal(page.url(), `${cockpit.daemon.base}/some/client/route`);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the header lists the tabs and switches the view", async () => {
    const { page, problems } = await openPage();
    await page.goto(`${cockpit.daemon.base}/?token=${TOKEN}`);

    const tabs = page.locator(".tabs button");
    await tabs.first().waitFor();
    assert.deepEqual(await tabs.allTextContents(), [
      "콕핏",
      "Shellpad",
      "태스크",
      "Git",
      "계정",
      "레이더",
      "Watch",
    ]);
    await page.locator('[data-view="cockpit"]').waitFor();
    await page.getByRole("button", { name: "Git", exact: true }).click();
    await page.locator('[data-view="git"]').waitFor();
    assert.equal(
      await page.getByRole("button", { name: "Git", exact: true }).getAttribute("aria-pressed"),
      "true",
    );
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the mode line counts the sessions the daemon runs", async () => {
    const { page, problems } = await openPage();
    const auth = { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" };
    const created = await fetch(`${cockpit.daemon.base}/api/sessions`, {
      method: "POST",
      headers: auth,
      body: JSON.stringify({ name: "e2e", role: "QA", command: "sh", initial_prompt: null }),
    });
    const reply = await created.text();
    assert.equal(created.status, 200, reply);
    const { id } = JSON.parse(reply);
    try {
      await page.goto(`${cockpit.daemon.base}/?token=${TOKEN}`);
      await page.getByText("🖥️ 로컬 PC 모드 · 활성: 1", { exact: true }).waitFor();
    } finally {
      await fetch(`${cockpit.daemon.base}/api/sessions/${id}`, { method: "DELETE", headers: auth });
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the landing page offers the installer with this daemon's address", async () => {
    const { page, problems } = await openPage();
    await page.goto(`${cockpit.daemon.base}/website/`);

    assert.match(await page.title(), /TideLoom/);
    assert.equal(
      await page.locator("#install-command").textContent(),
      `curl -fsSL ${cockpit.daemon.base}/install.sh | sh`,
    );
    const installLink = page.getByRole("link", { name: "install.sh" });
    assert.equal(await installLink.getAttribute("href"), "/install.sh");
    const script = await fetch(`${cockpit.daemon.base}/install.sh`);
    assert.equal(script.status, 200);
    assert.match(await script.text(), /^#!\/bin\/sh\n/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // ---- sign-in and pairing dialogs ----

  // The same on DESKTOP at `path`.
  const openPageAt = (path, options) => openPage({ path, viewport: DESKTOP, ...options });

  // The words of an inline error in `scope`, once shown.
  async function inlineError(scope, testId) {
    const el = scope.getByTestId(testId);
    await el.waitFor();
    return el.textContent();
  }

  test("a bare address asks for the token; signing in opens the cockpit and survives a reload", async () => {
    const { page, problems } = await openPageAt("/", { stranger: true });
    const dialog = page.getByRole("dialog", { name: "TideLoom 보안 인증" });
    await dialog.waitFor();
    await page.locator('.app[data-authenticated="false"]').waitFor();
    assert.equal(await page.getByRole("link", { name: "로그인하기" }).count(), 1);

    const field = dialog.getByLabel("내 PC 데스크톱 앱 액세스 토큰 (선택)");
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await field.getAttribute("placeholder"), "서버 config.env의 TIDE_LOOM_AUTH_TOKEN");
    // The field takes the focus, so the token can be pasted at once.
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);

    await field.fill("wrong-token");
    await dialog.getByRole("button", { name: "저장 및 인증" }).click();
    // Said in the dialog itself, which stays open for another try.
    assert.equal(await inlineError(dialog, "sign-in-error"), "인증 실패: 유효하지 않은 토큰입니다.");
    assert.equal(await dialog.isVisible(), true);

    await field.fill(`  ${TOKEN}  `);
    await dialog.getByRole("button", { name: "저장 및 인증" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.locator('.app[data-authenticated="true"]').waitFor();
    await page.getByRole("button", { name: "인증됨" }).waitFor();
    await page.getByText("실행 중인 에이전트가 없습니다.").waitFor();

    // The login set the cookie: after a reload (the token in memory is gone) the API still answers.
    await page.reload();
    await page.locator('.app[data-authenticated="true"]').waitFor();
    await page.getByText("0개 세션 구동 중").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0);

    // The reload forgot the token held in memory, so there is nothing to sign out of here.
    await page.getByRole("button", { name: "인증됨" }).click();
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("button", { name: "로그아웃" }).count(), 0);
    assert.equal(await dialog.getByLabel("내 PC 데스크톱 앱 액세스 토큰 (선택)").inputValue(), "");
    await dialog.getByRole("button", { name: "닫기", exact: true }).click();
    await dialog.waitFor({ state: "detached" });

    assert.deepEqual(problems, []);
    await page.close();
  });

  test("dialogs keep the keyboard inside, close on Escape and give the focus back", async () => {
    const { page, problems } = await openPageAt(`/?token=${TOKEN}`);
    await page.locator('.app[data-authenticated="true"]').waitFor();
    const opener = page.getByRole("button", { name: "새 에이전트" });
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "새 AI 에이전트 시작" });
    await dialog.waitFor();

    // Twice around the dialog with Tab and once back with Shift+Tab: focus never leaves it.
    for (let i = 0; i < 16; i++) {
      await page.keyboard.press(i % 5 === 4 ? "Shift+Tab" : "Tab");
      assert.equal(await dialog.evaluate((el) => el.contains(document.activeElement)), true);
    }
    // Every control in it has a name.
    const unnamed = await dialog.evaluate((el) =>
      Array.from(el.querySelectorAll("button, input, select, textarea, a"))
        .filter((c) => !(c.getAttribute("aria-label") || c.textContent.trim() || c.labels?.length))
        .map((c) => c.outerHTML),
    );
    assert.deepEqual(unnamed, []);

    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await opener.evaluate((el) => el === document.activeElement), true);

    // Header buttons are all reachable by Tab and named.
    const headerUnnamed = await page.locator("header.app-header").evaluate((el) =>
      Array.from(el.querySelectorAll("button, a"))
        .filter((c) => c.tabIndex >= 0)
        .filter((c) => !(c.getAttribute("aria-label") || c.textContent.trim()))
        .map((c) => c.outerHTML),
    );
    assert.deepEqual(headerUnnamed, []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the pairing dialog reports a broker it cannot reach and stays open for another try", async () => {
    const { page, problems } = await openPageAt(`/?token=${TOKEN}`);
    await page.locator('.app[data-authenticated="true"]').waitFor();
    await page.getByRole("button", { name: "모바일/원격 연동" }).click();
    const dialog = page.getByRole("dialog", { name: "모바일 / 원격 접속 연동 (Remote Cockpit)" });
    await dialog.waitFor();
    assert.equal(
      await dialog.getByTestId("relay-mode").textContent(),
      "🛡️ 100% 로컬 독립 모드 (내 PC 전용)",
    );
    await dialog
      .getByText(
        "외부 인터넷이나 중계 서버 없이 내 PC 안에서 직접 0ms 속도로 안전하게 동작 중입니다.",
      )
      .waitFor();

    const pinField = dialog.getByLabel("웹에서 발급받은 6자리 PIN 코드");
    assert.equal(await pinField.getAttribute("maxlength"), "7");
    await dialog.getByRole("button", { name: "원격 연결" }).click();
    assert.equal(
      await inlineError(dialog, "pair-error"),
      "스마트폰/웹 콕핏에서 발급받은 6자리 PIN 코드를 입력해 주세요.",
    );

    await pinField.fill("123-456");
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith("/api/relay/pair")),
      dialog.getByRole("button", { name: "원격 연결" }).click(),
    ]);
    const sent = JSON.parse(request.postData());
    assert.equal(sent.pin, "123-456");
    assert.match(sent.broker_url, /^https:\/\//);
    // The default broker cannot be reached from the test machine: the daemon answers with a
    // broker failure, said in the dialog, which stays open.
    await dialog.getByTestId("pair-error").filter({ hasText: /^원격 연동 실패: / }).waitFor();
    assert.equal(await dialog.isVisible(), true);
    await dialog.getByRole("button", { name: "원격 연결" }).waitFor();

    await dialog.getByRole("button", { name: "닫기", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("asking for a PIN on the daemon's own page says where PINs come from, never a made-up one", async () => {
    const { page, problems } = await openPageAt(`/?token=${TOKEN}`);
    await page.locator('.app[data-authenticated="true"]').waitFor();
    await page.getByRole("button", { name: "인증됨" }).click();
    const signIn = page.getByRole("dialog", { name: "TideLoom 보안 인증" });
    await signIn.getByRole("button", { name: "내 PC 연결하기 (PIN 발급)" }).click();
    await signIn.waitFor({ state: "detached" });

    const pairing = page.getByRole("dialog", { name: "모바일 / 원격 접속 연동 (Remote Cockpit)" });
    assert.match(await inlineError(pairing, "pin-error"), /^PIN을 발급하지 못했습니다: 이 PC는 PIN을 발급하지 않습니다/);
    assert.equal(await pairing.getByTestId("pin").count(), 0);
    assert.equal(await pairing.getByText(/\d{3}-\d{3}/).count(), 0);
    assert.equal(await pairing.getByRole("button", { name: "PIN 복사" }).isDisabled(), true);
    // Asked again, the answer is the same: still no PIN to show.
    const [again] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/api/pair/generate")),
      pairing.getByRole("button", { name: "새 PIN 번호 발급" }).click(),
    ]);
    assert.notEqual(again.status(), 200);
    await pairing.getByTestId("pin-error").waitFor();
    await page.keyboard.press("Escape");
    await pairing.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  // Last, because it restarts the daemon.
  test("a daemon that goes away is reported, and the page recovers when it returns", async () => {
    // The page's clock runs on at once to its next poll of the session list, instead of the test
    // waiting for it.
    const { page, problems } = await openPageAt(`/?token=${TOKEN}`, { clock: true });
    await page.locator('.app[data-authenticated="true"]').waitFor();
    assert.equal(await page.getByTestId("offline").count(), 0);
    await cockpit.daemon.stop({ keepHome: true });
    // The next poll cannot reach it: the header says so, the view stays.
    await page.clock.runFor(SESSIONS_POLL_MS);
    await page.getByTestId("offline").waitFor({ timeout: 4000 });
    await page.getByText("병렬 에이전트 콕핏").waitFor();

    await cockpit.restartDaemon();
    await page.clock.runFor(SESSIONS_POLL_MS);
    await page.getByTestId("offline").waitFor({ state: "detached", timeout: 4000 });
    await page.locator('.app[data-authenticated="true"]').waitFor();
    assert.deepEqual(
      problems.filter((p) => !p.startsWith("request failed")),
      [],
    );
    await page.close();
  });
});
