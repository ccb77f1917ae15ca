// Mounts a TerminalController for one session and shows its connection state; the terminal's
// bytes never pass through React. A closed link is not reopened on its own: the pane says so and
// offers to reconnect. The session is reached through the daemon's terminal socket unless a
// transport is given (a phone reaches it through the relay broker). The pane has a search field
// over the scrollback (the button, or Ctrl+Shift+F), and with `pauseWhenHidden` a terminal
// nobody can see (scrolled off screen, or the page in a background tab) lets its link go
// until it is seen again.
import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { ChevronDown, ChevronUp, PlugZap, Search, X } from "lucide-react";
import {
  TerminalController,
  type ConnectionState,
  type TerminalLook,
} from "../terminal/TerminalController";
import { daemonTerminalTransport } from "../terminal/daemonTransport";
import type { TermSize } from "../terminal/sizeRule";
import type { TerminalTransport } from "../terminal/transport";

const RESYNC_NOTE_MS = 2500;
// A terminal out of sight this long lets its link go; one seen again reconnects at once.
const PAUSE_AFTER_MS = 1500;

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
  pauseWhenHidden?: boolean;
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
    c.onSearchKey = () => setSearching(true);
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

  // Out of sight: off screen (an observer of the pane) or in a background tab.
  const pane = useRef<HTMLDivElement>(null);
  const pauseWhenHidden = props.pauseWhenHidden ?? false;
  useEffect(() => {
    const el = pane.current;
    if (!pauseWhenHidden || !el || typeof IntersectionObserver !== "function") return;
    let onScreen = true;
    let timer = 0;
    const update = () => {
      window.clearTimeout(timer);
      const seen = onScreen && document.visibilityState === "visible";
      if (seen) controller.current?.resume();
      else timer = window.setTimeout(() => controller.current?.pause(), PAUSE_AFTER_MS);
    };
    const observer = new IntersectionObserver((entries) => {
      onScreen = entries[entries.length - 1].isIntersecting;
      update();
    });
    observer.observe(el);
    document.addEventListener("visibilitychange", update);
    return () => {
      window.clearTimeout(timer);
      observer.disconnect();
      document.removeEventListener("visibilitychange", update);
    };
  }, [pauseWhenHidden, sessionId, look]);

  // The note shows for a moment after each resynchronisation.
  const [showResync, setShowResync] = useState(false);
  useEffect(() => {
    if (resynced === 0) return;
    setShowResync(true);
    const timer = window.setTimeout(() => setShowResync(false), RESYNC_NOTE_MS);
    return () => window.clearTimeout(timer);
  }, [resynced]);

  const [searching, setSearching] = useState(false);

  return (
    <div className="terminal-pane" data-connection={connection} ref={pane}>
      <div
        ref={host}
        className="terminal-host"
        role="region"
        aria-label={`${label} (Esc 후 Tab: 터미널 밖으로 이동)`}
        data-testid="terminal"
        data-session-id={sessionId}
      />
      {searching ? (
        <SearchBar
          label={label}
          onFind={(text, backwards, incremental) =>
            controller.current?.search(text, backwards, incremental) ?? false
          }
          onClose={() => {
            setSearching(false);
            controller.current?.endSearch();
          }}
        />
      ) : (
        <button
          type="button"
          className="icon-button terminal-search-open"
          title="스크롤백 검색 (Ctrl+Shift+F)"
          aria-label={`${label} 검색`}
          onClick={() => setSearching(true)}
        >
          <Search size={14} aria-hidden="true" />
        </button>
      )}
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

interface SearchBarProps {
  label: string;
  onFind: (text: string, backwards: boolean, incremental: boolean) => boolean;
  onClose: () => void;
}

// The search field over a terminal: Enter finds the next match, Shift+Enter the one before,
// Escape closes it and gives the keyboard back to the terminal.
function SearchBar({ label, onFind, onClose }: SearchBarProps) {
  const [text, setText] = useState("");
  const [missing, setMissing] = useState(false);
  const find = (backwards: boolean, value = text, incremental = false) =>
    setMissing(value !== "" && !onFind(value, backwards, incremental));
  return (
    <div className="terminal-search" role="search" data-testid="terminal-search">
      <input
        autoFocus
        value={text}
        placeholder="검색"
        aria-label={`${label} 검색어`}
        aria-invalid={missing}
        spellCheck={false}
        onChange={(e) => {
          setText(e.target.value);
          find(false, e.target.value, true);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            find(e.shiftKey);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onClose();
          }
        }}
      />
      {missing && (
        <span className="terminal-search-none" role="status">
          결과 없음
        </span>
      )}
      <button type="button" className="icon-button" aria-label="이전 결과" onClick={() => find(true)}>
        <ChevronUp size={14} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label="다음 결과" onClick={() => find(false)}>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label="검색 닫기" onClick={onClose}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
