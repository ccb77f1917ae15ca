// Radar calls: the themes, the scoping of one, and the agent session a ticket starts.
import {
  parseThemes,
  parseTicket,
  ticketSession,
  type RadarTheme,
  type ScopedTicket,
} from "../logic/radar";
import { apiFetch, apiPostJson, errorText } from "./client";
import { loadJson } from "./load";

export async function loadThemes(): Promise<RadarTheme[]> {
  return parseThemes(await loadJson("/api/radar/themes"));
}

// The ticket, or null after a failure, which has been alerted then.
export async function scopeTheme(themeName: string): Promise<ScopedTicket | null> {
  try {
    const res = await apiFetch(`/api/radar/scope?theme_name=${encodeURIComponent(themeName)}`, {
      method: "POST",
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`HTTP ${res.status} ${text.trim()}`.trim());
    const ticket = parseTicket(JSON.parse(text));
    if (!ticket) throw new Error("기획서 형식이 아닌 응답입니다");
    return ticket;
  } catch (err) {
    window.alert(`스코핑 실패: ${errorText(err)}`);
    return null;
  }
}

export async function startTicketAgent(ticket: ScopedTicket): Promise<void> {
  try {
    await apiPostJson("/api/sessions", ticketSession(ticket));
    window.alert(
      `에이전트(Agent-${ticket.ticket_id})가 성공적으로 시작되었습니다! 콕핏 탭에서 확인하세요.`,
    );
  } catch (err) {
    window.alert(`에이전트 디스패치 실패: ${errorText(err)}`);
  }
}
