// What the views tell the user about the changes they asked for, as the daemon answers them or
// cannot be reached: the notice's (or the dialog's own) words, and where they fall among the
// requests. No view opens a native dialog: alert() and confirm() fail the test.
import { act, createElement, type ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NewAgentDraft } from "../api/actions";
import { session } from "../testing/fixtures";
import AccountManagerView from "../components/AccountManagerView";
import NewAgentDialog from "../components/NewAgentDialog";
import RadarView from "../components/RadarView";
import { CARD_SSO_WORDS, SsoPanel } from "../components/SsoPanel";
import TaskBoardView from "../components/TaskBoardView";
import { mountPerTest } from "../testing/mount";
import { noticeState, resetNotices, subscribeNotices } from "./notices";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Reply = { status: number; body: string } | "unreachable";

const UNREACHABLE = "unreachable" as const;
const reply = (status: number, body = ""): Reply => ({ status, body });

// Replies by "METHOD path"; anything not listed answers 200 with `null`.
let replies: Record<string, Reply>;
// The requests and the notices, in the order they happened.
let log: string[];
let alerts: string[];
let questions: string[];
let stopListening: () => void;
const page = mountPerTest();

beforeEach(() => {
  replies = {};
  log = [];
  alerts = [];
  vi.stubGlobal("fetch", async (path: string, init: RequestInit = {}) => {
    const key = `${init.method ?? "GET"} ${path}`;
    log.push(key);
    const r = replies[key] ?? reply(200, "null");
    if (r === UNREACHABLE) throw new TypeError("Failed to fetch");
    return new Response(r.body, { status: r.status });
  });
  vi.spyOn(window, "alert").mockImplementation(() => {
    throw new Error("a native alert() was opened");
  });
  vi.spyOn(window, "confirm").mockImplementation(() => {
    throw new Error("a native confirm() was opened");
  });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  resetNotices();
  questions = [];
  // Every notice is logged once as it appears; every question the app asks is answered yes.
  let seen = 0;
  stopListening = subscribeNotices(() => {
    const { notices, confirm } = noticeState();
    for (const n of notices.filter((n) => n.id > seen)) {
      seen = n.id;
      alerts.push(n.text);
      log.push(`alert ${n.text}`);
    }
    if (confirm) {
      questions.push(confirm.question);
      queueMicrotask(() => confirm.answer(true));
    }
  });
});

afterEach(async () => {
  stopListening();
  resetNotices();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// Lets the pending requests and the renders they cause finish.
async function settle() {
  for (let i = 0; i < 5; i++) {
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }
}

async function show(element: ReactElement) {
  await act(async () => page.root.render(element));
  await settle();
}

function find<T extends Element>(selector: string, text = ""): T {
  const el = Array.from(page.host.querySelectorAll<T>(selector)).find((e) =>
    (e.textContent ?? "").includes(text),
  );
  if (!el) throw new Error(`no ${selector} with "${text}"`);
  return el;
}

async function click(el: Element) {
  await act(async () => (el as HTMLElement).click());
  await settle();
}

// Sets a controlled field's value the way typing does.
async function enter(
  el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement,
  value: string,
) {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")?.set;
  await act(async () => {
    setter?.call(el, value);
    el.dispatchEvent(
      new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }),
    );
  });
}

async function submit(form: HTMLFormElement) {
  await act(async () => {
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  });
  await settle();
}

