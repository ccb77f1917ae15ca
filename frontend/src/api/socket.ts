// Opens WebSockets to the daemon on the page's own host, offering the token as a subprotocol.
import { getToken } from "./client";

export const SOCKET_PROTOCOL = "tide-loom-v1";

export function socketUrl(path: string): string {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}${path}`;
}

export function socketProtocols(): string[] {
  const token = getToken();
  return token ? [SOCKET_PROTOCOL, `auth-${encodeURIComponent(token)}`] : [SOCKET_PROTOCOL];
}

export function openSocket(path: string): WebSocket {
  return new WebSocket(socketUrl(path), socketProtocols());
}
