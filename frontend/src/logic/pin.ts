// PINs of the pairing dialog: the one the broker issues, a locally made stand-in when it cannot,
// and the words shown when pairing fails.

// Shown before any PIN exists; the same form as a real one.
export const SAMPLE_PIN = "482-719";

// Two random numbers from 100 to 999 joined by "-"; `random` returns values in [0, 1).
export function localPin(random: () => number = Math.random): string {
  const part = () => String(100 + Math.min(899, Math.floor(random() * 900)));
  return `${part()}-${part()}`;
}

// The PIN of a broker reply, or a local one when the reply carries none.
export function pinFromReply(ok: boolean, body: unknown, random?: () => number): string {
  if (ok && body && typeof body === "object") {
    const pin = (body as { pin?: unknown }).pin;
    if (typeof pin === "string" && pin.trim() !== "") return pin.trim();
    if (typeof pin === "number" && Number.isFinite(pin)) return String(pin);
  }
  return localPin(random);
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
