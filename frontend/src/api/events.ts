// The change-event socket: session creations, deletions and state changes reload the list at
// once instead of at the next poll, and the views that follow tasks or accounts get their events
// as they come. It is opened once the daemon has accepted us (an unauthenticated socket would
// count as a failed sign-in) and is not reopened when it closes; polling keeps the session list
// current then, and the views load afresh each time they are shown.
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

export function useEventsSocket(enabled: boolean, onSessionsChanged: () => void): void {
  const callback = useRef(onSessionsChanged);
  callback.current = onSessionsChanged;
  const opened = useRef(false);

  useEffect(() => {
    if (!enabled || opened.current) return;
    opened.current = true;
    const socket = openSocket("/ws/events");
    socket.onmessage = (message: MessageEvent) => {
      const event = parseEvent(message.data);
      if (!event) return;
      if (RELOADING_EVENTS.has(event.type)) callback.current();
      publishEvent(event);
    };
    return () => {
      socket.onmessage = null;
      socket.close();
      opened.current = false;
    };
  }, [enabled]);
}
