// Session list: loaded at start, every few seconds and after every change; its outcome also tells
// whether the daemon accepts us.
import { useCallback, useEffect, useRef, useState } from "react";
import { SESSIONS_POLL_MS } from "../config";
import { sortSessions } from "../logic/sessionState";
import { apiFetch, isRefused } from "./client";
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

// `onAuth` receives true after a successful list request and false after a 401.
export function useSessions(onAuth: (authenticated: boolean) => void): SessionList {
  const [sessions, setSessions] = useState<SessionInfo[]>([]);
  const [reachable, setReachable] = useState(true);
  const generation = useRef(0);

  const reload = useCallback(async () => {
    // Only the newest request may set the list: an older reply arriving late would undo a change.
    const mine = ++generation.current;
    try {
      const res = await apiFetch("/api/sessions");
      if (mine !== generation.current) return;
      setReachable(true);
      if (res.status === 401) onAuth(false);
      if (!res.ok) {
        setSessions([]);
        return;
      }
      let body: unknown;
      try {
        body = await res.json();
      } catch {
        body = null;
      }
      if (mine !== generation.current) return;
      setSessions(parseSessionList(body));
      onAuth(true);
    } catch {
      if (mine === generation.current) setReachable(false);
    }
  }, [onAuth]);

  useEffect(() => {
    void reload();
    const timer = window.setInterval(() => {
      if (!isRefused()) void reload();
    }, SESSIONS_POLL_MS);
    return () => window.clearInterval(timer);
  }, [reload]);

  return { sessions, reachable, reload };
}