describe("task board", () => {
  const TASKS = JSON.stringify([{ id: "t1", title: "웹훅 수정", status: "TODO", role: "Backend" }]);

  const actions = {
    delete: {
      request: "DELETE /api/tasks/t1",
      run: () => click(find('button[aria-label="태스크 삭제"]')),
    },
    move: {
      request: "PATCH /api/tasks/t1",
      run: () =>
        enter(find<HTMLSelectElement>('select[aria-label="상태 이동"]'), "DONE").then(settle),
    },
    edit: {
      request: "PATCH /api/tasks/t1",
      run: async () => {
        await click(find('button[aria-label="태스크 수정"]'));
        await submit(find<HTMLFormElement>('[data-testid="task-dialog"] form'));
      },
    },
    create: {
      request: "POST /api/tasks",
      run: async () => {
        await click(find("button", "새 태스크 추가"));
        await enter(find<HTMLInputElement>('[data-testid="task-dialog"] input'), "새 일");
        await submit(find<HTMLFormElement>('[data-testid="task-dialog"] form'));
      },
    },
  };

  it.each([
    { action: "delete", r: UNREACHABLE, alert: "태스크 삭제 실패: Failed to fetch" },
    { action: "move", r: UNREACHABLE, alert: "태스크 수정 실패: Failed to fetch" },
    { action: "edit", r: UNREACHABLE, alert: "태스크 수정 실패: Failed to fetch" },
    { action: "create", r: UNREACHABLE, alert: "태스크 생성 실패: Failed to fetch" },
    { action: "delete", r: reply(500, "task store failed"), alert: "태스크 삭제 실패: task store failed" },
    { action: "move", r: reply(400, '{"detail":"bad status"}'), alert: "태스크 수정 실패: bad status" },
    { action: "edit", r: reply(500, ""), alert: "태스크 수정 실패: HTTP 500" },
    { action: "create", r: reply(500, "task store failed"), alert: "태스크 생성 실패: task store failed" },
  ] as const)("a failed $action says why, then the board reloads", async ({ action, r, alert }) => {
    replies["GET /api/tasks"] = reply(200, TASKS);
    replies[actions[action].request] = r;
    await show(createElement(TaskBoardView));
    log = [];
    await actions[action].run();
    expect(alerts).toEqual([alert]);
    expect(log).toEqual([actions[action].request, `alert ${alert}`, "GET /api/tasks"]);
  });

  it("a deletion is asked in the app's own dialog first", async () => {
    replies["GET /api/tasks"] = reply(200, TASKS);
    await show(createElement(TaskBoardView));
    await actions.delete.run();
    expect(questions).toEqual(["태스크를 삭제하시겠습니까?"]);
    expect(log).toContain("DELETE /api/tasks/t1");
  });

  const AGENTS = JSON.stringify([
    { command: "claude", found: false, version: "" },
    { command: "agy", found: true, version: "agy 1.0" },
    { command: "bash", found: true, version: "GNU bash" },
  ]);

  it.each([
    {
      answer: "refused",
      r: reply(500, '{"detail":"command \'agy\' was not found"}'),
      error: "에이전트 디스패치 실패: command 'agy' was not found",
    },
    { answer: "unsent", r: UNREACHABLE, error: "에이전트 디스패치 실패: Failed to fetch" },
  ])("a $answer dispatch is said in its dialog, which stays open", async ({ r, error }) => {
    replies["GET /api/tasks"] = reply(200, TASKS);
    replies["GET /api/agents"] = reply(200, AGENTS);
    replies["POST /api/tasks/t1/dispatch"] = r;
    await show(createElement(TaskBoardView));
    await click(find("button", "에이전트 실행"));
    await submit(find<HTMLFormElement>('[data-testid="dispatch-dialog"] form'));
    expect(find('[data-testid="dispatch-error"]').textContent).toBe(error);
    expect(alerts).toEqual([]);
  });

  it("a dispatch sends the chosen program and folder, then says where to look", async () => {
    replies["GET /api/tasks"] = reply(200, TASKS);
    replies["GET /api/agents"] = reply(200, AGENTS);
    replies["GET /api/git/projects"] = reply(200, '[{"name":"web","path":"/p/web"}]');
    const bodies: unknown[] = [];
    const fetch = globalThis.fetch;
    vi.stubGlobal("fetch", async (path: string, init: RequestInit = {}) => {
      if (path.endsWith("/dispatch")) bodies.push(JSON.parse(String(init.body)));
      return fetch(path, init);
    });
    await show(createElement(TaskBoardView));
    await click(find("button", "에이전트 실행"));
    // The first installed agent is chosen; the missing one is listed with its install command.
    expect(find<HTMLSelectElement>('[data-testid="dispatch-dialog"] [data-testid="program"]').value).toBe("agy");
    expect(find('[data-testid="install-hints"]').textContent).toContain("@anthropic-ai/claude-code");
    await enter(find<HTMLSelectElement>('[data-testid="work-folder"]'), "/p/web");
    await submit(find<HTMLFormElement>('[data-testid="dispatch-dialog"] form'));
    expect(bodies).toEqual([{ command: "agy", cwd: "/p/web" }]);
    expect(alerts).toEqual(["태스크가 에이전트에 할당되어 실행되었습니다! 콕핏 탭에서 확인하세요."]);
    expect(page.host.querySelector('[data-testid="dispatch-dialog"]')).toBeNull();
  });
});

