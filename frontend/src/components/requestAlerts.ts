// How the views tell the user about a change they asked for. Most changes are followed by a
// reload that shows what the daemon made of them, so a refusal goes unsaid there; a request
// that could not be sent at all is alerted.
import type { Outcome } from "../api/outcome";

// Alerts "heading: reason" when the request was never sent; true when it alerted.
export function alertUnsent(outcome: Outcome<unknown>, heading: string): boolean {
  if (outcome.ok || outcome.reason !== "unsent") return false;
  window.alert(`${heading}: ${outcome.detail}`);
  return true;
}
