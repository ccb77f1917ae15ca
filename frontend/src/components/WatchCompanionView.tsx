// The watch companion preview: a 288-pixel watch face with the glance (read every 3 seconds),
// one-tap approve and deny, two dictated replies, and a note on the real watch app.
import { detailLabel } from "../logic/labels";
import { useCallback, useEffect, useState } from "react";
import { Check, Mic, Watch, X } from "lucide-react";
import { loadGlance, sendWatchAction } from "../api/watch";
import { useClock } from "../hooks/useClock";
import { useLatestLoad } from "../hooks/useLatestLoad";
import { VOICE_REPLIES, type WatchAction, type WatchGlance } from "../logic/watch";
import "./workspace.css";

export const GLANCE_POLL_MS = 3000;

export default function WatchCompanionView() {
  const [glance, setGlance] = useState<WatchGlance | null>(null);
  const [busy, setBusy] = useState(false);
  const clock = useClock();
  const latest = useLatestLoad();

  const reload = useCallback(() => latest(loadGlance, setGlance), [latest]);

  useEffect(() => {
    void reload();
    const timer = window.setInterval(() => void reload(), GLANCE_POLL_MS);
    return () => window.clearInterval(timer);
  }, [reload]);

  const act = async (action: WatchAction, text: string | null = null) => {
    if (busy) return;
    setBusy(true);
    await sendWatchAction(glance, action, text);
    await reload();
    setBusy(false);
  };

  const waiting = (glance?.waiting_approval_count ?? 0) > 0;

  return (
    <section className="view watch-view" data-view="watch">
      <div className="watch-stage">
        <div className="watch-face" data-testid="watch-face">
          <div className="watch-top">
            <span className="watch-brand">
              <Watch size={13} aria-hidden="true" />
              TideLoom
            </span>
            <span className="watch-clock" data-testid="watch-clock">
              {clock}
            </span>
          </div>
          <div className="watch-count">
            <span data-testid="watch-active">{glance?.active_count ?? 0}개 에이전트 구동</span>
            <span
              className={`state-dot ${waiting ? "tone-amber dot-pulse" : "tone-green"}`}
              aria-hidden="true"
            />
          </div>
          <div className={`watch-prompt${waiting ? " waiting" : ""}`} data-testid="watch-prompt">
            {waiting ? (
              <>
                <strong>⚠️ 승인 요청 대기</strong>
                <span className="watch-prompt-text">
                  {detailLabel(glance?.latest_approval_prompt) || "도구 실행 승인 [y/N]"}
                </span>
              </>
            ) : (
              <span className="watch-idle">대기 중인 승인 요청이 없습니다.</span>
            )}
          </div>
          <div className="watch-buttons">
            <button
              type="button"
              className="watch-button approve"
              onClick={() => void act("approve")}
              aria-disabled={busy}
            >
              <Check size={15} aria-hidden="true" /> 승인 [Y]
            </button>
            <button
              type="button"
              className="watch-button deny"
              onClick={() => void act("deny")}
              aria-disabled={busy}
            >
              <X size={15} aria-hidden="true" /> 거절 [N]
            </button>
            {VOICE_REPLIES.map((reply) => (
              <button
                key={reply}
                type="button"
                className="watch-button voice"
                onClick={() => void act("voice_reply", reply)}
                aria-disabled={busy}
              >
                <Mic size={12} aria-hidden="true" />“{reply}”
              </button>
            ))}
          </div>
        </div>
        <aside className="watch-guide">
          <h2>Apple Watch (watchOS) 연동 가이드</h2>
          <p>
            저장소에는 watchOS 프로젝트가 함께 들어 있습니다. Mac의 Xcode에서 빌드하여 실제 워치에서
            실행하면, 이 미리보기와 같은 원터치 승인·거절을 진동 알림과 함께 손목에서 바로 사용할 수
            있습니다.
          </p>
        </aside>
      </div>
    </section>
  );
}
