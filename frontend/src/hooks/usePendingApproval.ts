// What a session's agent asks while it waits for an approval: its summary from
// GET /api/sessions/{id}/approval, fetched while the session is "waiting_approval" (again when
// its state detail changes); null otherwise, or when the daemon has nothing pending.
import { useEffect, useState } from "react";
import { apiFetch, readJson } from "../api/client";
import type { SessionInfo } from "../api/types";

export interface PendingApproval {
  tool: string;
  summary: string;
  detail: string;
  source: "hook" | "screen" | string;
}

export function parsePendingApproval(body: unknown): PendingApproval | null {
  if (!body || typeof body !== "object") return null;
  const b = body as Record<string, unknown>;
  if (typeof b.summary !== "string") return null;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return { tool: text(b.tool), summary: b.summary, detail: text(b.detail), source: text(b.source) };
}

export function usePendingApproval(session: SessionInfo): PendingApproval | null {
  const [pending, setPending] = useState<PendingApproval | null>(null);
  const waiting = session.state === "waiting_approval";
  useEffect(() => {
    if (!waiting) {
      setPending(null);
      return;
    }
    let current = true;
    void (async () => {
      try {
        const res = await apiFetch(`/api/sessions/${encodeURIComponent(session.id)}/approval`);
        const found = res.ok ? parsePendingApproval(await readJson(res)) : null;
        if (current) setPending(found);
      } catch {
        if (current) setPending(null);
      }
    })();
    return () => {
      current = false;
    };
  }, [session.id, waiting, session.state_detail, session.last_output_snippet]);
  return pending;
}
