// The change-event socket: session creations, deletions and state changes reload the list at
// once instead of at the next poll. It is opened once the daemon has accepted us (an
// unauthenticated socket would count as a failed sign-in) and is not reopened when it closes;
// polling keeps the list current then.
import { useEffect, useRef } from "react";
import { openSocket } from "./socket";

const RELOADING_EVENTS: ReadonlySet<string> = new Set([
  "state_change",
  "session_created",
  "session_deleted",
]);

// Whether an event message asks for a reload of the session list.
export function eventReloadsSessions(message: unknown): boolean {
  if (typeof message !== "string") return false;
  try {
    const event: unknown = JSON.parse(message);
    return (
      !!event &&
      typeof event === "object" &&
      RELOADING_EVENTS.has((event as { type?: unknown }).type as string)
    );
  } catch {
    return false;
  }
}

export function useEventsSocket(enabled: boolean, onSessionsChanged: () => void): void {
  const callback = useRef(onSessionsChanged);
  callback.current = onSessionsChanged;
  const opened = useRef(false);

  useEffect(() => {
    if (!enabled || opened.current) return;
    opened.current = true;
    const socket = openSocket("/ws/events");
    socket.onmessage = (event: MessageEvent) => {
      if (eventReloadsSessions(event.data)) callback.current();
    };
    return () => {
      socket.onmessage = null;
      socket.close();
      opened.current = false;
    };
  }, [enabled]);
}
