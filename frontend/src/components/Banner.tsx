// The alert under the header: an approval waiting for an answer, or else a pending web sign-in.
import { ShieldAlert, KeyRound } from "lucide-react";
import type { SessionInfo } from "../api/types";
import type { BannerChoice } from "../logic/banner";
import { usePendingApproval } from "../hooks/usePendingApproval";

interface BannerProps {
  choice: BannerChoice;
  onApprove: (session: SessionInfo, approve: boolean) => void;
  onGoSignIn: (session: SessionInfo) => void;
}

export function Banner({ choice, onApprove, onGoSignIn }: BannerProps) {
  if (!choice) return null;
  if (choice.kind === "approval") {
    return <ApprovalBanner session={choice.session} onApprove={onApprove} />;
  }
  return <SignInBanner session={choice.session} onGoSignIn={onGoSignIn} />;
}

// What the agent asks (the approval's summary), with answers enabled only while it waits.
function ApprovalBanner({
  session: s,
  onApprove,
}: {
  session: SessionInfo;
  onApprove: (session: SessionInfo, approve: boolean) => void;
}) {
  const pending = usePendingApproval(s);
  const name = s.name || "Agent";
  const waiting = s.state === "waiting_approval";
  return (
    <div className="banner banner-approval" role="alert" data-testid="banner" data-session-id={s.id}>
      <ShieldAlert size={18} aria-hidden="true" className="banner-icon" />
      <span className="banner-tag">[승인 대기]</span>
      <span className="banner-name">{name}</span>
      <span className="banner-detail" data-testid="banner-summary" title={pending?.detail}>
        {pending?.summary || s.state_detail || "도구 실행 승인 요청"}
      </span>
      <span className="spacer" />
      <button
        type="button"
        className="button button-small button-approve"
        disabled={!waiting}
        onClick={() => onApprove(s, true)}
      >
        승인 (Y)
      </button>
      <button
        type="button"
        className="button button-small button-deny"
        disabled={!waiting}
        onClick={() => onApprove(s, false)}
      >
        거절 (N)
      </button>
    </div>
  );
}

function SignInBanner({
  session: s,
  onGoSignIn,
}: {
  session: SessionInfo;
  onGoSignIn: (session: SessionInfo) => void;
}) {
  const name = s.name || "Agent";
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
