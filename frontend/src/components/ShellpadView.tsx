// Shellpad: one session at a time for phones, with approve/deny, a row of keys that phone
// keyboards lack, and a composition line so that input methods (Hangul) send whole syllables.
// The terminal reaches the daemon directly, or the PC's relay when a transport is given (broker
// mode on a phone).
import { stateLabel } from "../logic/labels";
import { useRef, useState } from "react";
import { Check, CornerDownLeft, X } from "lucide-react";
import type { Outcome } from "../api/outcome";
import type { SessionInfo } from "../api/types";
import { awaitsApproval, type AnsweredMap } from "../logic/answered";
import { stateKind, waitsForSignIn } from "../logic/sessionState";
import { useApproval } from "../hooks/useApproval";
import { ApprovalCard } from "./ApprovalCard";
import { usageText } from "./SessionCard";
import { SHELLPAD_LOOK, type TerminalController } from "../terminal/TerminalController";
import type { TermSize } from "../terminal/sizeRule";
import type { TerminalTransport } from "../terminal/transport";
import { SsoPanel, SHELLPAD_SSO_WORDS } from "./SsoPanel";
import { TerminalPane } from "./TerminalPane";
import "./shellpad.css";

export const SHELLPAD_KEYS: ReadonlyArray<{ label: string; data: string; name?: string }> = [
  { label: "ESC", data: "\x1b" },
  { label: "TAB", data: "\t" },
  { label: "Ctrl+C", data: "\x03" },
  { label: "Ctrl+D", data: "\x04" },
  { label: "Ctrl+L", data: "\x0c" },
  { label: "↑", data: "\x1b[A", name: "위 화살표" },
  { label: "↓", data: "\x1b[B", name: "아래 화살표" },
  // Runs a command recalled with ↑ (the composition line's Enter sends its own text instead).
  { label: "⏎", data: "\r", name: "Enter" },
  { label: "|", data: "|", name: "세로 막대 |" },
  { label: "~", data: "~", name: "물결 ~" },
  { label: "/", data: "/", name: "슬래시 /" },
];

interface ShellpadViewProps {
  sessions: SessionInfo[];
  answered: AnsweredMap;
  selectedId: string | null;
  onSelect: (id: string) => void;
  userOpened: (id: string) => boolean;
  onApprove: (session: SessionInfo, approve: boolean) => void;
  onReload: () => void;
  onTyped: (session: SessionInfo, data: string) => void;
  // The way to a session's terminal and its sign-in code, when not the daemon's own routes.
  transportFor?: (sessionId: string) => TerminalTransport;
  sendSignInCode?: (sessionId: string, code: string) => Promise<Outcome>;
}

// "name (role) - state", the role left out when the session has none.
function pickerLabel(s: SessionInfo): string {
  const name = s.name || "Agent";
  return `${s.role ? `${name} (${s.role})` : name} - ${stateLabel(s.state)}`;
}

