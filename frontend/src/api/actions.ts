// The session actions of the Cockpit. Approve and kill report nothing: the list reload that
// follows them shows the outcome.
import { apiFetch, apiPostJson } from "./client";
import { send, sendOnly, type Outcome } from "./outcome";

export interface NewAgentDraft {
  name: string;
  role: string;
  command: string;
  initialPrompt: string;
}

// Once created, the new session's ID, or null when the daemon's reply names none.
export async function createSession(draft: NewAgentDraft): Promise<Outcome<string | null>> {
  const sent = await send(() =>
    apiPostJson("/api/sessions", {
      name: draft.name,
      role: draft.role,
      command: draft.command,
      initial_prompt: draft.initialPrompt === "" ? null : draft.initialPrompt,
    }),
  );
  if (!sent.ok) return sent;
  const body: unknown = await sent.value.json().catch(() => null);
  const id = body && typeof body === "object" ? (body as { id?: unknown }).id : undefined;
  return { ok: true, value: typeof id === "string" ? id : null };
}

export async function killSession(id: string): Promise<void> {
  try {
    await apiFetch(`/api/sessions/${encodeURIComponent(id)}`, { method: "DELETE" });
  } catch {
    // Nothing to say: the list reload shows whether the session is gone.
  }
}

// Takes up an ended Claude session's conversation again, in the same card.
export async function resumeSession(id: string): Promise<void> {
  try {
    await apiPostJson(`/api/sessions/${encodeURIComponent(id)}/resume`, {});
  } catch {
    // As for kill: the reload shows the outcome.
  }
}

export async function approveSession(id: string, approve: boolean): Promise<void> {
  try {
    await apiPostJson(`/api/sessions/${encodeURIComponent(id)}/approve`, { approve });
  } catch {
    // As for kill: the reload shows the outcome.
  }
}

// Hands a sign-in code to the session's program.
export function sendAuthToken(id: string, token: string): Promise<Outcome> {
  return sendOnly(() =>
    apiPostJson(`/api/sessions/${encodeURIComponent(id)}/auth-token`, { token }),
  );
}

// Sign-in with the access token: "ok", "refused" (the daemon said no) or "unreachable".
export async function login(token: string): Promise<"ok" | "refused" | "unreachable"> {
  try {
    const res = await apiPostJson("/api/auth/login", { token });
    return res.ok ? "ok" : "refused";
  } catch {
    return "unreachable";
  }
}
