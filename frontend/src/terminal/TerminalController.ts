// One live terminal: the xterm.js emulator, its socket to /ws/terminal/{id} and their clean-up.
// Terminal bytes go from the socket straight into the emulator and from the keyboard straight into
// the socket; React only mounts and unmounts this object and hears about the connection state.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { openSocket } from "../api/socket";
import {
  SizeAuthority,
  resizeMessage,
  shouldSendSize,
  type SentSize,
  type SizeReason,
  type TermSize,
} from "./sizeRule";

export type ConnectionState = "connecting" | "open" | "closed";

export interface TerminalLook {
  fontSize: number;
  foreground: string;
}

export const CARD_LOOK: TerminalLook = { fontSize: 12, foreground: "#d6d3d1" };
export const SHELLPAD_LOOK: TerminalLook = { fontSize: 13, foreground: "#f5f5f4" };

const ESCAPE_TAB_MS = 1500;

// The daemon puts this in front of a snapshot that redraws a viewer which fell behind.
export const RESYNC_MARK = "\x1b]7731;resync\x07";
// The close code of a viewer that stayed too far behind: it reconnects (with a snapshot).
export const CLOSE_VIEWER_BEHIND = 4001;
const TABBABLE =
  "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]";

// The page-wide "last used" terminal (see sizeRule.ts).
const authority = new SizeAuthority<TerminalController>();

export class TerminalController {
  private readonly term: Terminal;
  private readonly fitAddon = new FitAddon();
  private socket: WebSocket | null = null;
  private observer: ResizeObserver | null = null;
  private host: HTMLElement | null = null;
  private fitFrame = 0;
  private lastSent: SentSize | null = null;
  private userOpened = false;
  private disposed = false;

  constructor(
    private readonly sessionId: string,
    look: TerminalLook,
    private readonly onConnection: (state: ConnectionState) => void,
    private readonly onUserInput?: (data: string) => void,
    private readonly onSizeSent?: (size: TermSize) => void,
    private readonly onResync?: () => void,
  ) {
    this.term = new Terminal({
      cursorBlink: true,
      fontSize: look.fontSize,
      fontFamily: 'Menlo, Monaco, "Courier New", monospace',
      theme: {
        background: "#0c0a09",
        foreground: look.foreground,
        cursor: "#fb923c",
        scrollbarSliderBackground: "rgb(168 162 158 / 18%)",
        scrollbarSliderHoverBackground: "rgb(168 162 158 / 32%)",
        scrollbarSliderActiveBackground: "rgb(251 146 60 / 45%)",
      },
      allowProposedApi: false,
    });
    this.term.loadAddon(this.fitAddon);
    this.term.attachCustomKeyEventHandler((event) => this.onKey(event));
    // What the emulator answers while it draws a snapshot (a focus report for a mode the
    // snapshot switches on, say) is not the user's: it is never typed into the session.
    this.term.onData((data) => {
      if (!this.drawingSnapshot) this.sendInput(data);
    });
    // Some mouse reports are bytes, not text: they go out as a binary frame, unchanged.
    this.term.onBinary((data) => {
      if (this.drawingSnapshot) return;
      const bytes = Uint8Array.from(data, (ch) => ch.charCodeAt(0) & 0xff);
      this.sendRaw(bytes, "input");
    });
  }

  // Shows the emulator in `host` and connects. `userOpened` says the user asked for this terminal
  // (a new agent, a chosen session), which lets it set the session's size at once.
  mount(host: HTMLElement, userOpened: boolean): void {
    this.host = host;
    this.term.open(host);
    this.term.textarea?.addEventListener("focus", this.onFocus);
    this.fitNow();
    this.observer = new ResizeObserver(() => this.scheduleFit());
    this.observer.observe(host);
    this.connect(userOpened);
  }

  // Opens a fresh socket after the previous one closed; the recent output is shown again.
  reconnect(): void {
    if (this.disposed) return;
    this.term.reset();
    this.connect(true);
  }

  // Sends text as if typed (the Shellpad's key buttons and composition line).
  send(data: string): boolean {
    return this.sendInput(data);
  }

  focus(): void {
    this.term.focus();
  }

  get size(): TermSize {
    return { cols: this.term.cols, rows: this.term.rows };
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    cancelAnimationFrame(this.fitFrame);
    this.observer?.disconnect();
    document.removeEventListener("visibilitychange", this.onVisible);
    this.term.textarea?.removeEventListener("focus", this.onFocus);
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
    authority.release(this);
    this.term.dispose();
    this.host = null;
  }