describe("accounts", () => {
  const SIGNED_UP =
    "Claude Code SSO 로그인 세션이 생성되었습니다!\n" +
    "상단 '콕핏' 또는 'Shellpad' 탭으로 이동하여 브라우저 인증 URL을 열고 발급된 코드를 입력해 주세요.";

  it.each([
    { answer: "started", r: reply(200, '{"ok":true}'), alert: SIGNED_UP, hash: "#cockpit" },
    {
      answer: "started but ended at once",
      r: reply(200, '{"id":"s9"}'),
      session: reply(200, '{"id":"s9","state":"done","last_output_snippet":"claude: command not found"}'),
      alert: "SSO 세션 시작 실패: 로그인 세션이 바로 종료되었습니다.\nclaude: command not found",
      hash: "",
    },
    {
      answer: "started and still running",
      r: reply(200, '{"id":"s9"}'),
      session: reply(200, '{"id":"s9","state":"waiting_auth"}'),
      alert: SIGNED_UP,
      hash: "#cockpit",
    },
    {
      answer: "refused",
      r: reply(500, '{"detail":"Claude 세션 시작 실패: no pty"}\n'),
      alert: "SSO 세션 시작 실패: Claude 세션 시작 실패: no pty",
      hash: "",
    },
    { answer: "unsent", r: UNREACHABLE, alert: "요청 에러: Failed to fetch", hash: "" },
  ])("a Claude sign-in that is $answer", async ({ r, session: s, alert, hash }) => {
    window.location.hash = "";
    replies["POST /api/auth/claude/login"] = r;
    if (s) replies["GET /api/sessions/s9"] = s;
    await show(createElement(AccountManagerView));
    await click(find("button", "SSO 웹 로그인 시작"));
    if (s) await act(() => new Promise((resolve) => setTimeout(resolve, 1700)));
    await settle();
    expect(alerts).toEqual([alert]);
    expect(window.location.hash).toBe(hash);
  });

  it.each([
    { answer: "unsent", r: UNREACHABLE, alerts: ["계정 추가 실패: Failed to fetch"] },
    { answer: "refused", r: reply(400, "bad provider"), alerts: ["계정 추가 실패: bad provider"] },
  ])("an account addition that is $answer", async ({ r, alerts: want }) => {
    replies["POST /api/accounts"] = r;
    await show(createElement(AccountManagerView));
    await click(find("button", "계정 등록"));
    const dialog = '[data-testid="account-dialog"]';
    await enter(find<HTMLInputElement>(`${dialog} input:not([type=password])`), "보조 계정");
    await enter(find<HTMLInputElement>(`${dialog} input[type=password]`), "sk-test");
    log = [];
    await submit(find<HTMLFormElement>(`${dialog} form`));
    expect(alerts).toEqual(want);
    expect(log).toEqual([
      "POST /api/accounts",
      ...want.map((a) => `alert ${a}`),
      "GET /api/accounts",
    ]);
    expect(page.host.querySelector(dialog)).toBeNull();
  });
});

