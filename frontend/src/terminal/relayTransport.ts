// A terminal on a phone, reaching its session through the device's relay socket: opening the
// link selects the session on the PC, typing goes out as terminal_input and sizes as resize
// messages, and the PC's output for the selected session comes back. The PC streams output from
// the moment of selection on (it sends no screen), so the terminal starts with the end of the
// screen the session list last reported, dimmed (see recentScreen.ts).
//
// The link outlives the relay socket: the device's view reopens that socket after a drop, and
// the link then selects its session again (as it does when the PC itself comes back, since a PC
// that reconnects attaches a session of its own choosing). The view shows the socket's state.
import type { PhoneRelay } from "../api/phoneRelay";
import { inputMessages, selectSessionMessage } from "../api/relayMessages";
import { recentScreenText } from "../logic/recentScreen";
import { resizeMessage, type TermSize } from "./sizeRule";
import type { TerminalLink, TerminalLinkEvents, TerminalTransport } from "./transport";

// `recentText`: the session's last output snippet as the session list reported it.
export function relayTerminalTransport(
  relay: PhoneRelay,
  sessionId: string,
  recentText = "",
): TerminalTransport {
  return { connect: (events) => openRelayLink(relay, sessionId, recentText, events) };
}

function openRelayLink(
  relay: PhoneRelay,
  sessionId: string,
  recentText: string,
  events: TerminalLinkEvents,
): TerminalLink {
  let live = true;
  let attached = false;
  let reported = false;
  let lastSize: TermSize | null = null;
  let online = relay.state.online;

  const attach = () => {
    attached = live && relay.send(selectSessionMessage(sessionId));
    if (!attached) return;
    if (lastSize) relay.send(resizeMessage(lastSize));
    if (!reported) {
      reported = true;
      const recent = recentScreenText(recentText);
      if (recent) events.screen(recent, true, false);
      events.opened();
    }
  };

  const unsubscribe = relay.subscribe({
    state: (state) => {
      if (!live) return;
      const cameBack = state.online === true && online === false;
      online = state.online;
      if (state.phase !== "open") attached = false;
      else if (!attached || cameBack) attach();
    },
    output: (bytes) => {
      if (live && attached) events.output(bytes);
    },
  });

  // Never inside connect() (see TerminalTransport).
  queueMicrotask(() => {
    if (!live) return;
    if (relay.isOpen()) attach();
    else relay.open();
  });

  const isOpen = () => live && attached && relay.isOpen();
  return {
    isOpen,
    sendInput(data) {
      // The relay carries text only; a mouse report made of raw bytes has no place in it.
      if (!isOpen() || typeof data !== "string") return false;
      return inputMessages(data).every((message) => relay.send(message));
    },
    sendSize(size) {
      lastSize = size;
      return isOpen() && relay.send(resizeMessage(size));
    },
    close() {
      live = false;
      attached = false;
      unsubscribe();
    },
  };
}
