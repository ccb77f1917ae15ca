// "TideLoom 보안 인증": sign in with the daemon's access token (printed by `tide-loom token`), sign
// out, or go to the account service or the PIN pairing instead. On the relay broker's page the
// token is the broker owner's, and pairing needs that sign-in first.
import "../notices/notices.css";
import { useState } from "react";
import { KeyRound, LogOut, MonitorSmartphone } from "lucide-react";
import { login, logout } from "../api/actions";
import { getToken, setToken } from "../api/client";
import { SIGN_IN_URL } from "../config";
import { Dialog } from "./Dialog";
import { InlineError } from "./DialogForm";
import { FormField } from "./FormField";

interface SignInDialogProps {
  brokerMode?: boolean;
  onClose: () => void;
  onSignedIn: () => void;
  onSignedOut: () => void;
  onPairWithPin: () => void;
}

export default function SignInDialog({
  brokerMode = false,
  onClose,
  onSignedIn,
  onSignedOut,
  onPairWithPin,
}: SignInDialogProps) {
  const [field, setField] = useState(getToken());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const holding = getToken() !== "";

  const save = async (event: React.FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setToken(field);
    setBusy(true);
    const outcome = await login(getToken());
    setBusy(false);
    if (outcome === "refused") {
      setError("인증 실패: 유효하지 않은 토큰입니다.");
      return;
    }
    setError("");
    // A daemon that cannot be asked gets the token all the same; the next list request tells.
    onSignedIn();
  };

  const signOut = () => {
    void logout();
    setToken("");
    setField("");
    onSignedOut();
  };

  return (
    <Dialog title="TideLoom 보안 인증" onClose={onClose} testId="sign-in-dialog">
      {brokerMode ? (
        <p className="dialog-text">
          이 중계 서버의 소유자 토큰으로 로그인하세요. 토큰은 중계 서버(
          <code>tide-loom-broker</code>)를 처음 시작할 때 한 번 표시되며, 잊었다면 서버에서{" "}
          <code>tide-loom-broker new-owner-token</code> 으로 새로 만들 수 있습니다.
        </p>
      ) : (
        <p className="dialog-text">
          이 PC의 TideLoom 데몬에 접속하려면 액세스 토큰으로 인증하세요. 토큰은 터미널에서{" "}
          <code>tide-loom token</code> 으로 확인할 수 있습니다.
        </p>
      )}
      {!brokerMode && (
        <div className="option-grid">
          <div className="option-block">
            <div className="option-title">🔑 홈페이지 SSO 로그인</div>
            <a
              className="button button-ghost"
              href={SIGN_IN_URL}
              target="_blank"
              rel="noopener noreferrer"
            >
              <KeyRound size={16} aria-hidden="true" />
              SSO 로그인 ↗
            </a>
          </div>
          <div className="option-block">
            <div className="option-title">🖥️ 내 PC 연결 (PIN 발급)</div>
            <button type="button" className="button button-ghost" onClick={onPairWithPin}>
              <MonitorSmartphone size={16} aria-hidden="true" />내 PC 연결하기 (PIN 발급)
            </button>
          </div>
        </div>
      )}
      <form className="form" onSubmit={save}>
        <FormField
          label={brokerMode ? "중계 서버 소유자 토큰" : "내 PC 데스크톱 앱 액세스 토큰 (선택)"}
        >
          <input
            type="password"
            value={field}
            onChange={(e) => setField(e.target.value)}
            placeholder={
              brokerMode ? "64자리 소유자 토큰" : "서버 config.env의 TIDE_LOOM_AUTH_TOKEN"
            }
            autoComplete="off"
            spellCheck={false}
            data-autofocus
          />
        </FormField>
        {error && <InlineError testId="sign-in-error">{error}</InlineError>}
        <div className="form-actions">
          {holding && (
            <button type="button" className="button button-danger-ghost" onClick={signOut}>
              <LogOut size={16} aria-hidden="true" />
              로그아웃
            </button>
          )}
          <span className="spacer" />
          <button type="button" className="button" onClick={onClose}>
            닫기
          </button>
          <button type="submit" className="button button-primary" aria-disabled={busy}>
            저장 및 인증
          </button>
        </div>
      </form>
    </Dialog>
  );
}
