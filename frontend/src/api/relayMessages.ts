// The JSON messages of a phone's relay socket (/ws/relay/phone/{device}) on the broker. The PC's
// terminal output comes as binary frames and is not read here; text frames carry these records.
import { parseApproval } from "./approval";
import { parseSessionList } from "./sessions";
import type { SessionInfo } from "./types";

export type RelayMessage =
  | { type: "device_status"; online: boolean }
  | { type: "session_list"; sessions: SessionInfo[] }
  | { type: "heartbeat"; activeAgents: number }
  | { type: "pong" }
  | { type: "error"; detail: string };

// A text frame read as one of the messages above; null for anything else (a newer broker may
// send more kinds, which this page then ignores).
export function parseRelayMessage(text: string): RelayMessage | null {
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return null;
  }
  if (!body || typeof body !== "object" || Array.isArray(body)) return null;
  const b = body as Record<string, unknown>;
  switch (b.type) {
    case "device_status":
      return typeof b.online === "boolean" ? { type: "device_status", online: b.online } : null;
    case "session_list_response":
      // The PC sends null for no sessions.
      return {
        type: "session_list",
        sessions: withApprovals(parseSessionList(b.sessions), b.approvals),
      };
    case "heartbeat":
      return {
        type: "heartbeat",
        activeAgents: typeof b.active_agents === "number" ? b.active_agents : 0,
      };
    case "pong":
      return { type: "pong" };
    case "error":
      return { type: "error", detail: typeof b.detail === "string" ? b.detail : "" };
    default:
      return null;
  }
}

// The PC's list names what each waiting session asks ("approvals", by session id): each session
// carries its own record, read as the approval route's answer is read.
function withApprovals(sessions: SessionInfo[], approvals: unknown): SessionInfo[] {
  if (!approvals || typeof approvals !== "object" || Array.isArray(approvals)) return sessions;
  const byId = approvals as Record<string, unknown>;
  return sessions.map((s) => {
    const approval = Object.hasOwn(byId, s.id) ? parseApproval(byId[s.id]) : null;
    return approval ? { ...s, approval } : s;
  });
}

// The broker takes a phone's message only up to 64 KiB. A piece of typed text this long stays
// under that even when every character is escaped in JSON (6 bytes for a control character).
export const INPUT_PIECE_UNITS = 8000;

// What the user typed as terminal_input messages, in pieces short enough for the broker; a piece
// never ends between the two halves of a surrogate pair.
export function inputMessages(data: string): string[] {
  const messages: string[] = [];
  let start = 0;
  while (start < data.length) {
    let end = Math.min(start + INPUT_PIECE_UNITS, data.length);
    const last = data.charCodeAt(end - 1);
    if (end < data.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    messages.push(JSON.stringify({ type: "terminal_input", data: data.slice(start, end) }));
    start = end;
  }
  return messages;
}

export const REQUEST_SESSION_LIST = JSON.stringify({ type: "request_session_list" });

export function selectSessionMessage(sessionId: string): string {
  return JSON.stringify({ type: "select_session", session_id: sessionId });
}

// The answer to the approval prompt of the session selected last.
export function approvalMessage(approve: boolean): string {
  return JSON.stringify({ type: "approval_action", action: approve ? "approve" : "reject" });
}
