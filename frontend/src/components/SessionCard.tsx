// One session in the cockpit grid: title row with state and actions, the sign-in panel when the
// program asks for a web sign-in, and its live terminal.
import { Check, RotateCcw, Trash2, X } from "lucide-react";
import type { SessionInfo } from "../api/types";
import { stateKind, stateText, stateTone, waitsForSignIn } from "../logic/sessionState";
import { CARD_LOOK } from "../terminal/TerminalController";
import { SsoPanel, CARD_SSO_WORDS } from "./SsoPanel";
import { StateDot } from "./StateDot";
import { TerminalPane } from "./TerminalPane";

interface SessionCardProps {
  session: SessionInfo;
  awaitingApproval: boolean; // an approval prompt this page has not answered yet
  userOpened: boolean;
  onApprove: (session: SessionInfo, approve: boolean) => void;
  onKill: (session: SessionInfo) => void;
  onResume: (session: SessionInfo) => void;
  onReload: () => void;
  onTyped: (session: SessionInfo, data: string) => void;
}

function formatNumber(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value)
    ? String(Math.round(value * 10) / 10)
    : "0";
}

export function SessionCard(props: SessionCardProps) {
  const { session, awaitingApproval, userOpened, onApprove, onKill, onResume, onReload, onTyped } =
    props;
  const signIn = waitsForSignIn(session);
  const name = session.name || "Agent";

  return (
    <article
      className={`card${awaitingApproval ? " card-attention" : ""}`}
      data-testid="session-card"
      data-session-id={session.id}
      data-state={stateKind(session.state)}
      aria-label={`${name} 세션`}
      tabIndex={-1}
      id={`session-${session.id}`}
    >
      <header className="card-head">
        <StateDot session={session} />
        <span className="card-name" title={name}>
          {name}
        </span>
        {session.role && <span className="card-role">{session.role}</span>}
        <span className="card-usage">
          CPU {formatNumber(session.cpu_percent)}% · {formatNumber(session.memory_mb)}MB
        </span>
        <span className="spacer" />
        {signIn ? (
          <span className="badge badge-sso tone-purple"> SSO 인증 대기</span>
        ) : (
          <span className={`badge tone-${stateTone(session).tone}`} data-testid="state-text">
            {stateText(session)}
          </span>
        )}
        <div className="card-actions">
          {session.resumable && (
            <button
              type="button"
              className="icon-button resume"
              title="대화 이어가기"
              aria-label={`대화 이어가기 – ${name}`}
              onClick={() => onResume(session)}
            >
              <RotateCcw size={15} aria-hidden="true" />
            </button>
          )}
          <button
            type="button"
            className={`icon-button approve${awaitingApproval ? " highlighted" : ""}`}
            title="승인 [Y]"
            aria-label={`승인 [Y] – ${name}`}
            onClick={() => onApprove(session, true)}
          >
            <Check size={15} aria-hidden="true" />
            <span className="key-letter">Y</span>
          </button>
          <button
            type="button"
            className={`icon-button deny${awaitingApproval ? " highlighted" : ""}`}
            title="거부 [N]"
            aria-label={`거부 [N] – ${name}`}
            onClick={() => onApprove(session, false)}
          >
            <X size={15} aria-hidden="true" />
            <span className="key-letter">N</span>
          </button>
          <button
            type="button"
            className="icon-button kill"
            title="종료"
            aria-label={`종료 – ${name}`}
            onClick={() => onKill(session)}
          >
            <Trash2 size={15} aria-hidden="true" />
          </button>
        </div>
      </header>
      {signIn && <SsoPanel session={session} words={CARD_SSO_WORDS} onSent={onReload} />}
      {/* A resumed session is a new program under the same ID: its terminal connects afresh. */}
      <TerminalPane
        key={session.resumable ? "ended" : "live"}
        sessionId={session.id}
        look={CARD_LOOK}
        userOpened={userOpened}
        label={`${name} 터미널`}
        onUserInput={(data) => onTyped(session, data)}
      />
    </article>
  );
}
