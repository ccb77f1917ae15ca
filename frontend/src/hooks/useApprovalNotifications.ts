// Opt-in system notifications: when a session starts waiting for approval while the page is
// hidden, the browser shows a notification; clicking it brings the page back to that session.
import { notify } from "../notices/notices";
import { useCallback, useEffect, useRef, useState } from "react";
import type { SessionInfo } from "../api/types";
import type { AnsweredMap } from "../logic/answered";
import { newlyAwaiting } from "../logic/banner";

const PREFERENCE_KEY = "tide_loom_approval_notifications";

function supported(): boolean {
  return typeof window !== "undefined" && "Notification" in window;
}

function storedPreference(): boolean {
  try {
    return window.localStorage.getItem(PREFERENCE_KEY) === "on";
  } catch {
    return false;
  }
}

function storePreference(on: boolean): void {
  try {
    if (on) window.localStorage.setItem(PREFERENCE_KEY, "on");
    else window.localStorage.removeItem(PREFERENCE_KEY);
  } catch {
    // Without storage the switch lasts for this page only.
  }
}

export interface ApprovalNotifications {
  supported: boolean;
  enabled: boolean;
  toggle: () => void;
}

export function useApprovalNotifications(
  sessions: SessionInfo[],
  answered: AnsweredMap,
  onOpen: (session: SessionInfo) => void,
): ApprovalNotifications {
  const [enabled, setEnabled] = useState(
    () => supported() && storedPreference() && Notification.permission === "granted",
  );
  const previous = useRef<{ sessions: SessionInfo[]; answered: AnsweredMap } | null>(null);
  const open = useRef(onOpen);
  open.current = onOpen;

  const toggle = useCallback(() => {
    if (!supported()) return;
    if (enabled) {
      setEnabled(false);
      storePreference(false);
      return;
    }
    void Notification.requestPermission().then((permission) => {
      const on = permission === "granted";
      setEnabled(on);
      storePreference(on);
      if (!on) notify("error", "브라우저에서 알림 권한이 거부되어 승인 알림을 켤 수 없습니다.");
    });
  }, [enabled]);

  useEffect(() => {
    const before = previous.current;
    previous.current = { sessions, answered };
    // The first list after loading announces nothing: those prompts were there before.
    if (!before || !enabled || !document.hidden) return;
    for (const s of newlyAwaiting(before.sessions, sessions, before.answered, answered)) {
      const note = new Notification(`[승인 대기] ${s.name || "Agent"}`, {
        body: s.state_detail || "도구 실행 승인 요청",
        tag: `tide-loom-approval-${s.id}`,
      });
      note.onclick = () => {
        window.focus();
        open.current(s);
        note.close();
      };
    }
  }, [sessions, answered, enabled]);

  return { supported: supported(), enabled, toggle };
}