  private connect(userOpened: boolean): void {
    this.userOpened = userOpened;
    this.lastSent = null;
    this.onConnection("connecting");
    // The screen as it is first, then live output from exactly there: the card shows what the
    // program's terminal shows, and nothing from the past is drawn (or answered) again.
    const socket = openSocket(`/ws/terminal/${encodeURIComponent(this.sessionId)}`, "replay=1");
    let first = true;
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.onConnection("open");
      if (this.userOpened) authority.claim(this);
      this.maybeSendSize("open");
    };
    socket.onmessage = (event: MessageEvent) => {
      if (this.socket !== socket) return;
      const data = event.data;
      const resync = typeof data === "string" && data.startsWith(RESYNC_MARK);
      if ((first || resync) && typeof data === "string") {
        // A terminal that drew this session before starts afresh. While output is still being
        // drawn, the snapshot's own reset and clearing take its place: it is drawn after that
        // output, in order.
        if (first) this.term.reset();
        first = false;
        this.drawSnapshot(data);
        if (resync) this.onResync?.();
        return;
      }
      first = false;
      if (typeof data === "string") this.term.write(data);
      else if (data instanceof ArrayBuffer) this.term.write(new Uint8Array(data));
    };
    socket.onclose = (event: CloseEvent) => {
      if (this.socket !== socket) return;
      this.socket = null;
      // A viewer the daemon let go for falling behind comes back with a fresh snapshot, once
      // someone can see it.
      if (event.code === CLOSE_VIEWER_BEHIND) {
        this.onConnection("connecting");
        this.reconnectWhenVisible();
        return;
      }
      this.onConnection("closed");
    };
  }

  private drawSnapshot(data: string): void {
    this.drawingSnapshot = true;
    this.term.write(data, () => {
      this.drawingSnapshot = false;
    });
  }

  private reconnectWhenVisible(): void {
    if (document.visibilityState === "visible") this.reconnect();
    else document.addEventListener("visibilitychange", this.onVisible);
  }

  private readonly onVisible = () => {
    if (document.visibilityState !== "visible") return;
    document.removeEventListener("visibilitychange", this.onVisible);
    if (!this.socket) this.reconnect();
  };

  // A terminal takes Tab and Shift+Tab as input, so keyboard users leave it with Escape followed by
  // Tab (or Shift+Tab), as in code editors. Escape still reaches the program; only that Tab is kept.
  private escapeAt = -Infinity;
  private drawingSnapshot = false;

  private onKey(event: KeyboardEvent): boolean {
    if (event.type !== "keydown") return true;
    const now = performance.now();
    if (
      event.key === "Tab" &&
      !event.ctrlKey &&
      !event.altKey &&
      !event.metaKey &&
      now - this.escapeAt < ESCAPE_TAB_MS
    ) {
      this.escapeAt = -Infinity;
      event.preventDefault();
      this.moveFocusOut(event.shiftKey ? -1 : 1);
      return false;
    }
    this.escapeAt = event.key === "Escape" ? now : -Infinity;
    return true;
  }

  private moveFocusOut(direction: 1 | -1): void {
    const host = this.host;
    if (!host) return;
    const candidates = Array.from(document.querySelectorAll<HTMLElement>(TABBABLE)).filter(
      (el) => !host.contains(el) && el.tabIndex >= 0 && el.offsetParent !== null,
    );
    const before = candidates.filter(
      (el) => el.compareDocumentPosition(host) & Node.DOCUMENT_POSITION_FOLLOWING,
    );
    const after = candidates.filter(
      (el) => el.compareDocumentPosition(host) & Node.DOCUMENT_POSITION_PRECEDING,
    );
    const target = direction === 1 ? after[0] : before[before.length - 1];
    (target ?? (direction === 1 ? candidates[0] : candidates[candidates.length - 1]))?.focus();
  }

  private readonly onFocus = () => {
    authority.claim(this);
    this.maybeSendSize("focus");
  };

  private sendInput(data: string): boolean {
    if (!this.isOpen()) return false; // typed into a closed terminal: dropped without a word
    this.onUserInput?.(data);
    return this.sendRaw(data, "input");
  }

  private sendRaw(data: string | Uint8Array, reason: SizeReason): boolean {
    const socket = this.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) return false;
    this.maybeSendSize(reason);
    authority.claim(this);
    // WebSocket text frames are always valid UTF-8: the browser replaces lone surrogates.
    socket.send(data);
    return true;
  }

  private isOpen(): boolean {
    return this.socket?.readyState === WebSocket.OPEN;
  }

  private maybeSendSize(reason: SizeReason): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const size = this.fittedSize();
    const now = performance.now();
    const send = shouldSendSize({
      reason,
      size,
      userOpened: this.userOpened,
      isActive: authority.isActive(this),
      lastSent: this.lastSent,
      now,
    });
    if (!send || !size) return;
    socket.send(resizeMessage(size));
    this.lastSent = { ...size, at: now };
    this.host?.setAttribute("data-sent-size", `${size.cols}x${size.rows}`);
    this.onSizeSent?.(size);
  }

  private fittedSize(): TermSize | null {
    if (!this.host || this.host.clientWidth === 0 || this.host.clientHeight === 0) return null;
    return this.size;
  }

  private scheduleFit(): void {
    cancelAnimationFrame(this.fitFrame);
    this.fitFrame = requestAnimationFrame(() => {
      if (this.disposed) return;
      const before = this.size;
      this.fitNow();
      const after = this.size;
      if (before.cols !== after.cols || before.rows !== after.rows) this.maybeSendSize("refit");
    });
  }

  private fitNow(): void {
    if (!this.host || this.host.clientWidth === 0 || this.host.clientHeight === 0) return;
    try {
      this.fitAddon.fit();
    } catch {
      // The renderer may not have measured its font yet; the next resize fits again.
    }
    this.host.setAttribute("data-size", `${this.term.cols}x${this.term.rows}`);
  }
}
