// How a view reports the outcome of a change the user asked for: any failure, refused or never
// sent, is said with the daemon's own detail.
import type { Outcome } from "../api/outcome";
import { notify } from "./notices";

// The words of a failure: "heading: detail".
export function failureText(outcome: Outcome<unknown>, heading: string): string {
  return outcome.ok ? "" : `${heading}: ${outcome.detail}`;
}

// Shows "heading: detail" when the request failed; true when it did.
export function reportFailure(outcome: Outcome<unknown>, heading: string): boolean {
  if (outcome.ok) return false;
  notify("error", failureText(outcome, heading));
  return true;
}
