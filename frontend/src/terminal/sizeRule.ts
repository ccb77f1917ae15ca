// Who decides a session's terminal size when a phone and a desktop show it at once: the terminal
// the user used last ("latest client", as in tmux). A terminal nobody touches never resizes the
// session, so two viewers do not fight over the size.

export interface TermSize {
  cols: number;
  rows: number;
}

export interface SentSize extends TermSize {
  at: number; // milliseconds, when it was sent
}

export type SizeReason =
  | "open" // the socket opened
  | "refit" // the box changed and the emulator was fitted again
  | "focus" // the user focused the terminal
  | "input"; // the user typed (or pressed a key button)

export interface SizeContext {
  reason: SizeReason;
  size: TermSize | null; // the fitted size, null while the box has no size
  userOpened: boolean; // this page opened the terminal because the user asked for it
  isActive: boolean; // the last terminal of this page that the user focused or typed in
  lastSent: SentSize | null; // what this terminal sent last
  now: number;
}

// Typing re-asserts the size at most this often; a phone that took the size over in between is
// corrected by the next keystroke after that.
export const INPUT_RESEND_MS = 1000;

function sameSize(a: TermSize | null, b: TermSize | null): boolean {
  return !!a && !!b && a.cols === b.cols && a.rows === b.rows;
}

export function shouldSendSize(c: SizeContext): boolean {
  if (!c.size || c.size.cols < 2 || c.size.rows < 1) return false;
  switch (c.reason) {
    case "open":
      return c.userOpened;
    case "refit":
      return c.isActive && !sameSize(c.size, c.lastSent);
    case "focus":
      return true;
    case "input":
      return (
        !c.isActive ||
        !sameSize(c.size, c.lastSent) ||
        c.lastSent === null ||
        c.now - c.lastSent.at >= INPUT_RESEND_MS
      );
  }
}

export function resizeMessage(size: TermSize): string {
  return JSON.stringify({ type: "resize", cols: size.cols, rows: size.rows });
}

// The page's one "last used" terminal.
export class SizeAuthority<T> {
  private active: T | null = null;

  claim(owner: T): void {
    this.active = owner;
  }

  isActive(owner: T): boolean {
    return this.active === owner;
  }

  release(owner: T): void {
    if (this.active === owner) this.active = null;
  }
}
