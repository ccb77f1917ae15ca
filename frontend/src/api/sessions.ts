// Session list: loaded at start and every few seconds; its outcome also tells whether the
// daemon accepts us.
import { useCallback, useEffect, useState } from "react";
import { apiFetch } from "./client";
import type { SessionInfo } from "./types";

const POLL_MS = 4000;

export interface SessionList {
  sessions: SessionInfo[];
  reload: () => Promise<void>;
}

// `onAuth` receives true after a successful list request and false after a 401.
export function useSessions(onAuth: (authenticated: boolean) => void): SessionList {
  const [sessions, setSessions] = useState<SessionInfo[]>([]);

  const reload = useCallback(async () => {
    try {
      const res = await apiFetch("/api/sessions");
      if (res.status === 401) onAuth(false);
      if (!res.ok) {
        setSessions([]);
        return;
      }
      const body: unknown = await res.json();
      setSessions(Array.isArray(body) ? (body as SessionInfo[]) : []);
      onAuth(true);
    } catch {
      setSessions([]);
    }
  }, [onAuth]);

  useEffect(() => {
    void reload();
    const timer = window.setInterval(() => void reload(), POLL_MS);
    return () => window.clearInterval(timer);
  }, [reload]);

  return { sessions, reload };
}
