// The daemon's terminal socket, /ws/terminal/{id}: the screen as it is first, then live output
// from exactly there, so nothing from the past is drawn (or answered) again.
import { openSocket } from "../api/socket";
import { resizeMessage } from "./sizeRule";
import type { TerminalLink, TerminalLinkEvents, TerminalTransport } from "./transport";

// The daemon puts this in front of a snapshot that redraws a viewer which fell behind.
export const RESYNC_MARK = "\x1b]7731;resync\x07";
// The close code of a viewer that stayed too far behind: it reconnects (with a snapshot).
export const CLOSE_VIEWER_BEHIND = 4001;

export function daemonTerminalTransport(sessionId: string): TerminalTransport {
  return { connect: (events) => openDaemonLink(sessionId, events) };
}

function openDaemonLink(sessionId: string, events: TerminalLinkEvents): TerminalLink {
  const socket = openSocket(`/ws/terminal/${encodeURIComponent(sessionId)}`, "replay=1");
  socket.binaryType = "arraybuffer";
  let live = true;
  let first = true;
  const isOpen = () => live && socket.readyState === WebSocket.OPEN;
  // WebSocket text frames are always valid UTF-8: the browser replaces lone surrogates.
  const send = (data: string | Uint8Array) => {
    if (!isOpen()) return false;
    socket.send(data);
    return true;
  };

  socket.onopen = () => {
    if (live) events.opened();
  };
  socket.onmessage = (event: MessageEvent) => {
    if (!live) return;
    const data: unknown = event.data;
    const resync = typeof data === "string" && data.startsWith(RESYNC_MARK);
    if ((first || resync) && typeof data === "string") {
      const wasFirst = first;
      first = false;
      events.screen(data, wasFirst, resync);
      return;
    }
    first = false;
    if (typeof data === "string") events.output(data);
    else if (data instanceof ArrayBuffer) events.output(new Uint8Array(data));
  };
  socket.onclose = (event: CloseEvent) => {
    if (!live) return;
    live = false;
    events.closed(event.code === CLOSE_VIEWER_BEHIND);
  };

  return {
    isOpen,
    sendInput: send,
    sendSize: (size) => send(resizeMessage(size)),
    close() {
      live = false;
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    },
  };
}
