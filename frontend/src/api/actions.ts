// The session actions of the Cockpit and the alerts of their failures. A failure with an HTTP
// status is silent for approve, kill and new agent: the list is reloaded all the same.
import { apiFetch, apiPostJson, errorText } from "./client";

export interface NewAgentDraft {
  name: string;
  role: string;
  command: string;
  initialPrompt: string;
}

// The new session's ID when the daemon answered with one.
export async function createSession(draft: NewAgentDraft): Promise<string | null> {
  try {
    const res = await apiPostJson("/api/sessions", {
      name: draft.name,
      role: draft.role,
      command: draft.command,
      initial_prompt: draft.initialPrompt === "" ? null : draft.initialPrompt,
    });
    if (!res.ok) return null;
    const body: unknown = await res.json().catch(() => null);
    const id = body && typeof body === "object" ? (body as { id?: unknown }).id : undefined;
    return typeof id === "string" ? id : null;
  } catch (err) {
    window.alert(`에이전트 생성 실패: ${errorText(err)}`);
    return null;
  }
}

export async function killSession(id: string): Promise<void> {
  try {
    await apiFetch(`/api/sessions/${encodeURIComponent(id)}`, { method: "DELETE" });
  } catch {
    // Nothing to say: the list reload shows whether the session is gone.
  }
}

export async function approveSession(id: string, approve: boolean): Promise<void> {
  try {
    await apiPostJson(`/api/sessions/${encodeURIComponent(id)}/approve`, { approve });
  } catch {
    // As for kill: the reload shows the outcome.
  }
}

// Hands a sign-in code to the session's program; true when the daemon took it.
export async function sendAuthToken(id: string, token: string): Promise<boolean> {
  try {
    const res = await apiPostJson(`/api/sessions/${encodeURIComponent(id)}/auth-token`, { token });
    if (res.ok) return true;
    window.alert(`토큰 전송 실패: ${(await res.text().catch(() => "")).trim()}`);
    return false;
  } catch (err) {
    window.alert(`토큰 전송 에러: ${errorText(err)}`);
    return false;
  }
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
