// Watch preview calls: the glance and the one-tap actions. Failures are only logged.
import { parseGlance, watchTarget, type WatchAction, type WatchGlance } from "../logic/watch";
import { apiPostJson, errorText, finishReply } from "./client";
import { loadJson } from "./load";

export async function loadGlance(): Promise<WatchGlance | null> {
  return parseGlance(await loadJson("/api/watch/glance"));
}

// Sends the action to the session watchTarget picks; false when there was none to send to.
export async function sendWatchAction(
  glance: WatchGlance | null,
  action: WatchAction,
  text: string | null = null,
): Promise<boolean> {
  const target = watchTarget(glance, action);
  if (!target) return false;
  try {
    await finishReply(await apiPostJson("/api/watch/action", { session_id: target, action, text }));
  } catch (err) {
    console.warn(`watch action: ${errorText(err)}`);
  }
  return true;
}
