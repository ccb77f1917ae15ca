// A phone's socket to one of its PCs through the relay broker, /ws/relay/phone/{device}: the
// PC's status, its session list and the attached session's output come in on it, and the
// phone's requests and typing go out on it, paced under the broker's limit. Everything the page
// shows of the PC hangs off this one socket; the terminal reaches it through relayTransport.ts.
import { relayCloseReason, type RelayCloseReason } from "../logic/relayClose";
import { MessagePacer } from "./messagePacer";
import { parseRelayMessage, type RelayMessage } from "./relayMessages";
import { socketUrl, SOCKET_PROTOCOL } from "./socket";

export type RelayPhase = "connecting" | "open" | "closed";

export interface RelayState {
  phase: RelayPhase;
  // Whether the PC is connected to the broker; null until the broker has said.
  online: boolean | null;
  // Why the last socket ended (kept while the next one connects).
  closed: RelayCloseReason | null;
}

export interface RelayListener {
  state?(state: RelayState): void;
  message?(message: RelayMessage): void;
  output?(bytes: Uint8Array): void;
}

// The part of a WebSocket used here, so that tests can hand in their own.
export interface RelaySocket {
  binaryType: BinaryType;
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  send(data: string): void;
  close(code?: number): void;
}

const OPEN = 1;

// The session cookie signs the socket in; the broker takes no token in the protocol list.
function openRelaySocket(deviceId: string): RelaySocket {
  return new WebSocket(socketUrl(`/ws/relay/phone/${encodeURIComponent(deviceId)}`), [
    SOCKET_PROTOCOL,
  ]);
}

export class PhoneRelay {
  private socket: RelaySocket | null = null;
  private readonly listeners = new Set<RelayListener>();
  private readonly pacer: MessagePacer;
  private current: RelayState = { phase: "closed", online: null, closed: null };
  private ended = false;

  constructor(
    readonly deviceId: string,
    private readonly makeSocket: (deviceId: string) => RelaySocket = openRelaySocket,
    pacer?: (deliver: (message: string) => void) => MessagePacer,
  ) {
    const deliver = (message: string) => {
      if (this.socket?.readyState === OPEN) this.socket.send(message);
    };
    this.pacer = pacer ? pacer(deliver) : new MessagePacer(deliver);
  }

  get state(): RelayState {
    return this.current;
  }

  // Opens a socket unless one is open or opening.
  open(): void {
    if (this.ended || this.socket) return;
    const socket = this.makeSocket(this.deviceId);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    let opened = false;
    this.update({ phase: "connecting" });
    socket.onopen = () => {
      if (this.socket !== socket) return;
      opened = true;
      this.update({ phase: "open", closed: null });
    };
    socket.onmessage = (event: MessageEvent) => {
      if (this.socket !== socket) return;
      const data: unknown = event.data;
      if (data instanceof ArrayBuffer) {
        const bytes = new Uint8Array(data);
        for (const l of [...this.listeners]) l.output?.(bytes);
        return;
      }
      if (typeof data !== "string") return;
      const message = parseRelayMessage(data);
      if (!message) return;
      if (message.type === "device_status") this.update({ online: message.online });
      for (const l of [...this.listeners]) l.message?.(message);
    };
    socket.onclose = (event: CloseEvent) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.pacer.clear();
      // Whether the PC is there is unknown until the next socket is told.
      this.update({ phase: "closed", online: null, closed: relayCloseReason(event.code, opened) });
    };
  }

  // Queues a message for the PC; false when the socket is not open (or far too much waits).
  send(message: string): boolean {
    if (this.socket?.readyState !== OPEN) return false;
    return this.pacer.push(message);
  }

  isOpen(): boolean {
    return this.socket?.readyState === OPEN;
  }

  subscribe(listener: RelayListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  // Closes the socket for good; nothing is reported after this.
  end(): void {
    this.ended = true;
    this.pacer.clear();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = null;
      socket.close(1000);
    }
    this.listeners.clear();
  }

  private update(patch: Partial<RelayState>): void {
    this.current = { ...this.current, ...patch };
    for (const l of [...this.listeners]) l.state?.(this.current);
  }
}
