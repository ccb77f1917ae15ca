// The change-event socket: session creations, deletions and state changes reload the list at
// once instead of at the next poll, and the views that follow tasks or accounts get their events
// as they come. It is opened once the daemon has accepted us (an unauthenticated socket would
// count as a failed sign-in) and reopened after it closes (a daemon restart, a laptop that
// slept), waiting longer after each failed try; once it is back, the session list and the views
// that follow events reload, since events may have been missed meanwhile.
import { useEffect, useRef } from "react";
import { openSocket } from "./socket";

export interface CockpitEvent {
  type: string;
  data: unknown;
}

const RELOADING_EVENTS: ReadonlySet<string> = new Set([
  "state_change",
  "session_created",
  "session_deleted",
  "session_updated",
]);

// The event an events-socket message carries, or null for anything else.
export function parseEvent(message: unknown): CockpitEvent | null {
  if (typeof message !== "string") return null;
  try {
    const event: unknown = JSON.parse(message);
    if (!event || typeof event !== "object") return null;
    const type = (event as { type?: unknown }).type;
    if (typeof type !== "string") return null;
    return { type, data: (event as { data?: unknown }).data ?? null };
  } catch {
    return null;
  }
}

// Whether an event message asks for a reload of the session list.
export function eventReloadsSessions(message: unknown): boolean {
  const event = parseEvent(message);
  return !!event && RELOADING_EVENTS.has(event.type);
}

type Listener = (event: CockpitEvent) => void;
const listeners = new Set<Listener>();

// Hands every event of the socket to `listener` until the returned function is called.
export function subscribeEvents(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function publishEvent(event: CockpitEvent): void {
  for (const listener of [...listeners]) listener(event);
}

// Calls `onEvent` with the events whose type is in `types` while the calling view is shown.
export function useEvents(types: ReadonlySet<string>, onEvent: Listener): void {
  const callback = useRef(onEvent);
  callback.current = onEvent;
  useEffect(
    () =>
      subscribeEvents((event) => {
        if (types.has(event.type)) callback.current(event);
      }),
    [types],
  );
}

// Events a view may also follow: the socket is open again after a gap, so reload.
export const EVENTS_RECONNECTED = "events_reconnected";

export const RECONNECT_FIRST_MS = 1000;
export const RECONNECT_MAX_MS = 30000;

interface EventSocket {
  onopen: ((event: Event) => void) | null;
  onmessage: ((message: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  close(): void;
}

// Keeps a socket from `open` open: after a close it opens another, 1 s later and twice as long
// after each try that did not get through (at most 30 s). `onReopened` runs when a socket after
// the first one opens. Returns the function that closes it for good.
export function keepSocketOpen(
  open: () => EventSocket,
  onMessage: (message: MessageEvent) => void,
  onReopened: () => void,
): () => void {
  let socket: EventSocket | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let delay = RECONNECT_FIRST_MS;
  let stopped = false;
  let closedBefore = false;
  const connect = () => {
    const s = open();
    socket = s;
    s.onopen = () => {
      delay = RECONNECT_FIRST_MS;
      if (closedBefore) onReopened();
    };
    s.onmessage = onMessage;
    s.onclose = () => {
      if (stopped) return;
      closedBefore = true;
      timer = setTimeout(connect, delay);
      delay = Math.min(delay * 2, RECONNECT_MAX_MS);
    };
  };
  connect();
  return () => {
    stopped = true;
    clearTimeout(timer);
    if (socket) {
      socket.onmessage = null;
      socket.onclose = null;
      socket.close();
    }
  };
}

export function useEventsSocket(enabled: boolean, onSessionsChanged: () => void): void {
  const callback = useRef(onSessionsChanged);
  callback.current = onSessionsChanged;

  useEffect(() => {
    if (!enabled) return;
    return keepSocketOpen(
      () => openSocket("/ws/events"),
      (message) => {
        const event = parseEvent(message.data);
        if (!event) return;
        if (RELOADING_EVENTS.has(event.type)) callback.current();
        publishEvent(event);
      },
      () => {
        callback.current();
        publishEvent({ type: EVENTS_RECONNECTED, data: null });
      },
    );
  }, [enabled]);
}
