// What a phone tells its user when the broker's relay socket ends, and what it does next: open it
// again by itself (a dropped network, a broker restart, a phone that fell behind), leave that to
// the user, or give the PC up (the pairing was revoked).

export type RelayCloseAction = "retry" | "manual" | "gone";

export interface RelayCloseReason {
  text: string;
  action: RelayCloseAction;
}

// Close codes the broker sends.
export const CLOSE_DEVICE_REFUSED = 4003;
export const CLOSE_PHONE_BEHIND = 4010;
export const CLOSE_TOO_MANY_MESSAGES = 4029;

// `opened`: the socket was open before it closed. A browser reports an upgrade the broker
// refused (not signed in, not this owner's PC) like a network failure, with 1006.
export function relayCloseReason(code: number, opened: boolean): RelayCloseReason {
  if (!opened) return { text: "중계 서버에 연결하지 못했습니다.", action: "retry" };
  switch (code) {
    case CLOSE_DEVICE_REFUSED:
      return { text: "이 PC의 연결이 해제되었습니다. (등록 취소됨)", action: "gone" };
    case CLOSE_PHONE_BEHIND:
      return {
        text: "이 휴대폰이 출력을 제때 받지 못해 연결이 끊어졌습니다.",
        action: "retry",
      };
    case CLOSE_TOO_MANY_MESSAGES:
      return { text: "너무 많은 입력을 한꺼번에 보내 연결이 끊어졌습니다.", action: "manual" };
    case 1000:
      return { text: "연결이 종료되었습니다.", action: "manual" };
    case 1001:
    case 1006:
    case 1011:
    case 1012:
    case 1013:
      return { text: "중계 서버와의 연결이 끊어졌습니다.", action: "retry" };
    default:
      return { text: `연결이 끊어졌습니다. (코드 ${code})`, action: "manual" };
  }
}

// Waits before the automatic tries to open the socket again; after the last one the user
// reconnects by hand.
export const RELAY_RETRY_DELAYS_MS: readonly number[] = [1000, 2000, 4000, 8000, 15000, 30000];
