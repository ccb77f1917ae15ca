// Broker mode, one PC: its relay connection and online state, its sessions, and one session at a
// time in the Shellpad, whose terminal reaches the PC through the relay socket.
import { detailLabel, stateLabel } from "../logic/labels";
import { Suspense, lazy, useCallback } from "react";
import { ChevronLeft, PlugZap, RefreshCw } from "lucide-react";
import { deviceLabel, type BrokerDevice } from "../api/brokerDevices";
import { DONE, type Outcome } from "../api/outcome";
import type { SessionInfo } from "../api/types";
import type { PhoneRelayControls } from "../hooks/usePhoneRelay";
import type { AnsweredMap } from "../logic/answered";
import { stateTone } from "../logic/sessionState";
import { relayTerminalTransport } from "../terminal/relayTransport";
import { StateDot } from "./StateDot";

const ShellpadView = lazy(() => import("./ShellpadView"));

interface RemoteDeviceViewProps {
  deviceId: string;
  device: BrokerDevice | undefined;
  phone: PhoneRelayControls;
  answered: AnsweredMap;
  openSessionId: string | null;
  onOpenSession: (id: string | null) => void;
  onBack: () => void;
  onApprove: (session: SessionInfo, approve: boolean) => void;
  onTyped: (session: SessionInfo, data: string) => void;
}

// The line under the PC's name: the socket first, then whether the PC is there.
function connectionWords(phone: PhoneRelayControls): { text: string; tone: string } {
  const { phase, online } = phone.state;
  if (phase === "connecting") return { text: "중계 서버에 연결 중...", tone: "grey" };
  if (phase === "closed") {
    return { text: phone.retrying ? "다시 연결하는 중..." : "연결 끊김", tone: "red" };
  }
  if (online === false) return { text: "PC 오프라인", tone: "amber" };
  if (online === true) {
    // The PC's heartbeat counts its running agents.
    const agents = phone.activeAgents === null ? "" : ` · 에이전트 ${phone.activeAgents}개`;
    return { text: `PC 온라인 · 연결됨${agents}`, tone: "green" };
  }
  return { text: "연결됨", tone: "grey" };
}

export function RemoteDeviceView(props: RemoteDeviceViewProps) {
  const { deviceId, device, phone, answered, openSessionId, onOpenSession, onBack } = props;
  const { onApprove, onTyped } = props;
  const { relay, state, sessions } = phone;
  const name = device ? deviceLabel(device) : deviceId;
  const words = connectionWords(phone);
  const open = sessions?.find((s) => s.id === openSessionId);

  const transportFor = useCallback(
    (sessionId: string) =>
      relayTerminalTransport(
        relay!,
        sessionId,
        sessions?.find((s) => s.id === sessionId)?.last_output_snippet,
      ),
    [relay, sessions],
  );
  const sendSignInCode = useCallback(
    async (sessionId: string, code: string): Promise<Outcome> =>
      phone.typeLine(sessionId, code)
        ? DONE
        : { ok: false, reason: "unsent", detail: "PC와 연결되어 있지 않습니다." },
    [phone],
  );

  return (
    <section
      className="view remote-device-view"
      data-view="remote-device"
      data-device-id={deviceId}
      data-relay-phase={state.phase}
      data-online={state.online ?? "unknown"}
    >
      <div className="remote-head">
        <button
          type="button"
          className="button button-small button-ghost"
          onClick={() => (open ? onOpenSession(null) : onBack())}
        >
          <ChevronLeft size={16} aria-hidden="true" />
          {open ? "세션 목록" : "내 PC"}
        </button>
        <div className="remote-title">
          <span className="remote-name">{name}</span>
          <span className={`remote-state tone-${words.tone}`} data-testid="relay-state">
            {words.text}
          </span>
        </div>
        <button
          type="button"
          className="button button-small"
          aria-label="세션 목록 새로고침"
          title="세션 목록 새로고침"
          onClick={phone.refreshSessions}
          disabled={state.phase !== "open"}
        >
          <RefreshCw size={14} aria-hidden="true" />
        </button>
      </div>

      {state.phase === "closed" && state.closed && (
        <div className="remote-notice tone-red" role="alert" data-testid="relay-closed">
          <span>{state.closed.text}</span>
          {!phone.retrying && state.closed.action !== "gone" && (
            <button
              type="button"
              className="button button-small button-primary"
              onClick={phone.reconnect}
            >
              <PlugZap size={14} aria-hidden="true" />
              다시 연결
            </button>
          )}
        </div>
      )}
      {state.phase === "open" && state.online === false && (
        <div className="remote-notice tone-amber" role="status" data-testid="device-offline">
          PC가 오프라인입니다. PC에서 TideLoom 데몬이 실행 중이고 원격 중계가 켜져 있는지
          확인하세요. PC가 다시 연결되면 자동으로 이어집니다.
        </div>
      )}
      {/* An offline PC is said once, above; the broker's complaints about it add nothing. */}
      {phone.notice !== "" && state.online !== false && (
        <div className="remote-notice tone-amber" role="status" data-testid="relay-notice">
          {phone.notice}
        </div>
      )}

      {open && relay ? (
        <Suspense fallback={<div className="view view-loading" aria-busy="true" />}>
          <ShellpadView
            sessions={sessions ?? []}
            answered={answered}
            selectedId={open.id}
            onSelect={(id) => onOpenSession(id)}
            userOpened={() => true}
            onApprove={onApprove}
            onReload={phone.refreshSessions}
            onTyped={onTyped}
            transportFor={transportFor}
            sendSignInCode={sendSignInCode}
          />
        </Suspense>
      ) : sessions === null ? (
        <div className="empty" aria-busy={state.phase !== "closed"}>
          <p className="empty-hint">
            {state.phase === "open" && state.online === false
              ? "PC가 연결되면 세션 목록을 불러옵니다."
              : "세션 목록을 불러오는 중..."}
          </p>
        </div>
      ) : sessions.length === 0 ? (
        <div className="empty">
          <p className="empty-title">이 PC에서 실행 중인 세션이 없습니다.</p>
        </div>
      ) : (
        <>
          <p className="view-sub">
            세션을 열면 최근 화면이 흐리게 표시되고 실시간 출력이 이어집니다. 한 번에 한 세션만 열
            수 있습니다.
          </p>
          <ul className="remote-list" aria-label="세션 목록">
            {sessions.map((s) => (
              <li key={s.id} className="remote-row" data-testid="remote-session">
                <button
                  type="button"
                  className="remote-open"
                  data-session-id={s.id}
                  data-state={s.state}
                  onClick={() => onOpenSession(s.id)}
                >
                  <StateDot session={s} />
                  <span className="remote-main">
                    <span className="remote-name">{s.name || "Agent"}</span>
                    <span className="remote-meta">
                      {[s.role, detailLabel(s.state_detail)].filter(Boolean).join(" · ") || s.command}
                    </span>
                  </span>
                  <span className={`badge tone-${stateTone(s).tone}`}>{stateLabel(s.state)}</span>
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