describe("radar", () => {
  const THEMES = JSON.stringify([
    {
      theme_name: "결제 오류",
      reporters_count: 3,
      signals: [],
      impact_score: 80,
      effort_score: 20,
    },
  ]);
  const SCOPE = "POST /api/radar/scope?theme_name=%EA%B2%B0%EC%A0%9C%20%EC%98%A4%EB%A5%98";
  const TICKET = JSON.stringify({ ticket_id: "TICKET-104", title: "T", assigned_role: "Backend" });

  it.each([
    { answer: "unsent", r: UNREACHABLE, alert: /^스코핑 실패: Failed to fetch$/ },
    {
      answer: "an error status",
      r: reply(502, "bad gateway"),
      alert: /^스코핑 실패: HTTP 502 bad gateway$/,
    },
    { answer: "not JSON", r: reply(200, "<html>"), alert: /^스코핑 실패: .+/ },
    {
      answer: "JSON but no ticket",
      r: reply(200, '{"x":1}'),
      alert: /^스코핑 실패: 기획서 형식이 아닌 응답입니다$/,
    },
  ])("scoping that is $answer alerts and shows no ticket", async ({ r, alert }) => {
    replies["GET /api/radar/themes"] = reply(200, THEMES);
    replies[SCOPE] = r;
    await show(createElement(RadarView));
    await click(find('[data-testid="theme-card"]'));
    expect(alerts).toHaveLength(1);
    expect(alerts[0]).toMatch(alert);
    expect(page.host.querySelector('[data-testid="ticket"]')).toBeNull();
  });

  const STARTED = "에이전트(Agent-TICKET-104)가 성공적으로 시작되었습니다! 콕핏 탭에서 확인하세요.";
  it.each([
    { answer: "taken", r: reply(200, '{"id":"s1"}'), alert: STARTED },
    { answer: "refused", r: reply(500, "no pty"), alert: "에이전트 디스패치 실패: no pty" },
    { answer: "unsent", r: UNREACHABLE, alert: "에이전트 디스패치 실패: Failed to fetch" },
  ])("starting the ticket's agent, $answer", async ({ r, alert }) => {
    replies["GET /api/radar/themes"] = reply(200, THEMES);
    replies[SCOPE] = reply(200, TICKET);
    replies["POST /api/sessions"] = r;
    await show(createElement(RadarView));
    await click(find('[data-testid="theme-card"]'));
    await click(find("button", "이 스펙으로 에이전트 자동 시작"));
    expect(alerts).toEqual([alert]);
  });
});

describe("new agent", () => {
  const draft: NewAgentDraft = {
    name: "Agent-1",
    role: "Backend",
    command: "bash",
    cwd: "",
    initialPrompt: "",
  };

  it.each([
    { answer: "taken", r: reply(200, '{"id":"s-7"}'), error: null, started: [["s-7"]] },
    {
      answer: "refused",
      r: reply(500, '{"detail":"command \'agy\' was not found in system PATH"}'),
      error: "에이전트 생성 실패: command 'agy' was not found in system PATH",
      started: [],
    },
    { answer: "unsent", r: UNREACHABLE, error: "에이전트 생성 실패: Failed to fetch", started: [] },
  ])("a creation that is $answer", async ({ r, error, started }) => {
    replies["GET /api/agents"] = reply(200, '[{"command":"bash","found":true,"version":""}]');
    replies["POST /api/sessions"] = r;
    const onStarted = vi.fn();
    await show(
      createElement(NewAgentDialog, { draft, onDraft: () => {}, onClose: () => {}, onStarted }),
    );
    await submit(find<HTMLFormElement>('[data-testid="new-agent-dialog"] form'));
    // A failure is said in the dialog itself, which stays open for another try.
    const shown = page.host.querySelector('[data-testid="new-agent-error"]');
    expect(shown?.textContent ?? null).toBe(error);
    expect(alerts).toEqual([]);
    expect(onStarted.mock.calls).toEqual(started);
  });
});

describe("sign-in code", () => {
  it.each([
    { answer: "taken", r: reply(200, "{}"), alerts: [], sent: 1 },
    {
      answer: "refused",
      r: reply(400, " no such session \n"),
      alerts: ["토큰 전송 실패: no such session"],
      sent: 0,
    },
    { answer: "unsent", r: UNREACHABLE, alerts: ["토큰 전송 에러: Failed to fetch"], sent: 0 },
  ])("a code that is $answer", async ({ r, alerts: want, sent }) => {
    replies["POST /api/sessions/s1/auth-token"] = r;
    const onSent = vi.fn();
    const s = session({ state: "waiting_auth", auth_url: "https://example.com/login" });
    await show(createElement(SsoPanel, { session: s, words: CARD_SSO_WORDS, onSent }));
    await enter(find<HTMLInputElement>(".sso-form input"), "code-123");
    await submit(find<HTMLFormElement>(".sso-form"));
    expect(alerts).toEqual(want);
    expect(onSent).toHaveBeenCalledTimes(sent);
    expect(find<HTMLInputElement>(".sso-form input").value).toBe("");
  });
});
