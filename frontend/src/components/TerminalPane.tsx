// Mounts a TerminalController for one session and shows its connection state; the terminal's
// bytes never pass through React. A closed link is not reopened on its own: the pane says so and
// offers to reconnect. The session is reached through the daemon's terminal socket unless a
// transport is given (a phone reaches it through the relay broker).
import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { PlugZap } from "lucide-react";
import {
  TerminalController,
  type ConnectionState,
  type TerminalLook,
} from "../terminal/TerminalController";
import { daemonTerminalTransport } from "../terminal/daemonTransport";
import type { TermSize } from "../terminal/sizeRule";
import type { TerminalTransport } from "../terminal/transport";

const RESYNC_NOTE_MS = 2500;

interface TerminalPaneProps {
  sessionId: string;
  look: TerminalLook;
  // The user asked for this terminal just now (read once, when it mounts).
  userOpened: boolean;
  label: string;
  controllerRef?: MutableRefObject<TerminalController | null>;
  // Read once, when the terminal mounts.
  transport?: TerminalTransport;
  onUserInput?: (data: string) => void;
  onSizeSent?: (size: TermSize) => void;
}

export function TerminalPane(props: TerminalPaneProps) {
  const { sessionId, look, userOpened, label, controllerRef } = props;
  const host = useRef<HTMLDivElement>(null);
  const controller = useRef<TerminalController | null>(null);
  const [connection, setConnection] = useState<ConnectionState>("connecting");
  const [resynced, setResynced] = useState(0);
  const openedByUser = useRef(userOpened);
  const listeners = useRef(props);
  listeners.current = props;

  useEffect(() => {
    const c = new TerminalController(
      listeners.current.transport ?? daemonTerminalTransport(sessionId),
      look,
      setConnection,
      (data) => listeners.current.onUserInput?.(data),
      (size) => listeners.current.onSizeSent?.(size),
      () => setResynced((n) => n + 1),
    );
    c.mount(host.current!, openedByUser.current);
    controller.current = c;
    if (controllerRef) controllerRef.current = c;
    return () => {
      c.dispose();
      controller.current = null;
      if (controllerRef?.current === c) controllerRef.current = null;
    };
    // One controller per session and look; a new session gets a new terminal.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, look]);

  // The note shows for a moment after each resynchronisation.
  const [showResync, setShowResync] = useState(false);
  useEffect(() => {
    if (resynced === 0) return;
    setShowResync(true);
    const timer = window.setTimeout(() => setShowResync(false), RESYNC_NOTE_MS);
    return () => window.clearTimeout(timer);
  }, [resynced]);

  return (
    <div className="terminal-pane" data-connection={connection}>
      <div
        ref={host}
        className="terminal-host"
        role="region"
        aria-label={`${label} (Esc 후 Tab: 터미널 밖으로 이동)`}
        data-testid="terminal"
        data-session-id={sessionId}
      />
      {showResync && (
        <div className="terminal-resync" role="status" data-testid="terminal-resync">
          다시 동기화됨
        </div>
      )}
      {connection === "closed" && (
        <div className="terminal-closed" role="status">
          <span>터미널 연결이 끊어졌습니다.</span>
          <button
            type="button"
            className="button button-small button-primary"
            onClick={() => controller.current?.reconnect()}
          >
            <PlugZap size={14} aria-hidden="true" />
            다시 연결
          </button>
        </div>
      )}
    </div>
  );
}
