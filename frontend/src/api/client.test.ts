// Request client against a real HTTP server on 127.0.0.1: headers it sends, credentials, the
// unauthorized event, and replies read to their end by the calls that have no use for them.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { deleteAccount, startClaudeLogin } from "./accounts";
import { approveSession, killSession, login } from "./actions";
import { UNAUTHORIZED_EVENT, apiFetch, getToken, isRefused, setToken } from "./client";
import { disconnectRelay } from "./relay";

interface Seen {
  path: string;
  authorization: string | undefined;
}
let lastHeaders: Record<string, string | string[] | undefined> = {};

let server: Server;
let base = "";
let seen: Seen[] = [];
let credentialsSent: (RequestCredentials | undefined)[] = [];
// Every reply fetch gave, and the status the server answers with when the request names none.
let replies: Response[] = [];
let answerStatus = 200;
const realFetch = globalThis.fetch;

beforeAll(async () => {
  // Answers with the status named in X-Test-Status and records what arrived.
  server = createServer((req, res) => {
    seen.push({ path: req.url ?? "", authorization: req.headers.authorization });
    lastHeaders = req.headers;
    res.statusCode = Number(req.headers["x-test-status"] ?? answerStatus);
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({ status: res.statusCode }));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  // The page resolves relative paths against its own origin; here that origin is the test server.
  vi.stubGlobal("fetch", (input: string, init?: RequestInit) => {
    credentialsSent.push(init?.credentials);
    return realFetch(new URL(input, base), init).then((res) => {
      replies.push(res);
      return res;
    });
  });
});

afterAll(async () => {
  vi.unstubAllGlobals();
  await new Promise((resolve) => server.close(resolve));
});

beforeEach(() => {
  setToken("");
  seen = [];
  credentialsSent = [];
  replies = [];
  answerStatus = 200;
});

describe("authorization header", () => {
  const cases: { name: string; token: string; path: string; header?: string; want?: string }[] = [
    { name: "token on an API path", token: "abc123", path: "/api/sessions", want: "Bearer abc123" },
    { name: "token is trimmed", token: "  abc123\n", path: "/api/status", want: "Bearer abc123" },
    { name: "no token held", token: "", path: "/api/sessions" },
    { name: "path outside the API", token: "abc123", path: "/healthz" },
    { name: "prefix without the slash", token: "abc123", path: "/apix/sessions" },
    { name: "API name deeper in the path", token: "abc123", path: "/website/api/x" },
    {
      name: "caller's own header wins",
      token: "abc123",
      path: "/api/sessions",
      header: "Bearer other",
      want: "Bearer other",
    },
  ];

  it.each(cases)("$name", async ({ token, path, header, want }) => {
    setToken(token);
    const headers: Record<string, string> = header ? { Authorization: header } : {};
    const res = await apiFetch(path, { headers });
    expect(res.status).toBe(200);
    expect(seen).toEqual([{ path, authorization: want }]);
  });

  it("keeps the caller's other headers", async () => {
    setToken("abc123");
    await apiFetch("/api/tasks", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Extra": "1" },
      body: "{}",
    });
    expect(seen).toEqual([{ path: "/api/tasks", authorization: "Bearer abc123" }]);
    expect(lastHeaders["content-type"]).toBe("application/json");
    expect(lastHeaders["x-extra"]).toBe("1");
  });
});

describe("credentials", () => {
  it("includes the session cookie unless the caller says otherwise", async () => {
    await apiFetch("/api/sessions");
    await apiFetch("/api/sessions", { credentials: "omit" });
    expect(credentialsSent).toEqual(["include", "omit"]);
  });
});

describe("unauthorized event", () => {
  const cases: { path: string; status: number; events: number }[] = [
    { path: "/api/sessions", status: 401, events: 1 },
    { path: "/api/relay/status", status: 401, events: 1 },
    { path: "/api/sessions/abc/approve", status: 401, events: 1 },
    { path: "/api/auth/login", status: 401, events: 0 },
    { path: "/api/auth/me", status: 401, events: 0 },
    { path: "/api/auth/claude/status", status: 401, events: 0 },
    { path: "/api/sessions", status: 403, events: 0 },
    { path: "/api/sessions", status: 200, events: 0 },
    { path: "/install.sh", status: 401, events: 0 },
  ];

  it.each(cases)("$path answering $status raises $events", async ({ path, status, events }) => {
    let raised = 0;
    const listener = () => raised++;
    window.addEventListener(UNAUTHORIZED_EVENT, listener);
    try {
      const res = await apiFetch(path, { headers: { "X-Test-Status": String(status) } });
      // The caller still gets the reply, whatever the event.
      expect(res.status).toBe(status);
      expect(await res.json()).toEqual({ status });
    } finally {
      window.removeEventListener(UNAUTHORIZED_EVENT, listener);
    }
    expect(raised).toBe(events);
  });
});

