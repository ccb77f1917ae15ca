// Shellpad on a phone-sized screen: the key row, the composition line for Hangul, approval
// buttons and the size label.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  PHONE,
  createSession,
  launchBrowser,
  sleep,
  startDaemon,
  typeInto,
  waitForTerminal,
} from "./harness.mjs";

const TOKEN = "e2e-shellpad-0123456789abcdef";

describe("Shellpad", () => {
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

  test("keys, the composition line and the approval buttons reach the program intact", async () => {
    const other = await createSession(daemon, { name: "other", role: "Backend", command: "bash" });
    const session = await createSession(daemon, { name: "pad", role: "Frontend", command: "bash" });
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.setDefaultTimeout(10_000);
    await page.setViewportSize(PHONE);
    await page.goto(`${daemon.base}/?token=${TOKEN}`);

    // The tab row is wider than the phone: it scrolls and says so.
    await page.locator('.tabbar[data-more-right="true"]').waitFor();
    await page.getByRole("button", { name: "Shellpad", exact: true }).click();
    const view = page.locator('[data-view="shellpad"]');
    await view.waitFor();

    const picker = view.getByLabel("세션 선택");
    const options = await picker.locator("option").allTextContents();
    assert.deepEqual([...options].sort(), ["other (Backend) - RUNNING", "pad (Frontend) - RUNNING"]);
    // The first session is shown until the user picks another.
    assert.equal(await picker.inputValue(), await picker.locator("option").first().getAttribute("value"));
    assert.ok([other.id, session.id].includes(await picker.inputValue()));
    await picker.selectOption(other.id);
    await picker.selectOption(session.id);
    const terminal = view.getByTestId("terminal");
    await page.waitForFunction((id) => document.querySelector(`[data-view="shellpad"] [data-testid="terminal"]`)?.dataset.sessionId === id, session.id);
    // Chosen by the user: its size is the session's now, and the label says so.
    await view.getByTestId("sigwinch").locator(".sync-size").waitFor();

    const compose = view.getByPlaceholder("Shellpad 한글 조합 깨짐 방지 버퍼 (Enter로 전송)");
    const send = async (text) => {
      await compose.fill(text);
      await compose.press("Enter");
      assert.equal(await compose.inputValue(), "");
    };
    const key = (name) => view.getByRole("button", { name, exact: true }).click();

    // Every key of the row, as od sees it.
    await send("od -c");
    await sleep(200);
    for (const name of ["ESC", "TAB", "Ctrl+L", "위 화살표", "아래 화살표", "세로 막대 |", "물결 ~", "슬래시 /"]) {
      await key(name);
    }
    await key("Ctrl+D");
    await key("Ctrl+D");
    await waitForTerminal(terminal, /033\s+\\t\s+\\f\s+033\s+\[\s+A\s+033\s+\[\s+B\s+\|\s+~\s+\//);

    // Ctrl+C ends a running program.
    await send("sleep 30");
    await sleep(300);
    await key("Ctrl+C");
    await send("echo after-$((40+2))");
    await waitForTerminal(terminal, /after-42/, 5000);

    // Hangul from the composition line arrives as the same UTF-8 bytes.
    const hangul = "안녕 한글 조합";
    await send(`read -r x; printf 'hex:%s\\n' "$(printf %s "$x" | od -An -tx1 | tr -d ' \\n')"`);
    await sleep(200);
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
