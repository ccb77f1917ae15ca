// A phone drives a PC through the real relay broker: the broker serves the Cockpit over HTTPS
// (a throwaway authority made here), the owner signs in on a phone-sized Chromium and gets a
// PIN, the real daemon is paired with it by the tide-loom command, and the phone then lists,
// opens and types into the PC's sessions, answers an approval, rides out a broker killed with
// SIGKILL, and revokes the PC. Screenshots of each screen go to tests/e2e/screenshots/.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { makeTestPki, runCli, startBroker } from "./broker-harness.mjs";
import {
  PHONE,
  UI_TIMEOUT,
  answerConfirm,
  api,
  createSession,
  launchBrowser,
  screenshot,
  startDaemon,
  waitFor,
  waitForOutput,
  waitForTerminal,
  watchPage,
} from "./harness.mjs";

const DAEMON_TOKEN = "e2e-broker-0123456789abcdef";
// The daemon retries a lost broker after 2 s and then backs off; the phone's socket does the same.
const RECONNECT_MS = 45_000;

describe("the Cockpit on a phone through the relay broker", () => {
  let work;
  let pki;
  let broker;
  let daemon;
  let browser;
  let page;
  const problems = [];
  let pin = "";

  before(async () => {
    work = await mkdtemp(path.join(tmpdir(), "tide-loom-e2e-pki-"));
    pki = await makeTestPki(work);
    broker = await startBroker({ pki });
    assert.match(broker.ownerToken, /^[0-9a-f]{64}$/, "the first start prints the owner token");
    daemon = await startDaemon({
      token: DAEMON_TOKEN,
      env: {
        ALLOW_INSECURE_DEV: "true",
        TIDE_LOOM_DEV_RELAY_BROKER_URL: broker.url,
        SSL_CERT_FILE: pki.caFile,
        http_proxy: undefined,
        https_proxy: undefined,
        HTTPS_PROXY: undefined,
        ALL_PROXY: undefined,
      },
    });
    browser = await launchBrowser({
      viewport: PHONE,
      isMobile: true,
      hasTouch: true,
      deviceScaleFactor: 2,
      // The broker's certificate comes from the authority made above, which Chromium does not
      // know; the daemon does trust it (SSL_CERT_FILE).
      ignoreHTTPSErrors: true,
    });
    page = await browser.context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    watchPage(page, problems);
  });

  after(async () => {
    await browser?.close();
    await daemon?.stop();
    await broker?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  const relayStatus = async () => (await api(daemon, "GET", "/api/relay/status")).body;
  // The daemon's relay switches, which only its own Cockpit's origin may use.
  async function relaySwitch(path) {
    const res = await fetch(`${daemon.base}${path}`, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${daemon.token}`,
        "Content-Type": "application/json",
        Origin: daemon.base,
      },
      body: "{}",
    });
    assert.equal(res.status, 200, `${path}: ${await res.text()}`);
  }
  const compose = () => page.getByLabel("Shellpad 한글 조합 깨짐 방지 버퍼 (Enter로 전송)");
  const terminal = () => page.getByTestId("terminal");

  // Sends a line through the Shellpad's composition field, as a phone user types.
  async function typeLine(text) {
    await compose().fill(text);
    await compose().press("Enter");
    await page.waitForFunction(
      (label) => document.querySelector(`input[aria-label="${label}"]`)?.value === "",
      "Shellpad 한글 조합 깨짐 방지 버퍼 (Enter로 전송)",
    );
  }

  // Opens a session from the PC's list, refreshing the list until it shows the session in `state`.
  async function openSession(id, state) {
    const entry = page.locator(`.remote-open[data-session-id="${id}"][data-state="${state}"]`);
    await waitFor(async () => {
      if (await entry.isVisible()) return true;
      await page.getByRole("button", { name: "세션 목록 새로고침" }).click();
      return false;
    }, `session ${id} listed as ${state}`);
    await entry.click();
    await page.locator(`.terminal-pane[data-connection="open"]`).waitFor();
  }

  test("the owner signs in on the phone and gets a PIN from the broker", async () => {
    await page.goto(broker.url);
    // Not signed in: the broker refuses the relay status and the sign-in dialog opens.
    const dialog = page.getByTestId("sign-in-dialog");
    await dialog.waitFor();
    // The page knows the broker served it before anyone signed in: the daemon's tabs stay away.
    await page.locator('[data-view="remote-signed-out"]').waitFor({ state: "attached" });
    assert.equal(await page.getByRole("tablist").count(), 0);
    await dialog.getByLabel("중계 서버 소유자 토큰").fill(broker.ownerToken);
    await screenshot(page, "phone-broker-sign-in");
    await dialog.getByRole("button", { name: "저장 및 인증" }).click();
    await dialog.waitFor({ state: "detached" });
    // The browser holds a session id, not the owner token.
    const cookies = await browser.context.cookies(broker.url);
    const session = cookies.find((c) => c.name === "tide_loom_session");
    assert.match(session?.value ?? "", /^[0-9a-f]{64}$/);
    assert.notEqual(session.value, broker.ownerToken);
    assert.ok(session.httpOnly && session.secure, "HttpOnly and Secure over HTTPS");

    // The broker's page is in broker mode: the PC list (empty), none of the daemon's tabs.
    await page.getByTestId("no-devices").waitFor();
    assert.match(await page.getByTestId("mode-line").textContent(), /클라우드 샌드박스/);
    assert.equal(await page.getByRole("tablist").count(), 0);
    await screenshot(page, "phone-broker-no-devices");

    await page.getByRole("button", { name: "+ 내 PC 연결하기 (PIN 발급)" }).click();
    const shown = page.getByTestId("pin");
    await waitFor(async () => /^\d{3}-\d{3}$/.test(await shown.textContent()), "a PIN");
    pin = await shown.textContent();
    assert.match(await page.getByTestId("pairing-dialog").textContent(), new RegExp(pin));
    await screenshot(page, "phone-broker-pin");
    await page
      .getByTestId("pairing-dialog")
      .getByRole("button", { name: "닫기", exact: true })
      .click();
  });

  test("tide-loom pair with that PIN pairs the PC, which the phone then lists online", async () => {
    assert.ok(pin, "the PIN of the test before");
    const printed = await runCli(daemon, ["pair", pin], {
      ALLOW_INSECURE_DEV: "true",
      TIDE_LOOM_DEV_RELAY_BROKER_URL: broker.url,
      SSL_CERT_FILE: pki.caFile,
    });
    assert.match(printed, /원격 중계 페어링 성공/, printed);
    await waitFor(async () => (await relayStatus()).connected === true, "the daemon's relay link");

    // The list refreshes by itself; the PC is online, named as the daemon named itself.
    const device = page.getByTestId("device");
    await page.locator('[data-testid="device"][data-online="true"]').waitFor();
    assert.equal(await device.count(), 1);
    assert.equal(await device.getAttribute("data-device-id"), (await relayStatus()).device_id);
    assert.equal(await device.getByTestId("device-status").textContent(), "온라인");
    await screenshot(page, "phone-broker-devices");
  });

  test("the phone opens the PC's sessions, types at its own size and answers an approval", async () => {
    await page.locator(".remote-open").first().click();
    await page.locator('[data-view="remote-device"][data-online="true"]').waitFor();
    await page.getByTestId("remote-session").first().waitFor();
    await screenshot(page, "phone-broker-sessions");

    // The PC made its relay terminal (a shell) when it connected; the phone opens it, and the
    // shell reports the size the phone's terminal fitted and sent.
    const { body: list } = await api(daemon, "GET", "/api/sessions");
    const shell = list.find((s) => s.name === "Relay Terminal");
    assert.ok(shell, `the relay terminal among ${JSON.stringify(list.map((s) => s.name))}`);
    await openSession(shell.id, "running");
    const pane = page.locator(".terminal-host");
    await page.locator(".terminal-host[data-sent-size]").waitFor();
    const [cols, rows] = (await pane.getAttribute("data-sent-size")).split("x").map(Number);
    await typeLine('echo "PHONE-$((6*7)) $(stty size)"');
    const text = await waitForTerminal(terminal(), /PHONE-42 \d+ \d+/);
    const [, shellRows, shellCols] = /PHONE-42 (\d+) (\d+)/.exec(text.replace(/\n/g, ""));
    assert.deepEqual([Number(shellCols), Number(shellRows)], [cols, rows]);
    assert.ok(cols < 80, `a phone-sized terminal, not ${cols} columns`);
    await screenshot(page, "phone-broker-terminal");

    // A program asking for approval: the banner answers it, and the answer reaches the program.
    const asker = await createSession(daemon, {
      name: "Agent-Approval",
      role: "backend",
      command: "sh",
      args: ["-c", "printf 'Continue? [y/N] '; read a; echo \"ANSWER=$a\"; sleep 60"],
    });
    await waitFor(
      async () =>
        (await api(daemon, "GET", `/api/sessions/${asker.id}`)).body.state === "waiting_approval",
      "the approval prompt",
    );
    await page.getByRole("button", { name: "세션 목록", exact: true }).click();
    await openSession(asker.id, "waiting_approval");
    // The PC sends no screen: the phone starts from the end of the screen the list reported.
    await waitForTerminal(terminal(), /Continue\? \[y\/N\]/);
    const banner = page.getByTestId("banner");
    await banner.waitFor();
    assert.equal(await banner.getAttribute("data-session-id"), asker.id);
    // The phone cannot ask the PC's approval route; the PC's session list carries the same
    // record, and the banner and the Shellpad show its summary (and the Shellpad its detail).
    const route = `/api/sessions/${asker.id}/approval`;
    const { status, body: pending } = await api(daemon, "GET", route);
    assert.equal(status, 200);
    assert.match(pending.summary, /Continue\? \[y\/N\]/);
    const bannerSummary = banner.getByTestId("approval-card").getByTestId("approval-summary");
    await waitFor(
      async () =>
        (await bannerSummary.count()) === 1 &&
        (await bannerSummary.textContent()) === pending.summary,
      "the approval's summary in the banner",
    );
    const pad = page.locator(".shellpad-view [data-testid=approval-card]");
    await waitFor(
      async () =>
        (await pad.count()) === 1 &&
        (await pad.getByTestId("approval-summary").textContent()) === pending.summary &&
        (await pad.getByTestId("approval-detail").textContent()) === `${pending.detail}\n`,
      "the approval's summary and detail in the Shellpad",
    );
    await screenshot(page, "phone-broker-approval");
    await banner.getByRole("button", { name: "승인 (Y)" }).click();
    await waitForOutput(daemon, asker.id, /ANSWER=y/);
    await waitForTerminal(terminal(), /ANSWER=y/);
    await banner.waitFor({ state: "detached" });
  });

  test("a PC whose relay is switched off shows offline on the phone until it is back", async () => {
    await relaySwitch("/api/relay/disconnect");
    const offline = page.getByTestId("device-offline");
    await offline.waitFor();
    assert.match(await offline.textContent(), /PC가 오프라인입니다/);
    assert.equal(await page.getByTestId("relay-state").textContent(), "PC 오프라인");
    await screenshot(page, "phone-broker-pc-offline");

    await relaySwitch("/api/relay/connect");
    await page
      .locator('[data-view="remote-device"][data-relay-phase="open"][data-online="true"]')
      .waitFor({ timeout: RECONNECT_MS });
    await offline.waitFor({ state: "detached" });
  });

  test("a broker killed with SIGKILL comes back on its port, and the PC and phone with it", async () => {
    const { device_id: deviceId } = await relayStatus();
    await broker.kill9();
    await page.getByTestId("relay-closed").waitFor();
    await waitFor(async () => (await relayStatus()).connected === false, "the daemon to notice");
    await screenshot(page, "phone-broker-reconnecting");

    broker = await startBroker({ pki, dataDir: broker.dataDir, port: broker.port });
    assert.equal(broker.ownerToken, "", "the owner token is shown at the first start only");
    await waitFor(async () => (await relayStatus()).connected, "the daemon's link", RECONNECT_MS);
    await page
      .locator('[data-view="remote-device"][data-relay-phase="open"][data-online="true"]')
      .waitFor({ timeout: RECONNECT_MS });

    // The phone picks up where it was: switching to the shell and typing reach the PC again.
    const { body: list } = await api(daemon, "GET", "/api/sessions");
    const shell = list.find((s) => s.name === "Relay Terminal");
    await page.getByLabel("세션 선택").selectOption(shell.id);
    await page.locator(`.terminal-host[data-session-id="${shell.id}"]`).waitFor();
    await page.locator(`.terminal-pane[data-connection="open"]`).waitFor();
    await typeLine("echo BACK-$((40+2))");
    await waitForTerminal(terminal(), /BACK-42/);

    // The pairing outlived the broker: the list shows the same PC, online.
    await page.getByRole("button", { name: "세션 목록", exact: true }).click();
    await page.getByRole("button", { name: "내 PC", exact: true }).click();
    const device = page.locator(`[data-testid="device"][data-device-id="${deviceId}"]`);
    await device.and(page.locator('[data-online="true"]')).waitFor();
    assert.equal(await page.getByTestId("device").count(), 1);
  });

  test("revoking the PC from the phone switches its relay off and takes its banner and count along", async () => {
    // A session waiting on the PC: its banner and the active count show while the PC is open.
    const asker = await createSession(daemon, {
      name: "Agent-Revoke",
      command: "sh",
      args: ["-c", "printf 'Do you want to proceed? [y/n] '; read a; sleep 60"],
    });
    await waitFor(
      async () =>
        (await api(daemon, "GET", `/api/sessions/${asker.id}`)).body.state === "waiting_approval",
      "the approval prompt",
    );
    await page.locator(".remote-open").first().click();
    await page.getByTestId("banner").waitFor({ timeout: 15_000 });
    assert.doesNotMatch(await page.getByTestId("mode-line").textContent(), /활성: 0$/);
    await page.getByRole("button", { name: "내 PC", exact: true }).click();
    await page.getByRole("button", { name: /연결 해제$/ }).click();
    await answerConfirm(page, /PC의 연결을 해제하시겠습니까/);
    await page.getByTestId("no-devices").waitFor();
    assert.equal(await page.getByTestId("banner").count(), 0);
    assert.match(await page.getByTestId("mode-line").textContent(), /활성: 0$/);
    await waitFor(async () => (await relayStatus()).enabled === false, "the daemon's relay off");
    const status = await relayStatus();
    assert.equal(status.connected, false);
    assert.deepEqual(problems, []);
  });
});