describe("setToken", () => {
  it("holds the trimmed token in memory and clears what earlier versions stored", () => {
    sessionStorage.setItem("tide_loom_auth_session", "old-session");
    localStorage.setItem("tide_loom_auth_token", "old-token");
    sessionStorage.setItem("unrelated", "keep");
    localStorage.setItem("unrelated", "keep");

    setToken("  secret-token \t");

    expect(getToken()).toBe("secret-token");
    expect(sessionStorage.getItem("tide_loom_auth_session")).toBeNull();
    expect(localStorage.getItem("tide_loom_auth_token")).toBeNull();
    expect(sessionStorage.getItem("unrelated")).toBe("keep");
    expect(localStorage.getItem("unrelated")).toBe("keep");
    // Nothing of the new token reaches browser storage.
    const stored = [sessionStorage, localStorage].flatMap((s) =>
      Array.from({ length: s.length }, (_, i) => s.getItem(s.key(i)!)),
    );
    expect(stored.join("|")).not.toContain("secret-token");
  });

  it("forgets the token when given blanks", () => {
    setToken("abc");
    setToken("   ");
    expect(getToken()).toBe("");
  });
});

describe("refusals pause the background polls", () => {
  it("a 401 marks the client refused until an API success, such as a sign-in", async () => {
    const details: unknown[] = [];
    const listener = (event: Event) => details.push((event as CustomEvent).detail);
    window.addEventListener(UNAUTHORIZED_EVENT, listener);
    try {
      await apiFetch("/api/sessions/x/approve", {
        method: "post",
        headers: { "X-Test-Status": "401" },
      });
      expect(isRefused()).toBe(true);
      expect(details).toEqual([{ path: "/api/sessions/x/approve", method: "POST" }]);

      // A failure of another kind, or a page outside the API, does not lift it.
      await apiFetch("/api/sessions", { headers: { "X-Test-Status": "500" } });
      await apiFetch("/index.html");
      expect(isRefused()).toBe(true);

      await apiFetch("/api/sessions");
      expect(isRefused()).toBe(false);

      await apiFetch("/api/sessions", { headers: { "X-Test-Status": "401" } });
      // A token typed into the sign-in dialog may be wrong too: only the daemon's yes lifts it.
      setToken("new-token");
      expect(isRefused()).toBe(true);
      await apiFetch("/api/auth/login", { method: "POST" });
      expect(isRefused()).toBe(false);
    } finally {
      window.removeEventListener(UNAUTHORIZED_EVENT, listener);
    }
  });

  it("a refused sign-in is the sign-in dialog's own business", async () => {
    await apiFetch("/api/auth/login", { method: "POST", headers: { "X-Test-Status": "401" } });
    expect(isRefused()).toBe(false);
  });
});

// A reply nobody reads keeps its request open in the browser for a while, and a reload then aborts
// it: a call is done only once its reply is in whole.
describe("calls with no use for the reply", () => {
  const cases: { name: string; call: () => Promise<unknown>; status?: number }[] = [
    { name: "sign-in", call: () => login("abc") },
    { name: "refused sign-in", call: () => login("wrong"), status: 401 },
    { name: "approve", call: () => approveSession("s1", true) },
    { name: "kill", call: () => killSession("s1") },
    { name: "delete account", call: () => deleteAccount("a1") },
    { name: "start the Claude sign-in", call: () => startClaudeLogin() },
    { name: "refused Claude sign-in", call: () => startClaudeLogin(), status: 500 },
    { name: "relay disconnect", call: () => disconnectRelay() },
  ];

  it.each(cases)("$name reads its reply to the end", async ({ call, status = 200 }) => {
    answerStatus = status;
    await call();
    expect(replies.map((r) => r.status)).toEqual([status]);
    expect(replies[0].bodyUsed).toBe(true);
  });
});
