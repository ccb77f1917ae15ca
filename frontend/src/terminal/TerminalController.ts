// One live terminal: the xterm.js emulator, its link to the session (see transport.ts) and their
// clean-up. Terminal bytes go from the link straight into the emulator and from the keyboard
// straight into the link; React only mounts and unmounts this object and hears about the
// connection state.
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import {
  SizeAuthority,
  shouldSendSize,
  type SentSize,
  type SizeReason,
  type TermSize,
} from "./sizeRule";
import { COLOR_QUERY_IDENTS, daemonAnswers } from "./colorQueries";
import { CARD_FOREGROUND, lightQuery, prefersLight, terminalTheme } from "./themes";
import type { TerminalLink, TerminalTransport } from "./transport";

// "paused": let go on purpose while nobody can see the terminal; it comes back up to date.
export type ConnectionState = "connecting" | "open" | "closed" | "paused";

export interface TerminalLook {
  fontSize: number;
  foreground: string;
}

export const CARD_LOOK: TerminalLook = { fontSize: 12, foreground: CARD_FOREGROUND };
export const SHELLPAD_LOOK: TerminalLook = { fontSize: 13, foreground: "#f5f5f4" };

const RENDERER_KEY = "tide-loom:renderer";

// Links in terminal output, written out or as a program's hyperlink (OSC 8), open in a new tab
// that cannot reach back to this page; only web addresses become links. Without this handler,
// xterm.js asks about a hyperlink in a native confirm() dialog.
function openLink(event: MouseEvent, uri: string): void {
  if (!/^https?:\/\//i.test(uri)) return;
  event.preventDefault();
  window.open(uri, "_blank", "noopener,noreferrer");
}

const ESCAPE_TAB_MS = 1500;

const TABBABLE =
  "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]";

// The page-wide "last used" terminal (see sizeRule.ts).
const authority = new SizeAuthority<TerminalController>();

export class TerminalController {
  private readonly term: Terminal;
  private readonly fitAddon = new FitAddon();
  private readonly searchAddon = new SearchAddon();
  private readonly lightQuery = lightQuery();
  private link: TerminalLink | null = null;
  private observer: ResizeObserver | null = null;
  private host: HTMLElement | null = null;
  private fitFrame = 0;
  private lastSent: SentSize | null = null;
  private userOpened = false;
  private disposed = false;

  constructor(
    private readonly transport: TerminalTransport,
    look: TerminalLook,
    private readonly onConnection: (state: ConnectionState) => void,
    private readonly onUserInput?: (data: string) => void,
    private readonly onSizeSent?: (size: TermSize) => void,
    private readonly onResync?: () => void,
  ) {
    this.look = look;
    this.term = new Terminal({
      cursorBlink: true,
      fontSize: look.fontSize,
      fontFamily: 'Menlo, Monaco, "Courier New", monospace',
      theme: this.theme(),
      linkHandler: { activate: openLink },
      allowProposedApi: false,
    });
    this.term.loadAddon(this.fitAddon);
    this.term.loadAddon(this.searchAddon);
    this.term.loadAddon(new WebLinksAddon(openLink));
    this.term.onRender(() => {
      if (!this.outputPending) return;
      this.outputPending = false;
      this.host?.dispatchEvent(new Event("output-drawn"));
    });
    this.term.attachCustomKeyEventHandler((event) => this.onKey(event));
    // The daemon answers the program's colour questions with the colours this page reported;
    // the emulator answering too would hand the program a second answer as typed input.
    for (const ident of COLOR_QUERY_IDENTS) {
      this.term.parser.registerOscHandler(ident, (data) => daemonAnswers(ident, data));
    }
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
    // Copy on select: what the mouse selected goes to the clipboard when the button is let go.
    host.addEventListener("mouseup", this.onMouseUp);
    this.lightQuery?.addEventListener("change", this.onScheme);
    this.tryWebgl(host);
    this.fitNow();
    this.observer = new ResizeObserver(() => this.scheduleFit());
    this.observer.observe(host);
    this.connect(userOpened);
  }

  // Opens a fresh link after the previous one closed; the terminal starts blank.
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

  // Finds `text` in the scrollback, after (or before) the current match; false when nowhere.
  // `incremental` keeps the current match while it still matches (typing into the field).
  search(text: string, backwards = false, incremental = false): boolean {
    if (text === "") {
      this.searchAddon.clearDecorations();
      this.term.clearSelection();
      return false;
    }
    const options = { caseSensitive: false, incremental: incremental && !backwards };
    return backwards
      ? this.searchAddon.findPrevious(text, options)
      : this.searchAddon.findNext(text, options);
  }

  endSearch(): void {
    this.searchAddon.clearDecorations();
    this.term.clearSelection();
    this.term.focus();
  }

  // The selected text, for the copy shortcut and copy on select.
  get selection(): string {
    return this.term.hasSelection() ? this.term.getSelection() : "";
  }

  // Lets the link go while nobody can see the terminal (an off-screen card): it parses nothing
  // meanwhile, and resume() brings it back with a snapshot of the screen as it is then.
  pause(): void {
    if (this.disposed || this.paused) return;
    this.paused = true;
    // A link dropped for falling behind waits for no visibility now: resume() brings it back.
    document.removeEventListener("visibilitychange", this.onVisible);
    const link = this.link;
    this.link = null;
    link?.close();
    this.onConnection("paused");
  }

  resume(): void {
    if (this.disposed || !this.paused) return;
    this.paused = false;
    this.connect(false);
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
    this.host?.removeEventListener("mouseup", this.onMouseUp);
    this.lightQuery?.removeEventListener("change", this.onScheme);
    const link = this.link;
    this.link = null;
    link?.close();
    authority.release(this);
    this.term.dispose();
    this.host = null;
  }

  private connect(userOpened: boolean): void {
    this.link?.close();
    this.userOpened = userOpened;
    this.lastSent = null;
    this.onConnection("connecting");
    const link: TerminalLink = this.transport.connect({
      opened: () => {
        if (this.link !== link) return;
        this.onConnection("open");
        if (this.userOpened) authority.claim(this);
        this.maybeSendSize("open");
      },
      screen: (data, first, resync) => {
        if (this.link !== link) return;
        // A terminal that drew this session before starts afresh. While output is still being
        // drawn, the snapshot's own reset and clearing take its place: it is drawn after that
        // output, in order.
        if (first) this.term.reset();
        this.drawSnapshot(data);
        if (resync) this.onResync?.();
      },
      output: (data) => {
        if (this.link === link) this.term.write(data, this.onParsed);
      },
      closed: (comeBack) => {
        if (this.link !== link) return;
        this.link = null;
        // A viewer let go for falling behind comes back up to date, once someone can see it.
        if (comeBack) {
          this.onConnection("connecting");
          this.reconnectWhenVisible();
          return;
        }
        this.onConnection("closed");
      },
    });
    this.link = link;
  }

  private drawSnapshot(data: string): void {
    this.drawingSnapshot = true;
    this.term.write(data, () => {
      this.drawingSnapshot = false;
    });
  }

  private reconnectWhenVisible(): void {
    if (document.visibilityState === "visible") this.rejoin();
    else document.addEventListener("visibilitychange", this.onVisible);
  }

  private readonly onVisible = () => {
    if (document.visibilityState !== "visible") return;
    document.removeEventListener("visibilitychange", this.onVisible);
    this.rejoin();
  };

  // Brings back a viewer let go for falling behind. A card paused meanwhile stays paused (its
  // resume() connects it), and the new link claims the size only if the first one could: being
  // dropped and coming back is not the user choosing this terminal.
  private rejoin(): void {
    if (this.disposed || this.paused || this.link) return;
    this.term.reset();
    this.connect(this.userOpened);
  }

  // A terminal takes Tab and Shift+Tab as input, so keyboard users leave it with Escape followed by
  // Tab (or Shift+Tab), as in code editors. Escape still reaches the program; only that Tab is kept.
  private escapeAt = -Infinity;
  private drawingSnapshot = false;

  private onKey(event: KeyboardEvent): boolean {
    if (event.type !== "keydown") return true;
    // Ctrl+Shift+C copies the selection (Ctrl+C stays the program's interrupt).
    if (event.ctrlKey && event.shiftKey && !event.altKey && event.code === "KeyC") {
      event.preventDefault();
      const text = this.selection;
      if (text) void this.copy(text);
      return false;
    }
    // Ctrl+Shift+F asks the pane for its search field.
    if (event.ctrlKey && event.shiftKey && !event.altKey && event.code === "KeyF") {
      event.preventDefault();
      this.onSearchKey?.();
      return false;
    }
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

  // xterm.js's WebGL renderer, where the user chose it (localStorage "tide-loom:renderer" =
  // "webgl"): loaded on demand, and given up for the DOM renderer when its context is lost.
  // Measured against the DOM renderer by `make bench`; the DOM renderer stays the default.
  private tryWebgl(host: HTMLElement): void {
    host.setAttribute("data-renderer", "dom");
    let wanted = false;
    try {
      wanted = window.localStorage.getItem(RENDERER_KEY) === "webgl";
    } catch {
      wanted = false; // storage disabled: the default renderer
    }
    if (!wanted) return;
    void import("@xterm/addon-webgl")
      .then(({ WebglAddon }) => {
        if (this.disposed) return;
        const gl = new WebglAddon();
        gl.onContextLoss(() => {
          gl.dispose();
          host.setAttribute("data-renderer", "dom");
        });
        this.term.loadAddon(gl);
        host.setAttribute("data-renderer", "webgl");
      })
      .catch(() => host.setAttribute("data-renderer", "dom"));
  }

  // Output parsed since the last frame: the next frame drawn announces it on the host (an
  // "output-drawn" event), which is how the benchmarks see output reach the screen with either
  // renderer.
  private outputPending = false;
  private readonly onParsed = () => {
    this.outputPending = true;
  };

  // Set by the pane: opens its search field.
  onSearchKey: (() => void) | null = null;
  private paused = false;
  private readonly look: TerminalLook;

  private theme() {
    return terminalTheme(prefersLight(), this.look.foreground);
  }

  private readonly onScheme = () => {
    this.term.options.theme = this.theme();
  };

  private readonly onMouseUp = () => {
    const text = this.selection;
    if (text) void this.copy(text);
  };

  private async copy(text: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(text);
      this.host?.setAttribute("data-copied", String(text.length));
    } catch {
      // No clipboard for this page (not a secure origin, or refused): the selection stays.
    }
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
    const link = this.link;
    if (!link?.isOpen()) return false;
    this.maybeSendSize(reason);
    authority.claim(this);
    return link.sendInput(data);
  }

  private isOpen(): boolean {
    return this.link?.isOpen() ?? false;
  }

  private maybeSendSize(reason: SizeReason): void {
    const link = this.link;
    if (!link?.isOpen()) return;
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
    if (!send || !size || !link.sendSize(size)) return;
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
