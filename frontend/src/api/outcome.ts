// What became of a request that changes something. The calls only report it; the views decide
// what the user is told.
import { errorText, finishReply } from "./client";

// refused: the daemon answered with an error status, `detail` being its reply text.
// unreadable: it answered, but not with what was asked for; `detail` says what was wrong.
// unsent: no answer came; `detail` is the browser's reason.
export interface Failure {
  ok: false;
  reason: "refused" | "unreadable" | "unsent";
  detail: string;
}

export type Outcome<T = undefined> = { ok: true; value: T } | Failure;

export const DONE: Outcome = { ok: true, value: undefined };

export function unsent(err: unknown): Failure {
  return { ok: false, reason: "unsent", detail: errorText(err) };
}

// Sends the request; a 2xx reply is handed back for reading, any other is a refusal.
export async function send(request: () => Promise<Response>): Promise<Outcome<Response>> {
  let res: Response;
  try {
    res = await request();
  } catch (err) {
    return unsent(err);
  }
  if (res.ok) return { ok: true, value: res };
  const text = (await res.text().catch(() => "")).trim();
  return { ok: false, reason: "refused", detail: replyDetail(text) || `HTTP ${res.status}` };
}

// The words of an error reply: its "detail" (or "error") member when it is JSON, else its text.
export function replyDetail(text: string): string {
  if (text.startsWith("{")) {
    try {
      const body = JSON.parse(text) as { detail?: unknown; error?: unknown };
      if (typeof body.detail === "string" && body.detail) return body.detail;
      if (typeof body.error === "string" && body.error) return body.error;
    } catch {
      // Not JSON after all: the text itself is the detail.
    }
  }
  return text;
}

// The same, for calls whose reply carries nothing to read.
export async function sendOnly(request: () => Promise<Response>): Promise<Outcome> {
  const sent = await send(request);
  if (!sent.ok) return sent;
  await finishReply(sent.value);
  return DONE;
}
