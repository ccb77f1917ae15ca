// The session actions of the Cockpit; each reports its outcome for the views to tell.
import { apiFetch, apiPostJson, finishReply } from "./client";
import { send, sendOnly, type Outcome } from "./outcome";

export interface NewAgentDraft {
  name: string;
  role: string;
  command: string;
  cwd: string; // a repository under the projects folder; "" for the projects folder itself
  initialPrompt: string;
}

// Once created, the new session's ID, or null when the daemon's reply names none.
export async function createSession(draft: NewAgentDraft): Promise<Outcome<string | null>> {
  const sent = await send(() =>
    apiPostJson("/api/sessions", {
      name: draft.name,
      role: draft.role,
      command: draft.command,
      ...(draft.cwd ? { cwd: draft.cwd } : {}),
      initial_prompt: draft.initialPrompt === "" ? null : draft.initialPrompt,
    }),
  );
  if (!sent.ok) return sent;
  const body: unknown = await sent.value.json().catch(() => null);
  const id = body && typeof body === "object" ? (body as { id?: unknown }).id : undefined;
  return { ok: true, value: typeof id === "string" ? id : null };
}

const sessionPath = (id: string) => `/api/sessions/${encodeURIComponent(id)}`;

export function killSession(id: string): Promise<Outcome> {
  return sendOnly(() => apiFetch(sessionPath(id), { method: "DELETE" }));
}

// Takes up an ended Claude session's conversation again, in the same card.
export function resumeSession(id: string): Promise<Outcome> {
  return sendOnly(() => apiPostJson(`${sessionPath(id)}/resume`, {}));
}

export function approveSession(id: string, approve: boolean): Promise<Outcome> {
  return sendOnly(() => apiPostJson(`${sessionPath(id)}/approve`, { approve }));
}

export function renameSession(id: string, name: string): Promise<Outcome> {
  return sendOnly(() => apiPostJson(sessionPath(id), { name }, "PATCH"));
}

// Hands a sign-in code to the session's program.
export function sendAuthToken(id: string, token: string): Promise<Outcome> {
  return sendOnly(() =>
    apiPostJson(`/api/sessions/${encodeURIComponent(id)}/auth-token`, { token }),
  );
}

// Ends this browser's session on the daemon, so its cookie signs nobody in any more.
export async function logout(): Promise<void> {
  try {
    await apiPostJson("/api/auth/logout", {});
  } catch {
    // Unreachable: the cookie ends with its session's idle limit.
  }
}

// Sign-in with the access token: "ok", "refused" (the daemon said no) or "unreachable".
export async function login(token: string): Promise<"ok" | "refused" | "unreachable"> {
  try {
    const res = await apiPostJson("/api/auth/login", { token });
    // Signed in once the reply is in whole: the page may reload at once.
    await finishReply(res);
    return res.ok ? "ok" : "refused";
  } catch {
    return "unreachable";
  }
}
