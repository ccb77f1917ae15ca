// How the Cockpit reads a session's state: the daemon reports lower-case words ("running",
// "waiting_approval", "error", "done"); dots, badges and the banner are decided here.
import type { SessionInfo } from "../api/types";

export type StateKind =
  "running" | "waiting_approval" | "waiting_auth" | "error" | "done" | "unknown";

const KNOWN: ReadonlySet<string> = new Set([
  "running",
  "waiting_approval",
  "waiting_auth",
  "error",
  "done",
]);

// Letter case is ignored so that an older daemon's upper-case words read the same.
export function stateKind(state: unknown): StateKind {
  if (typeof state !== "string") return "unknown";
  const word = state.trim().toLowerCase();
  return KNOWN.has(word) ? (word as StateKind) : "unknown";
}

// A session waits for web sign-in by its state or because it printed a sign-in address; a
// finished program can no longer take the code, so it no longer waits.
export function waitsForSignIn(s: SessionInfo): boolean {
  const kind = stateKind(s.state);
  if (kind === "done") return false;
  return kind === "waiting_auth" || Boolean(s.auth_url);
}

// The colour of a session's dot and state badge (its tone class), and whether the dot pulses.
export type StateTone = "blue" | "amber" | "purple" | "green" | "red" | "grey";

export function stateTone(s: SessionInfo): { tone: StateTone; pulse: boolean } {
  if (waitsForSignIn(s)) return { tone: "purple", pulse: true };
  switch (stateKind(s.state)) {
    case "running":
      return { tone: "blue", pulse: true };
    case "waiting_approval":
      return { tone: "amber", pulse: true };
    case "waiting_auth":
      return { tone: "purple", pulse: true };
    case "done":
      return { tone: "green", pulse: false };
    case "error":
      return { tone: "red", pulse: false };
    default:
      return { tone: "grey", pulse: false };
  }
}

// The daemon lists sessions in no particular order; the Cockpit shows the oldest first so that
// cards keep their places between polls.
export function sortSessions(list: SessionInfo[]): SessionInfo[] {
  return [...list].sort(
    (a, b) => (a.created_at ?? 0) - (b.created_at ?? 0) || String(a.id).localeCompare(String(b.id)),
  );
}

// The same approval words the daemon classifies by.
export const APPROVAL_PATTERN =
  /(allow|approve|confirm|proceed\?|\[y\/n\]|\(y\/n\)|do you want to)/i;
