// The pending approval of a session while it waits for one: asked again whenever the session's
// state or detail changes (a new prompt), forgotten once it no longer waits. A session that
// carries its record (the phone's list from the relay) is not asked about.
import { useEffect, useState } from "react";
import { loadApproval, type PendingApproval } from "../api/approval";
import type { SessionInfo } from "../api/types";
import { stateKind } from "../logic/sessionState";

export function useApproval(session: SessionInfo | null, enabled = true): PendingApproval | null {
  const [approval, setApproval] = useState<PendingApproval | null>(null);
  const waiting = !!session && stateKind(session.state) === "waiting_approval";
  const id = session?.id ?? "";
  const detail = session?.state_detail ?? "";
  useEffect(() => {
    setApproval(null);
    if (!enabled || !waiting) return;
    let live = true;
    void loadApproval(id).then((a) => live && setApproval(a));
    return () => {
      live = false;
    };
  }, [enabled, waiting, id, detail]);
  if (waiting && session.approval) return session.approval;
  return approval;
}
