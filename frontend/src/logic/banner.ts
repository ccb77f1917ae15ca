// Which session the banner under the header speaks for: an open approval first, else a pending
// web sign-in.
import type { SessionInfo } from "../api/types";
import { awaitsApproval, type AnsweredMap } from "./answered";
import { waitsForSignIn } from "./sessionState";

export type BannerChoice =
  { kind: "approval"; session: SessionInfo } | { kind: "signin"; session: SessionInfo } | null;

export function chooseBanner(sessions: SessionInfo[], answered: AnsweredMap): BannerChoice {
  const approval = sessions.find((s) => awaitsApproval(s, answered));
  if (approval) return { kind: "approval", session: approval };
  const signin = sessions.find(waitsForSignIn);
  if (signin) return { kind: "signin", session: signin };
  return null;
}

// Sessions whose approval prompt became visible between two lists (for notifications).
export function newlyAwaiting(
  before: SessionInfo[],
  after: SessionInfo[],
  answeredBefore: AnsweredMap,
  answeredAfter: AnsweredMap,
): SessionInfo[] {
  const was = new Set(before.filter((s) => awaitsApproval(s, answeredBefore)).map((s) => s.id));
  return after.filter((s) => awaitsApproval(s, answeredAfter) && !was.has(s.id));
}
