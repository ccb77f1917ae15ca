// Session list: loaded at start, every few seconds and after every change; its outcome also tells
// whether the daemon accepts us.
import { useCallback, useEffect, useState } from "react";
import { SESSIONS_POLL_MS } from "../config";
import { useLatestLoad } from "../hooks/useLatestLoad";
import { sortSessions } from "../logic/sessionState";
import { apiFetch, isRefused } from "./client";
import { loadJson } from "./load";
import type { SessionInfo } from "./types";

// A reply that is not an array (the daemon writes null for none) is the empty list; entries
// without a string ID cannot be shown or addressed and are left out.
export function parseSessionList(body: unknown): SessionInfo[] {
  if (!Array.isArray(body)) return [];
  const valid = body.filter(
    (s): s is SessionInfo =>
      !!s && typeof s === "object" && typeof s.id === "string" && s.id !== "",
  );
  return sortSessions(valid);
}

export interface SessionList {
  sessions: SessionInfo[];
  // false while the daemon cannot be reached; the last list stays on screen meanwhile, so that
  // terminals keep their output and can be reconnected once it is back.
  reachable: boolean;
  reload: () => Promise<void>;
}

// The list request's outcome: null when the daemon could not be reached, else the reply's status
// and, for a 2xx reply, the list (a body that is not JSON reads as the empty list).
async function requestSessions(): Promise<{ status: number; list: SessionInfo[] | null } | null> {
  try {
    const res = await apiFetch("/api/sessions");
    if (!res.ok) return { status: res.status, list: null };
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    return { status: res.status, list: parseSessionList(body) };
  } catch {
    return null;
  }
}

// One session as the daemon has it now, or null when it is gone or cannot be asked.
export async function loadSession(id: string): Promise<SessionInfo | null> {
  const body = await loadJson(`/api/sessions/${encodeURIComponent(id)}`);
  return parseSessionList([body])[0] ?? null;
}

// `onAuth` receives true after a successful list request and false after a 401. Nothing is asked
// while `enabled` is false (the relay broker serves the page and has no sessions of its own).
export function useSessions(onAuth: (authenticated: boolean) => void, enabled = true): SessionList {
  const [sessions, setSessions] = useState<SessionInfo[]>([]);
  const [reachable, setReachable] = useState(true);
  const latest = useLatestLoad();

  const reload = useCallback(
    () =>
      latest(requestSessions, (reply) => {
        setReachable(reply !== null);
        if (!reply) return;
        if (reply.status === 401) onAuth(false);
        setSessions(reply.list ?? []);
        if (reply.list) onAuth(true);
      }),
    [latest, onAuth],
  );

  useEffect(() => {
    if (!enabled) return;
    void reload();
    const timer = window.setInterval(() => {
      if (!isRefused()) void reload();
    }, SESSIONS_POLL_MS);
    return () => window.clearInterval(timer);
  }, [reload, enabled]);

  return { sessions, reachable, reload };
}
