// What the views tell the user about the changes they asked for, as the daemon answers them or
// cannot be reached: the alert's words, and where it falls among the requests.
import { act, createElement, type ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NewAgentDraft } from "../api/actions";
import { session } from "../testing/fixtures";
import AccountManagerView from "./AccountManagerView";
import NewAgentDialog from "./NewAgentDialog";
import RadarView from "./RadarView";
import { CARD_SSO_WORDS, SsoPanel } from "./SsoPanel";
import TaskBoardView from "./TaskBoardView";
import { mountPerTest } from "../testing/mount";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Reply = { status: number; body: string } | "unreachable";

const UNREACHABLE = "unreachable" as const;
const reply = (status: number, body = ""): Reply => ({ status, body });

// Replies by "METHOD path"; anything not listed answers 200 with `null`.
let replies: Record<string, Reply>;
// The requests and the alerts, in the order they happened.
let log: string[];
let alerts: string[];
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
  vi.spyOn(window, "alert").mockImplementation((text?: unknown) => {
    alerts.push(String(text));
    log.push(`alert ${String(text)}`);
  });
  vi.spyOn(window, "confirm").mockReturnValue(true);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(async () => {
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
    dispatch: {
      request: "POST /api/tasks/t1/dispatch",
      run: () => click(find("button", "에이전트 실행")),
    },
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
    { action: "dispatch", alert: "에이전트 디스패치 실패: Failed to fetch" },
    { action: "delete", alert: "태스크 삭제 실패: Failed to fetch" },
    { action: "move", alert: "태스크 수정 실패: Failed to fetch" },
    { action: "edit", alert: "태스크 수정 실패: Failed to fetch" },
    { action: "create", alert: "태스크 생성 실패: Failed to fetch" },
  ] as const)(
    "a $action that cannot be sent alerts, then the board reloads",
    async ({ action, alert }) => {
      replies["GET /api/tasks"] = reply(200, TASKS);
      replies[actions[action].request] = UNREACHABLE;
      await show(createElement(TaskBoardView));
      log = [];
      await actions[action].run();
      expect(alerts).toEqual([alert]);
      // A dispatch that was not sent changes nothing, so nothing is reloaded.
      const reloads = action === "dispatch" ? [] : ["GET /api/tasks"];
      expect(log).toEqual([actions[action].request, `alert ${alert}`, ...reloads]);
    },
  );

  it.each(["delete", "move", "edit", "create"] as const)(
    "a refused %s is left to the reload",
    async (action) => {
      replies["GET /api/tasks"] = reply(200, TASKS);
      replies[actions[action].request] = reply(500, "task store failed");
      await show(createElement(TaskBoardView));
      log = [];
      await actions[action].run();
      expect(alerts).toEqual([]);
      expect(log).toEqual([actions[action].request, "GET /api/tasks"]);
    },
  );

  it.each([
    { answer: "taken", status: 200 },
    { answer: "refused", status: 404 },
  ])("a $answer dispatch is announced after the reload", async ({ status }) => {
    replies["GET /api/tasks"] = reply(200, TASKS);
    replies["POST /api/tasks/t1/dispatch"] = reply(status, "404 page not found\n");
    await show(createElement(TaskBoardView));
    log = [];
    await actions.dispatch.run();
    expect(log).toEqual([
      "POST /api/tasks/t1/dispatch",
      "GET /api/tasks",
      "alert 태스크가 에이전트에 할당되어 실행되었습니다! 콕핏 탭에서 확인하세요.",
    ]);
  });
});

describe("accounts", () => {
  const SIGNED_UP =
    "Claude Code SSO 로그인 세션이 생성되었습니다!\n" +
    "상단 '콕핏' 또는 'Shellpad' 탭으로 이동하여 브라우저 인증 URL을 열고 발급된 코드를 입력해 주세요.";

  it.each([
    { answer: "started", r: reply(200, '{"ok":true}'), alert: SIGNED_UP, hash: "#cockpit" },
    {
      answer: "refused",
      r: reply(500, '{"detail":"Claude 세션 시작 실패: no pty"}\n'),
      alert: 'SSO 세션 시작 실패: {"detail":"Claude 세션 시작 실패: no pty"}',
      hash: "",
    },
    { answer: "unsent", r: UNREACHABLE, alert: "요청 에러: Failed to fetch", hash: "" },
  ])("a Claude sign-in that is $answer", async ({ r, alert, hash }) => {
    window.location.hash = "";
    replies["POST /api/auth/claude/login"] = r;
    await show(createElement(AccountManagerView));
    await click(find("button", "SSO 웹 로그인 시작"));
    expect(alerts).toEqual([alert]);
    expect(window.location.hash).toBe(hash);
  });

  it.each([
    { answer: "unsent", r: UNREACHABLE, alerts: ["계정 추가 실패: Failed to fetch"] },
    { answer: "refused", r: reply(400, "bad provider"), alerts: [] },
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
    { answer: "refused", r: reply(500, "no pty"), alert: STARTED },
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
    initialPrompt: "",
  };

  it.each([
    { answer: "taken", r: reply(200, '{"id":"s-7"}'), alerts: [], started: "s-7" },
    { answer: "refused", r: reply(500, "spawn failed"), alerts: [], started: null },
    {
      answer: "unsent",
      r: UNREACHABLE,
      alerts: ["에이전트 생성 실패: Failed to fetch"],
      started: null,
    },
  ])("a creation that is $answer", async ({ r, alerts: want, started }) => {
    replies["POST /api/sessions"] = r;
    const onStarted = vi.fn();
    await show(
      createElement(NewAgentDialog, { draft, onDraft: () => {}, onClose: () => {}, onStarted }),
    );
    await submit(find<HTMLFormElement>('[data-testid="new-agent-dialog"] form'));
    expect(alerts).toEqual(want);
    expect(onStarted.mock.calls).toEqual([[started]]);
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
