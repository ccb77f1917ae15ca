// The alert under the header: an approval waiting for an answer, or else a pending web sign-in.
import { useApproval } from "../hooks/useApproval";
import { ApprovalCard } from "./ApprovalCard";
import { ShieldAlert, KeyRound } from "lucide-react";
import type { SessionInfo } from "../api/types";
import type { BannerChoice } from "../logic/banner";

interface BannerProps {
  choice: BannerChoice;
  onApprove: (session: SessionInfo, approve: boolean) => void;
  onGoSignIn: (session: SessionInfo) => void;
  // Whether the daemon's approval route can be asked (not from the relay broker's page).
  askApproval?: boolean;
}

export function Banner({ choice, onApprove, onGoSignIn, askApproval = true }: BannerProps) {
  const approval = useApproval(choice?.kind === "approval" ? choice.session : null, askApproval);
  if (!choice) return null;
  const s = choice.session;
  const name = s.name || "Agent";
  if (choice.kind === "approval") {
    return (
      <div
        className="banner banner-approval"
        role="alert"
        data-testid="banner"
        data-session-id={s.id}
      >
        <ShieldAlert size={18} aria-hidden="true" className="banner-icon" />
        <span className="banner-tag">[승인 대기]</span>
        <span className="banner-name">{name}</span>
        <ApprovalCard approval={approval} stateDetail={s.state_detail} compact />
        <button
          type="button"
          className="button button-small button-approve"
          onClick={() => onApprove(s, true)}
        >
          승인 (Y)
        </button>
        <button
          type="button"
          className="button button-small button-deny"
          onClick={() => onApprove(s, false)}
        >
          거절 (N)
        </button>
      </div>
    );
  }
  return (
    <div className="banner banner-signin" role="status" data-testid="banner" data-session-id={s.id}>
      <KeyRound size={18} aria-hidden="true" className="banner-icon" />
      <span className="banner-tag">[Claude SSO 웹 인증]</span>
      <span className="banner-name">{name}</span>
      <span className="banner-detail">브라우저 허용 후 인증 토큰 입력 대기 중</span>
      <span className="spacer" />
      <button type="button" className="button button-small" onClick={() => onGoSignIn(s)}>
        인증하러 가기 ↗
      </button>
    </div>
  );
}
