// What a session's pending approval asks (GET /api/sessions/{id}/approval): the tool, a one-line
// summary and the detail (a command, a file with its diff). A daemon without the route, or with
// nothing pending, answers 404: then only the session's state speaks of the approval.
import { apiFetch, readJson } from "./client";

export interface PendingApproval {
  tool: string;
  summary: string;
  detail: string;
  source: "hook" | "screen" | string;
  since: number;
}

export function parseApproval(body: unknown): PendingApproval | null {
  if (!body || typeof body !== "object" || Array.isArray(body)) return null;
  const a = body as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const approval: PendingApproval = {
    tool: text(a.tool),
    summary: text(a.summary),
    detail: text(a.detail),
    source: text(a.source),
    since: typeof a.since === "number" ? a.since : 0,
  };
  return approval.summary || approval.detail || approval.tool ? approval : null;
}

// null when nothing is pending, the route is missing or the daemon cannot be asked.
export async function loadApproval(id: string): Promise<PendingApproval | null> {
  try {
    const res = await apiFetch(`/api/sessions/${encodeURIComponent(id)}/approval`);
    if (!res.ok) return null;
    return parseApproval(await readJson(res));
  } catch {
    return null;
  }
}
