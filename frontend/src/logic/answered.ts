// Approvals answered from this page: the daemon keeps reporting "waiting_approval" while the old
// prompt stays in its recent output, so the Cockpit steps the banner and the card buttons back
// until the session prints a new prompt after the answer.
import type { SessionInfo } from "../api/types";
import { APPROVAL_PATTERN, stateKind } from "./sessionState";

// Session ID -> the output snippet seen when the user answered.
export type AnsweredMap = Readonly<Record<string, string>>;

const REPLACEMENT = /^\uFFFD+|\uFFFD+$/g;

// What `current` holds beyond `previous`, where both are the last bytes of one growing output: the
// longest tail of `previous` that begins `current` is taken as already seen. The ends may cut a
// character in two (shown as U+FFFD), so those are ignored when lining the two up.
export function newOutputSince(previous: string, current: string): string {
  const old = previous.replace(/\uFFFD+$/, "");
  const cur = current.replace(/^\uFFFD+/, "");
  for (let start = 0; start < old.length; start++) {
    const tail = old.slice(start);
    if (cur.startsWith(tail)) return cur.slice(tail.length);
  }
  return cur.replace(REPLACEMENT, "");
}

export function markAnswered(answered: AnsweredMap, s: SessionInfo): AnsweredMap {
  return { ...answered, [s.id]: s.last_output_snippet ?? "" };
}

// Forgets answers whose session left the approval state, went away, or printed a new prompt.
// Returns the same object when nothing changed, so React skips the update.
export function reconcileAnswered(answered: AnsweredMap, sessions: SessionInfo[]): AnsweredMap {
  const ids = Object.keys(answered);
  if (ids.length === 0) return answered;
  const byId = new Map(sessions.map((s) => [s.id, s]));
  let next: Record<string, string> | null = null;
  for (const id of ids) {
    const s = byId.get(id);
    const stillAnswered =
      s !== undefined &&
      stateKind(s.state) === "waiting_approval" &&
      !APPROVAL_PATTERN.test(newOutputSince(answered[id], s.last_output_snippet ?? ""));
    if (!stillAnswered) {
      next ??= { ...answered };
      delete next[id];
    }
  }
  return next ?? answered;
}

// A session whose approval prompt still waits for this page's answer.
export function awaitsApproval(s: SessionInfo, answered: AnsweredMap): boolean {
  return stateKind(s.state) === "waiting_approval" && !(s.id in answered);
}
