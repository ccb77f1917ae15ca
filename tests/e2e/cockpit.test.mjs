// The Cockpit as a user meets it: served by the real daemon, opened in headless Chromium.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startDaemon } from "./harness.mjs";

const TOKEN = "e2e-token-0123456789abcdef";
const UI_TIMEOUT = 10_000;

describe("Cockpit served by the daemon", () => {
  let daemon;
  let browser;

  before(async () => {
    daemon = await startDaemon({ token: TOKEN });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await daemon?.stop();
  });

  // A fresh page that records script errors and failed requests, so a broken bundle fails loudly.
  async function openPage() {
    await browser.context.clearCookies();
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()}`));
    page.setDefaultTimeout(UI_TIMEOUT);
    return { page, problems };
  }

  async function modeLine(page) {
    const line = page.getByTestId("mode-line");
    await line.waitFor();
    return line.textContent();
  }

  async function sessionCookie() {
    const cookies = await browser.context.cookies(daemon.base);
    return cookies.find((c) => c.name === "tide_loom_session");
  }

  test("a token link signs in, sets the session cookie and leaves the address bare", async () => {
    const { page, problems } = await openPage();
    await page.goto(`${daemon.base}/?token=${TOKEN}`);

    assert.equal(await page.title(), "TideLoom Cockpit");
    assert.equal(await modeLine(page), "🖥️ 로컬 PC 모드 · 활성: 0");
    await page.waitForFunction(() => window.location.search === "");
    assert.equal(page.url(), `${daemon.base}/`);

    const cookie = await sessionCookie();
    assert.ok(cookie, "tide_loom_session cookie is set");
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.value, TOKEN);
    assert.equal(cookie.path, "/");
    assert.equal(cookie.sameSite, "Lax");

    // Without the token in the address, the cookie alone keeps the API open.
    await page.reload();
    await page.locator('.app[data-authenticated="true"]').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a wrong token sets no cookie and the session list is refused", async () => {
    const { page, problems } = await openPage();
    await page.goto(`${daemon.base}/?token=not-the-token`);

    assert.equal(await page.title(), "TideLoom Cockpit");
    assert.equal(await sessionCookie(), undefined);
    // The held token is wrong, so GET /api/sessions answers 401 and the frame signs out.
    await page.locator('.app[data-authenticated="false"]').waitFor();
    await page.waitForFunction(() => window.location.search === "");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("client routes render the same application", async () => {
    const { page, problems } = await openPage();
    await page.goto(`${daemon.base}/some/client/route`);

    assert.equal(await page.title(), "TideLoom Cockpit");
    assert.match(await modeLine(page), /^🖥️ 로컬 PC 모드 · 활성: \d+$/);
    assert.equal(page.url(), `${daemon.base}/some/client/route`);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the header lists the tabs and switches the view", async () => {
    const { page, problems } = await openPage();
    await page.goto(`${daemon.base}/?token=${TOKEN}`);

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
    const created = await fetch(`${daemon.base}/api/sessions`, {
      method: "POST",
      headers: auth,
      body: JSON.stringify({ name: "e2e", role: "QA", command: "sh", initial_prompt: null }),
    });
    const reply = await created.text();
    assert.equal(created.status, 200, reply);
    const { id } = JSON.parse(reply);
    try {
      await page.goto(`${daemon.base}/?token=${TOKEN}`);
      await page.getByText("🖥️ 로컬 PC 모드 · 활성: 1", { exact: true }).waitFor();
    } finally {
      await fetch(`${daemon.base}/api/sessions/${id}`, { method: "DELETE", headers: auth });
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the landing page offers the installer with this daemon's address", async () => {
    const { page, problems } = await openPage();
    await page.goto(`${daemon.base}/website/`);

    assert.match(await page.title(), /TideLoom/);
    assert.equal(
      await page.locator("#install-command").textContent(),
      `curl -fsSL ${daemon.base}/install.sh | sh`,
    );
    const installLink = page.getByRole("link", { name: "install.sh" });
    assert.equal(await installLink.getAttribute("href"), "/install.sh");
    const script = await fetch(`${daemon.base}/install.sh`);
    assert.equal(script.status, 200);
    assert.match(await script.text(), /^#!\/bin\/sh\n/);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
