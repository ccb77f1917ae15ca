// How a terminal reaches its session. On the daemon's own page each terminal has a socket of its
// own; on a phone served by the relay broker every terminal shares the device's one relay socket.
// The controller draws what a link hands it and sends what the user types through it, without
// knowing which of the two it is.
import type { TermSize } from "./sizeRule";

export interface TerminalLinkEvents {
  // The link carries input and sizes from now on.
  opened(): void;
  // A whole screen, drawn over what is shown: `first` when it is the link's first message (the
  // terminal starts afresh), `resync` when it redraws a viewer that fell behind.
  screen(data: string, first: boolean, resync: boolean): void;
  // Live output; a chunk may end in the middle of a character.
  output(data: string | Uint8Array): void;
  // The link has ended. `comeBack`: the other end let this viewer go on purpose, and a new link
  // brings it up to date again.
  closed(comeBack: boolean): void;
}

export interface TerminalLink {
  isOpen(): boolean;
  // What the user typed; false when it could not be sent.
  sendInput(data: string | Uint8Array): boolean;
  sendSize(size: TermSize): boolean;
  // Ends the link; its events stop at once.
  close(): void;
}

export interface TerminalTransport {
  // A new link to the session. Its events never fire before connect() has returned, so the
  // caller can tell its current link from an older one.
  connect(events: TerminalLinkEvents): TerminalLink;
}
