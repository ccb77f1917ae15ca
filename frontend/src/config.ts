// Build settings of the Cockpit: the relay broker and the external account service. Both can be
// set at build time (VITE_RELAY_BROKER_URL, VITE_SIGN_IN_BASE_URL); the defaults match the daemon.

export const DEFAULT_RELAY_BROKER_URL =
  import.meta.env.VITE_RELAY_BROKER_URL || "https://relay.tideloom.example";

const SIGN_IN_BASE_URL =
  import.meta.env.VITE_SIGN_IN_BASE_URL || "https://accounts.tideloom.example";

// Where "로그인하기" and the sign-in dialog send a user who has no token at hand.
export const SIGN_IN_URL = `${SIGN_IN_BASE_URL.replace(/\/+$/, "")}/api/agents/sso`;

export function brokerHost(url: string = DEFAULT_RELAY_BROKER_URL): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// Timer periods of the frame.
export const SESSIONS_POLL_MS = 4000;
export const RELAY_POLL_MS = 8000;
export const CLOCK_TICK_MS = 1000;
// Broker mode: the owner's PC list, and a PC's session list over its relay socket.
export const BROKER_DEVICES_POLL_MS = 5000;
export const REMOTE_SESSIONS_POLL_MS = 4000;
