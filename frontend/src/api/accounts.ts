// Account pool and Claude sign-in calls of the accounts view.
import {
  parseAccountList,
  parseClaudeStatus,
  type AccountCredential,
  type ClaudeAuthStatus,
} from "../logic/accounts";
import { apiFetch, apiPostJson, errorText, readJson } from "./client";
import { loadJson } from "./load";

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

export async function addAccount(account: NewAccount): Promise<void> {
  try {
    await apiPostJson("/api/accounts", account);
  } catch (err) {
    window.alert(`계정 추가 실패: ${errorText(err)}`);
  }
}

export async function deleteAccount(id: string): Promise<void> {
  try {
    await apiFetch(`/api/accounts/${encodeURIComponent(id)}`, { method: "DELETE" });
  } catch (err) {
    console.warn(`delete account: ${errorText(err)}`);
  }
}

// Starts the Claude CLI's browser login in a new session; true when the daemon started it.
export async function startClaudeLogin(): Promise<boolean> {
  try {
    const res = await apiFetch("/api/auth/claude/login", { method: "POST" });
    if (res.ok) {
      window.alert(
        "Claude Code SSO 로그인 세션이 생성되었습니다!\n" +
          "상단 '콕핏' 또는 'Shellpad' 탭으로 이동하여 브라우저 인증 URL을 열고 발급된 코드를 입력해 주세요.",
      );
      window.location.hash = "#cockpit";
      return true;
    }
    window.alert(`SSO 세션 시작 실패: ${(await res.text().catch(() => "")).trim()}`);
    return false;
  } catch (err) {
    window.alert(`요청 에러: ${errorText(err)}`);
    return false;
  }
}
