// PINs of the pairing dialog: the one the broker issues, or why none came, and the words shown
// when pairing fails. No PIN is ever made up: one the broker did not issue could pair nothing.

export type PinOutcome = { ok: true; pin: string } | { ok: false; detail: string };

// The PIN of a reply (`ok` for a 2xx status), or the failure it carries: its "detail" or text.
export function pinFromReply(ok: boolean, body: unknown, text = ""): PinOutcome {
  const b = body && typeof body === "object" ? (body as { pin?: unknown; detail?: unknown }) : {};
  if (ok) {
    if (typeof b.pin === "string" && b.pin.trim() !== "") return { ok: true, pin: b.pin.trim() };
    if (typeof b.pin === "number" && Number.isFinite(b.pin)) return { ok: true, pin: String(b.pin) };
    return { ok: false, detail: "중계 서버의 응답에 PIN이 없습니다." };
  }
  if (typeof b.detail === "string" && b.detail !== "") return { ok: false, detail: b.detail };
  return { ok: false, detail: text.trim() || "중계 서버가 PIN을 발급하지 않았습니다." };
}

export const PAIR_EMPTY_PIN = "스마트폰/웹 콕핏에서 발급받은 6자리 PIN 코드를 입력해 주세요.";
export const PAIR_SUCCESS = "✓ 스마트폰/외부 원격 접속 연동이 성공적으로 활성화되었습니다!";

// The alert for a pairing reply with a failure status; `text` is the reply body.
export function pairFailureMessage(text: string): string {
  let detail: unknown = "페어링 실패";
  try {
    const parsed: unknown = JSON.parse(text);
    detail =
      parsed && typeof parsed === "object" ? (parsed as { detail?: unknown }).detail : undefined;
  } catch {
    // A body that is not JSON (such as a plain 404 page) counts as a failed pairing.
  }
  const words =
    typeof detail === "string" && detail !== ""
      ? detail
      : "PIN 코드가 유효하지 않거나 만료되었습니다.";
  return `원격 연동 실패: ${words}`;
}
