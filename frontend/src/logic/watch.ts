// The watch preview's glance and where its buttons send their actions.

export interface WatchSession {
  id: string;
  name: string;
  role: string;
  state: string;
  detail: string;
  auth_url: string;
}

export interface WatchGlance {
  active_count: number;
  running_count: number;
  waiting_approval_count: number;
  sessions: WatchSession[];
  latest_approval_prompt?: string;
  latest_approval_session_id?: string;
}

export type WatchAction = "approve" | "deny" | "voice_reply";

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function parseGlance(body: unknown): WatchGlance | null {
  if (!body || typeof body !== "object" || Array.isArray(body)) return null;
  const g = body as Record<string, unknown>;
  const glance: WatchGlance = {
    active_count: num(g.active_count),
    running_count: num(g.running_count),
    waiting_approval_count: num(g.waiting_approval_count),
    sessions: Array.isArray(g.sessions)
      ? g.sessions
          .filter((s): s is Record<string, unknown> => !!s && typeof s === "object")
          .map((s) => ({
            id: text(s.id),
            name: text(s.name),
            role: text(s.role),
            state: text(s.state),
            detail: text(s.detail),
            auth_url: text(s.auth_url),
          }))
      : [],
  };
  if (text(g.latest_approval_prompt))
    glance.latest_approval_prompt = text(g.latest_approval_prompt);
  if (text(g.latest_approval_session_id))
    glance.latest_approval_session_id = text(g.latest_approval_session_id);
  return glance;
}

// The session an action goes to, or null when it goes nowhere. Approve and deny answer the
// session the glance names as waiting, and only that one; a dictated reply goes there too, or
// else to the first session listed.
export function watchTarget(glance: WatchGlance | null, action: WatchAction): string | null {
  if (!glance) return null;
  const waiting = glance.latest_approval_session_id;
  if (action !== "voice_reply") return waiting || null;
  return waiting || glance.sessions[0]?.id || null;
}

export const VOICE_REPLIES = ["계속 진행해", "테스트 먼저"] as const;
