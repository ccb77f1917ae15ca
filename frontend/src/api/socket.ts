// Opens WebSockets to the daemon on the page's own host, offering the token as a subprotocol
// (the session cookie authenticates the socket when no token is held).
import { getToken } from "./client";

export const SOCKET_PROTOCOL = "tide-loom-v1";

export function socketUrl(path: string, query = ""): string {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}${path}${query ? `?${query}` : ""}`;
}

// "tide-loom-v1" first: the daemon answers with it, and a browser fails a socket whose reply names
// no offered protocol.
export function socketProtocols(): string[] {
  const token = getToken();
  return token ? [SOCKET_PROTOCOL, `auth-${encodeURIComponent(token)}`] : [SOCKET_PROTOCOL];
}

export function openSocket(path: string, query = ""): WebSocket {
  return new WebSocket(socketUrl(path, query), socketProtocols());
}
