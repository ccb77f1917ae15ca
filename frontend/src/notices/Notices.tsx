// Shows the page's notices and its confirmation questions (see notices.ts).
import { useSyncExternalStore } from "react";
import { AlertTriangle, CheckCircle2, Info, X } from "lucide-react";
import { Dialog } from "../components/Dialog";
import { dismissNotice, noticeState, subscribeNotices } from "./notices";
import "./notices.css";

const ICONS = { error: AlertTriangle, success: CheckCircle2, info: Info } as const;

export function Notices() {
  const { notices, confirm } = useSyncExternalStore(subscribeNotices, noticeState);
  return (
    <>
      <div className="notices" aria-live="polite">
        {notices.map((n) => {
          const Icon = ICONS[n.kind];
          return (
            <div
              key={n.id}
              className={`notice notice-${n.kind}`}
              role={n.kind === "error" ? "alert" : "status"}
              data-testid="notice"
              data-kind={n.kind}
            >
              <Icon size={16} aria-hidden="true" className="notice-icon" />
              <span className="notice-text">{n.text}</span>
              <button
                type="button"
                className="icon-button notice-close"
                aria-label="알림 닫기"
                onClick={() => dismissNotice(n.id)}
              >
                <X size={14} aria-hidden="true" />
              </button>
            </div>
          );
        })}
      </div>
      {confirm && (
        <Dialog
          key={confirm.id}
          title="확인"
          onClose={() => confirm.answer(false)}
          testId="confirm-dialog"
        >
          <p className="confirm-question">{confirm.question}</p>
          <div className="form-actions">
            <button type="button" className="button" onClick={() => confirm.answer(false)}>
              취소
            </button>
            <button
              type="button"
              data-autofocus
              className={`button ${confirm.danger ? "button-danger" : "button-primary"}`}
              onClick={() => confirm.answer(true)}
            >
              {confirm.confirmLabel}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
