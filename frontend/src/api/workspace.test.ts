// The workspace views' calls when the daemon answers badly or cannot be reached: what they report
// to the view (which alone alerts), and what the view is left to show.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startClaudeLogin, loadAccounts, toggleAutoSwitch, addAccount } from "./accounts";
import { createSession, sendAuthToken } from "./actions";
import { parseEvent, publishEvent, subscribeEvents } from "./events";
import { commitAll, loadReview } from "./git";
import { loadThemes, scopeTheme, startTicketAgent } from "./radar";
import { createTask, deleteTask, dispatchTask, loadTasks, updateTask } from "./tasks";
import { loadGlance, sendWatchAction } from "./watch";

type Reply = { status: number; body: string } | "unreachable";
let reply: Reply = { status: 200, body: "null" };
let calls: { path: string; method: string; body: unknown }[] = [];
let alerts: string[] = [];

beforeEach(() => {
  calls = [];
  alerts = [];
  vi.stubGlobal("fetch", async (path: string, init: RequestInit = {}) => {
    calls.push({
      path,
      method: init.method ?? "GET",
      body: typeof init.body === "string" ? JSON.parse(init.body) : undefined,
    });
    if (reply === "unreachable") throw new TypeError("Failed to fetch");
    return new Response(reply.body, { status: reply.status });
  });
  vi.spyOn(window, "alert").mockImplementation((text?: unknown) => void alerts.push(String(text)));
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const ticket = {
  ticket_id: "TICKET-104",
  theme: "t",
  title: "T",
  problem_statement: "",
  proposed_solution: "S",
  target_files: ["a"],
  test_criteria: [],
  assigned_role: "Fullstack",
};

describe("requests that cannot be sent", () => {
  beforeEach(() => {
    reply = "unreachable";
  });
  it.each([
    {
      name: "task creation",
      call: () => createTask("task-1", { title: "t", description: "", role: "Backend" }),
    },
    { name: "dispatch", call: () => dispatchTask("task-1", { command: "shell", cwd: "" }) },
    { name: "task edit", call: () => updateTask("task-1", { status: "DONE" }) },
    { name: "task deletion", call: () => deleteTask("task-1") },
    {
      name: "account",
      call: () =>
        addAccount({ id: "a", provider: "Claude", name: "n", api_key_or_token: "k", priority: 1 }),
    },
    { name: "Claude sign-in", call: () => startClaudeLogin() },
    { name: "scoping", call: () => scopeTheme("x") },
    { name: "radar agent", call: () => startTicketAgent(ticket) },
    {
      name: "new agent",
      call: () => createSession({ name: "a", role: "r", command: "bash", cwd: "", initialPrompt: "" }),
    },
    { name: "sign-in code", call: () => sendAuthToken("s1", "code") },
  ])("$name reports the browser's reason and alerts nothing", async ({ call }) => {
    expect(await call()).toEqual({ ok: false, reason: "unsent", detail: "Failed to fetch" });
    expect(alerts).toEqual([]);
  });

  it.each([
    { name: "tasks", load: () => loadTasks(), want: [] },
    { name: "review", load: () => loadReview(""), want: null },
    { name: "themes", load: () => loadThemes(), want: [] },
    { name: "glance", load: () => loadGlance(), want: null },
    { name: "accounts", load: () => loadAccounts(), want: { accounts: [], autoSwitch: undefined } },
    { name: "toggle", load: () => toggleAutoSwitch(), want: undefined },
  ])("a failed $name load shows nothing and alerts nothing", async ({ load, want }) => {
    expect(await load()).toEqual(want);
    expect(alerts).toEqual([]);
  });

  it("a commit that cannot be sent says so in the view", async () => {
    expect(await commitAll("", "m")).toEqual({
      ok: false,
      message: "커밋 요청 에러: Failed to fetch",
    });
  });
});

describe("replies with an error status", () => {
  it.each([
    {
      name: "review",
      status: 400,
      body: "access denied\n",
      load: () => loadReview("x"),
      want: null,
    },
    { name: "tasks", status: 500, body: "[]", load: () => loadTasks(), want: [] },
    { name: "glance", status: 401, body: "", load: () => loadGlance(), want: null },
  ])("$name: nothing shown", async ({ status, body, load, want }) => {
    reply = { status, body };
    expect(await load()).toEqual(want);
    expect(alerts).toEqual([]);
  });

  it.each([
    {
      name: "dispatch",
      status: 404,
      body: "404 page not found\n",
      call: () => dispatchTask("gone", { command: "shell", cwd: "" }),
      detail: "404 page not found",
    },
    {
      name: "Claude sign-in",
      status: 500,
      body: '{"detail":"Claude 세션 시작 실패: no pty"}\n',
      call: () => startClaudeLogin(),
      detail: "Claude 세션 시작 실패: no pty",
    },
    {
      name: "sign-in code",
      status: 400,
      body: " no such session \n",
      call: () => sendAuthToken("gone", "code"),
      detail: "no such session",
    },
    {
      name: "new agent",
      status: 500,
      body: "",
      call: () => createSession({ name: "a", role: "r", command: "bash", cwd: "", initialPrompt: "" }),
      detail: "HTTP 500",
    },
  ])("a refused $name reports the daemon's words", async ({ status, body, call, detail }) => {
    reply = { status, body };
    expect(await call()).toEqual({ ok: false, reason: "refused", detail });
    expect(alerts).toEqual([]);
  });

  it.each([
    { name: "not JSON", status: 200, body: "<html>", reason: "unreadable", detail: /.+/ },
    {
      name: "error status",
      status: 502,
      body: "bad gateway",
      reason: "refused",
      detail: /^HTTP 502 bad gateway$/,
    },
    {
      name: "JSON but no ticket",
      status: 200,
      body: '{"x":1}',
      reason: "unreadable",
      detail: /^기획서 형식이 아닌 응답입니다$/,
    },
  ])("scoping that answers $name fails", async ({ status, body, reason, detail }) => {
    reply = { status, body };
    const outcome = await scopeTheme("x");
    expect(outcome).toMatchObject({ ok: false, reason });
    expect(outcome.ok ? "" : outcome.detail).toMatch(detail);
    expect(alerts).toEqual([]);
  });

  it.each([
    {
      status: 500,
      body: '{"detail":"git commit 실패: nothing to commit"}\n',
      want: "커밋 실패: git commit 실패: nothing to commit",
    },
    { status: 400, body: "path does not exist: x\n", want: "커밋 실패: path does not exist: x" },
    { status: 500, body: "", want: "커밋 실패: HTTP 500" },
  ])("a refused commit shows $want", async ({ status, body, want }) => {
    reply = { status, body };
    expect(await commitAll("x", "m")).toEqual({ ok: false, message: want });
  });
});

describe("what is sent", () => {
  beforeEach(() => {
    reply = { status: 200, body: '{"ok":true}' };
  });

  it("a commit names the chosen repository, or none for the projects folder", async () => {
    await commitAll("/p/app", "feat: x");
    await commitAll("", "feat: y");
    expect(calls.map((c) => c.body)).toEqual([
      { message: "feat: x", path: "/p/app" },
      { message: "feat: y" },
    ]);
  });

  it("the review asks for the chosen repository", async () => {
    await loadReview("/p/a b&c");
    await loadReview("");
    expect(calls.map((c) => c.path)).toEqual([
      "/api/git/review?path=%2Fp%2Fa%20b%26c",
      "/api/git/review",
    ]);
  });

  it.each([
    { action: "approve", text: null, sent: { session_id: "w", action: "approve", text: null } },
    { action: "deny", text: null, sent: { session_id: "w", action: "deny", text: null } },
    {
      action: "voice_reply",
      text: "테스트 먼저",
      sent: { session_id: "w", action: "voice_reply", text: "테스트 먼저" },
    },
  ] as const)("the watch sends $action", async ({ action, text, sent }) => {
    const glance = {
      active_count: 1,
      running_count: 0,
      waiting_approval_count: 1,
      sessions: [],
      latest_approval_session_id: "w",
    };
    expect(await sendWatchAction(glance, action, text)).toBe(true);
    expect(calls).toEqual([{ path: "/api/watch/action", method: "POST", body: sent }]);
  });

  it("the watch sends nothing without a target", async () => {
    const glance = { active_count: 0, running_count: 0, waiting_approval_count: 0, sessions: [] };
    expect(await sendWatchAction(glance, "approve")).toBe(false);
    expect(calls).toEqual([]);
  });

  it("a new agent is known by the ID of the daemon's reply, if it names one", async () => {
    const draft = { name: "a", role: "r", command: "bash", cwd: "", initialPrompt: "" };
    reply = { status: 200, body: '{"id":"s-7"}' };
    expect(await createSession(draft)).toEqual({ ok: true, value: "s-7" });
    reply = { status: 200, body: "created" };
    expect(await createSession(draft)).toEqual({ ok: true, value: null });
    expect(calls[0].body).toEqual({ name: "a", role: "r", command: "bash", initial_prompt: null });
  });

  it("a scoped theme is the daemon's ticket", async () => {
    reply = { status: 200, body: JSON.stringify(ticket) };
    expect(await scopeTheme("결제 오류")).toEqual({ ok: true, value: ticket });
    expect(calls).toEqual([
      {
        path: "/api/radar/scope?theme_name=%EA%B2%B0%EC%A0%9C%20%EC%98%A4%EB%A5%98",
        method: "POST",
        body: undefined,
      },
    ]);
  });
});

describe("event stream", () => {
  it.each([
    ['{"type":"task_updated","data":{"id":"t"}}', { type: "task_updated", data: { id: "t" } }],
    ['{"type":"auto_switch_toggled"}', { type: "auto_switch_toggled", data: null }],
    ['{"data":{}}', null],
    ["[]", null],
    ["garbage", null],
  ])("%s", (message, want) => expect(parseEvent(message)).toEqual(want));

  it("hands events to subscribers until they leave", () => {
    const seen: string[] = [];
    const leave = subscribeEvents((e) => seen.push(e.type));
    publishEvent({ type: "task_created", data: null });
    leave();
    publishEvent({ type: "task_deleted", data: null });
    expect(seen).toEqual(["task_created"]);
  });
});
