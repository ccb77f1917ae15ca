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
import { sendOnly, unsent, type Outcome } from "./outcome";

export async function loadThemes(): Promise<RadarTheme[]> {
  return parseThemes(await loadJson("/api/radar/themes"));
}

// The ticket the daemon scoped from the theme. A refusal's detail carries the HTTP status.
export async function scopeTheme(themeName: string): Promise<Outcome<ScopedTicket>> {
  let res: Response;
  let text: string;
  try {
    res = await apiFetch(`/api/radar/scope?theme_name=${encodeURIComponent(themeName)}`, {
      method: "POST",
    });
    text = await res.text();
  } catch (err) {
    return unsent(err);
  }
  if (!res.ok) {
    return { ok: false, reason: "refused", detail: `HTTP ${res.status} ${text.trim()}`.trim() };
  }
  let ticket: ScopedTicket | null;
  try {
    ticket = parseTicket(JSON.parse(text));
  } catch (err) {
    return { ok: false, reason: "unreadable", detail: errorText(err) };
  }
  if (!ticket) return { ok: false, reason: "unreadable", detail: "기획서 형식이 아닌 응답입니다" };
  return { ok: true, value: ticket };
}

export function startTicketAgent(ticket: ScopedTicket): Promise<Outcome> {
  return sendOnly(() => apiPostJson("/api/sessions", ticketSession(ticket)));
}