export default function ShellpadView(props: ShellpadViewProps) {
  const { sessions, answered, selectedId, onSelect, userOpened, onApprove, onReload, onTyped } =
    props;
  const { transportFor, sendSignInCode } = props;
  const controller = useRef<TerminalController | null>(null);
  const [compose, setCompose] = useState("");
  const composeField = useRef<HTMLInputElement>(null);
  const sendAfterComposition = useRef(false);
  const [synced, setSynced] = useState<{ id: string; size: TermSize } | null>(null);
  const chosen = sessions.find((s) => s.id === selectedId) ?? sessions[0] ?? null;
  // A phone on the relay has no way to the daemon's approval route: the state says it there.
  const approval = useApproval(chosen, !transportFor);

  if (sessions.length === 0 || !chosen) {
    return (
      <section className="view shellpad-view" data-view="shellpad">
        <div className="empty">
          <p className="empty-title">
            실행 중인 에이전트가 없습니다. 먼저 새 에이전트를 시작해 주세요.
          </p>
        </div>
      </section>
    );
  }

  const session = chosen;
  const pending = stateKind(session.state) === "waiting_approval";
  const signIn = waitsForSignIn(session);
  const waiting = awaitsApproval(session, answered);
  const sizeNow = synced && synced.id === session.id ? synced.size : null;

  const sendKey = (data: string) => {
    controller.current?.send(data);
  };

  const sendCompose = (text: string) => {
    if (text === "") return;
    // Sent like typed text followed by the Enter key.
    if (controller.current?.send(`${text}\r`)) setCompose("");
  };

  const submitCompose = (event: React.FormEvent) => {
    event.preventDefault();
    sendCompose(composeField.current?.value ?? compose);
  };

  // Enter pressed while a syllable is still being composed: send once the input method has
  // committed it, so the last syllable is neither lost nor split.
  const onComposeKey = (event: React.KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && event.nativeEvent.isComposing) {
      event.preventDefault();
      sendAfterComposition.current = true;
    }
  };
  const onCompositionEnd = (event: React.CompositionEvent<HTMLInputElement>) => {
    if (!sendAfterComposition.current) return;
    sendAfterComposition.current = false;
    const field = event.currentTarget;
    window.setTimeout(() => sendCompose(field.value), 0);
  };

  // Key buttons keep the focus where it was, so a phone's keyboard stays open.
  const keepFocus = (event: React.PointerEvent) => event.preventDefault();

  return (
    <section className="view shellpad-view" data-view="shellpad">
      <div className="shellpad-head">
        <span
          className={`state-dot dot-pulse ${signIn ? "tone-purple" : "tone-green"}`}
          aria-hidden="true"
        />
        <select
          className="shellpad-picker"
          aria-label="세션 선택"
          value={session.id}
          onChange={(e) => onSelect(e.target.value)}
        >
          {sessions.map((s) => (
            <option key={s.id} value={s.id}>
              {pickerLabel(s)}
            </option>
          ))}
        </select>
        {signIn && <span className="badge badge-sso tone-purple">SSO 대기</span>}
        <span className="shellpad-usage" data-testid="shellpad-usage" title="세션 프로세스 전체의 CPU와 메모리">
          {usageText(session)}
        </span>
        <span
          className={`sync-label${sizeNow ? " synced" : ""}`}
          data-testid="sigwinch"
          title={
            sizeNow
              ? `이 화면의 크기(${sizeNow.cols}×${sizeNow.rows})가 세션에 적용되었습니다`
              : "이 터미널을 누르거나 입력하면 세션 크기가 이 화면에 맞춰집니다"
          }
        >
          SIGWINCH 동기화
          {sizeNow && <span className="sync-size">{`${sizeNow.cols}×${sizeNow.rows}`}</span>}
        </span>
      </div>

      {pending && <ApprovalCard approval={approval} stateDetail={session.state_detail} />}

      {signIn && (
        <SsoPanel
          session={session}
          words={SHELLPAD_SSO_WORDS}
          onSent={onReload}
          sendCode={sendSignInCode}
        />
      )}

      <TerminalPane
        key={session.id}
        sessionId={session.id}
        look={SHELLPAD_LOOK}
        userOpened={userOpened(session.id)}
        label={`${session.name || "Agent"} 터미널`}
        controllerRef={controller}
        transport={transportFor?.(session.id)}
        onUserInput={(data) => onTyped(session, data)}
        onSizeSent={(size) => setSynced({ id: session.id, size })}
      />

      <div className="shellpad-actions">
        <button
          type="button"
          className={`button button-small button-approve${waiting ? " highlighted" : ""}`}
          onPointerDown={keepFocus}
          disabled={!pending}
          onClick={() => onApprove(session, true)}
        >
          <Check size={14} aria-hidden="true" />
          승인 [Y]
        </button>
        <button
          type="button"
          className={`button button-small button-deny${waiting ? " highlighted" : ""}`}
          onPointerDown={keepFocus}
          disabled={!pending}
          onClick={() => onApprove(session, false)}
        >
          <X size={14} aria-hidden="true" />
          거절 [N]
        </button>
        <div className="key-row" role="group" aria-label="특수 키">
          {SHELLPAD_KEYS.map((k) => (
            <button
              key={k.label}
              type="button"
              className="key"
              aria-label={k.name}
              onPointerDown={keepFocus}
              onClick={() => sendKey(k.data)}
            >
              {k.label}
            </button>
          ))}
        </div>
      </div>

      <form className="compose" onSubmit={submitCompose}>
        <input
          ref={composeField}
          value={compose}
          onChange={(e) => setCompose(e.target.value)}
          onKeyDown={onComposeKey}
          onCompositionEnd={onCompositionEnd}
          placeholder="Shellpad 한글 조합 깨짐 방지 버퍼 (Enter로 전송)"
          aria-label="Shellpad 한글 조합 깨짐 방지 버퍼 (Enter로 전송)"
          autoComplete="off"
          autoCorrect="off"
          spellCheck={false}
          enterKeyHint="send"
        />
        <button type="submit" className="button button-primary">
          <CornerDownLeft size={16} aria-hidden="true" /> 전송
        </button>
      </form>
    </section>
  );
}
