// The relay socket to the chosen PC while it is chosen: its state, the PC's sessions (asked for
// when the socket opens, when the PC comes online and every few seconds), the broker's last
// complaint, and the answers the phone sends. A socket that dropped is opened again by itself a
// few times, each time after checking with the broker that the PC is still paired (a refused
// upgrade would count against the sign-in, and says nothing about why).
import { useCallback, useEffect, useRef, useState } from "react";
import { listDevices } from "../api/brokerDevices";
import { PhoneRelay, type RelayState } from "../api/phoneRelay";
import {
  REQUEST_SESSION_LIST,
  approvalMessage,
  inputMessages,
  selectSessionMessage,
} from "../api/relayMessages";
import type { SessionInfo } from "../api/types";
import { REMOTE_SESSIONS_POLL_MS } from "../config";
import { RELAY_RETRY_DELAYS_MS } from "../logic/relayClose";

const NOTICE_MS = 6000;

export interface PhoneRelayControls {
  relay: PhoneRelay | null;
  state: RelayState;
  // null until the PC has sent its list.
  sessions: SessionInfo[] | null;
  activeAgents: number | null;
  // The broker's or the PC's last complaint, shown for a few seconds.
  notice: string;
  // An automatic reconnection is pending.
  retrying: boolean;
  reconnect: () => void;
  refreshSessions: () => void;
  // Selects the session and answers its approval prompt.
  answerApproval: (sessionId: string, approve: boolean) => boolean;
  // Selects the session and types `text` followed by Enter (a sign-in code).
  typeLine: (sessionId: string, text: string) => boolean;
}

const CLOSED: RelayState = { phase: "closed", online: null, closed: null };

export function usePhoneRelay(deviceId: string | null, onGone: () => void): PhoneRelayControls {
  const [relay, setRelay] = useState<PhoneRelay | null>(null);
  const [state, setState] = useState<RelayState>(CLOSED);
  const [sessions, setSessions] = useState<SessionInfo[] | null>(null);
  const [activeAgents, setActiveAgents] = useState<number | null>(null);
  const [notice, setNotice] = useState("");
  const [retrying, setRetrying] = useState(false);
  const goneRef = useRef(onGone);
  goneRef.current = onGone;

  useEffect(() => {
    if (!deviceId) return;
    const r = new PhoneRelay(deviceId);
    let retryTimer = 0;
    let noticeTimer = 0;
    let attempts = 0;
    let stopped = false;
    setRelay(r);
    setState(r.state);
    setSessions(null);
    setActiveAgents(null);
    setNotice("");

    const askList = () => r.send(REQUEST_SESSION_LIST);
    const reopenIfStillPaired = async () => {
      const outcome = await listDevices();
      if (stopped) return;
      setRetrying(false);
      // Not signed in any more: the refusal has opened the sign-in dialog.
      if (!outcome.ok && outcome.reason === "refused") return;
      if (outcome.ok && !outcome.value.some((d) => d.id === deviceId)) {
        goneRef.current();
        return;
      }
      r.open();
    };

    r.subscribe({
      state: (s) => {
        setState(s);
        if (s.phase === "open") {
          attempts = 0;
          askList();
        }
        if (s.phase !== "closed" || !s.closed) return;
        if (s.closed.action === "gone") {
          goneRef.current();
        } else if (s.closed.action === "retry" && attempts < RELAY_RETRY_DELAYS_MS.length) {
          setRetrying(true);
          retryTimer = window.setTimeout(
            () => void reopenIfStillPaired(),
            RELAY_RETRY_DELAYS_MS[attempts++],
          );
        }
      },
      message: (m) => {
        if (m.type === "session_list") setSessions(m.sessions);
        else if (m.type === "heartbeat") setActiveAgents(m.activeAgents);
        else if (m.type === "device_status" && m.online) askList();
        else if (m.type === "error") {
          setNotice(m.detail || "요청이 처리되지 않았습니다.");
          window.clearTimeout(noticeTimer);
          noticeTimer = window.setTimeout(() => setNotice(""), NOTICE_MS);
        }
      },
    });
    r.open();

    const poll = window.setInterval(() => {
      if (document.visibilityState === "visible" && r.state.online) askList();
    }, REMOTE_SESSIONS_POLL_MS);

    return () => {
      stopped = true;
      window.clearInterval(poll);
      window.clearTimeout(retryTimer);
      window.clearTimeout(noticeTimer);
      r.end();
      setRelay(null);
      setState(CLOSED);
      // A PC left (or revoked) takes its sessions along: no banner or count stays behind.
      setSessions(null);
      setRetrying(false);
    };
  }, [deviceId]);

  const reconnect = useCallback(() => relay?.open(), [relay]);
  const refreshSessions = useCallback(() => void relay?.send(REQUEST_SESSION_LIST), [relay]);
  const answerApproval = useCallback(
    (sessionId: string, approve: boolean) =>
      !!relay &&
      relay.send(selectSessionMessage(sessionId)) &&
      relay.send(approvalMessage(approve)),
    [relay],
  );
  const typeLine = useCallback(
    (sessionId: string, text: string) =>
      !!relay &&
      relay.send(selectSessionMessage(sessionId)) &&
      inputMessages(`${text}\r`).every((m) => relay.send(m)),
    [relay],
  );

  return {
    relay,
    state,
    sessions,
    activeAgents,
    notice,
    retrying,
    reconnect,
    refreshSessions,
    answerApproval,
    typeLine,
  };
}
