// One session in the cockpit grid: title row with state, figures and actions (the name can be
// renamed in place), what a pending approval asks, the sign-in panel when the program asks for a
// web sign-in, and its live terminal.
import { useRef, useState } from "react";
import { Check, Pencil, RotateCcw, Trash2, X } from "lucide-react";
import { renameSession } from "../api/actions";
import type { SessionInfo } from "../api/types";
import { useApproval } from "../hooks/useApproval";
import { stateLabel } from "../logic/labels";
import { stateKind, stateTone, waitsForSignIn } from "../logic/sessionState";
import { reportFailure } from "../notices/report";
import { CARD_LOOK } from "../terminal/TerminalController";
import { ApprovalCard } from "./ApprovalCard";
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

// "CPU 12.5% · 48MB", the figures of the session's whole process tree. A running program always
// holds some memory, so none means not measured yet (the daemon reads them every few seconds);
// a finished program has none to show.
export function usageText(s: SessionInfo): string {
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const cpu = num(s.cpu_percent);
  const mb = num(s.memory_mb);
  if (stateKind(s.state) === "done" || mb <= 0) return "CPU — · —";
  const one = (v: number) => (v < 10 ? v.toFixed(1) : String(Math.round(v)));
  return `CPU ${one(cpu)}% · ${one(mb)}MB`;
}

export function SessionCard(props: SessionCardProps) {
  const { session, awaitingApproval, userOpened, onApprove, onKill, onResume, onReload, onTyped } =
    props;
  const signIn = waitsForSignIn(session);
  const name = session.name || "Agent";
  const pending = stateKind(session.state) === "waiting_approval";
  const approval = useApproval(session);
  const [renaming, setRenaming] = useState(false);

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
        {renaming ? (
          <RenameField
            name={name}
            onDone={async (next) => {
              setRenaming(false);
              if (next === null || next === name) return;
              if (!reportFailure(await renameSession(session.id, next), "이름 변경 실패")) onReload();
            }}
          />
        ) : (
          <>
            <span
              className="card-name"
              title={`${name} (두 번 눌러 이름 변경)`}
              data-testid="card-name"
              onDoubleClick={() => setRenaming(true)}
            >
              {name}
            </span>
            <button
              type="button"
              className="icon-button card-rename"
              title="이름 변경"
              aria-label={`이름 변경 – ${name}`}
              onClick={() => setRenaming(true)}
            >
              <Pencil size={12} aria-hidden="true" />
            </button>
          </>
        )}
        {session.role && <span className="card-role">{session.role}</span>}
        <span className="card-usage" data-testid="card-usage" title="세션 프로세스 전체의 CPU와 메모리">
          {usageText(session)}
        </span>
        <span className="spacer" />
        {signIn ? (
          <span className="badge badge-sso tone-purple"> SSO 인증 대기</span>
        ) : (
          <span className={`badge tone-${stateTone(session).tone}`} data-testid="state-text">
            {stateLabel(session.state)}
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
            title={approval?.summary ? `승인 [Y] – ${approval.summary}` : "승인 [Y]"}
            aria-label={`승인 [Y] – ${name}`}
            disabled={!pending}
            onClick={() => onApprove(session, true)}
          >
            <Check size={15} aria-hidden="true" />
            <span className="key-letter">Y</span>
          </button>
          <button
            type="button"
            className={`icon-button deny${awaitingApproval ? " highlighted" : ""}`}
            title={approval?.summary ? `거부 [N] – ${approval.summary}` : "거부 [N]"}
            aria-label={`거부 [N] – ${name}`}
            disabled={!pending}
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
      {pending && (
        <div className="card-approval">
          <ApprovalCard approval={approval} stateDetail={session.state_detail} />
        </div>
      )}
      {signIn && <SsoPanel session={session} words={CARD_SSO_WORDS} onSent={onReload} />}
      {/* A resumed session is a new program under the same ID: its terminal connects afresh. */}
      <TerminalPane
        key={session.resumable ? "ended" : "live"}
        sessionId={session.id}
        look={CARD_LOOK}
        userOpened={userOpened}
        label={`${name} 터미널`}
        onUserInput={(data) => onTyped(session, data)}
        pauseWhenHidden
      />
    </article>
  );
}

// The name as a field: Enter keeps it, Escape (or leaving it empty) keeps the old one.
function RenameField({ name, onDone }: { name: string; onDone: (next: string | null) => void }) {
  const [value, setValue] = useState(name);
  const done = useRef(false);
  const finish = (next: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(next === null || next.trim() === "" ? null : next.trim());
  };
  return (
    <input
      className="card-rename-field"
      aria-label="새 세션 이름"
      data-testid="rename-field"
      autoFocus
      maxLength={120}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onFocus={(e) => e.currentTarget.select()}
      onBlur={() => finish(value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          finish(value);
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          finish(null);
        }
      }}
    />
  );
}
