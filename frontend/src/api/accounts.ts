// Account pool and Claude sign-in calls of the accounts view.
import {
  parseAccountList,
  parseClaudeStatus,
  type AccountCredential,
  type ClaudeAuthStatus,
} from "../logic/accounts";
import { apiFetch, apiPostJson, errorText, readJson } from "./client";
import { loadJson } from "./load";
import { send, sendOnly, type Outcome } from "./outcome";

export async function loadAccounts(): Promise<ReturnType<typeof parseAccountList>> {
  return parseAccountList(await loadJson("/api/accounts"));
}

export async function loadClaudeStatus(): Promise<ClaudeAuthStatus | null> {
  return parseClaudeStatus(await loadJson("/api/auth/claude/status"));
}

// The switch's new state as the daemon reports it, or undefined when there is none.
export async function toggleAutoSwitch(): Promise<boolean | undefined> {
  try {
    const res = await apiFetch("/api/accounts/toggle-autoswitch", { method: "POST" });
    const body = (await readJson(res)) as { auto_switch_enabled?: unknown } | undefined;
    return typeof body?.auto_switch_enabled === "boolean" ? body.auto_switch_enabled : undefined;
  } catch (err) {
    console.warn(`toggle-autoswitch: ${errorText(err)}`);
    return undefined;
  }
}

export type NewAccount = Pick<
  AccountCredential,
  "id" | "provider" | "name" | "api_key_or_token" | "priority"
>;

export function addAccount(account: NewAccount): Promise<Outcome> {
  return sendOnly(() => apiPostJson("/api/accounts", account));
}

export function deleteAccount(id: string): Promise<Outcome> {
  return sendOnly(() => apiFetch(`/api/accounts/${encodeURIComponent(id)}`, { method: "DELETE" }));
}

// Starts the Claude CLI's browser login in a new session; the session's ID when the reply names
// it.
export async function startClaudeLogin(): Promise<Outcome<string | null>> {
  const sent = await send(() => apiFetch("/api/auth/claude/login", { method: "POST" }));
  if (!sent.ok) return sent;
  const body = (await readJson(sent.value)) as { id?: unknown } | undefined;
  return { ok: true, value: typeof body?.id === "string" ? body.id : null };
}
