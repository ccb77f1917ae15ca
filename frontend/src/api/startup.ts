// Link sign-in: a token handed over in the page address is held in memory and removed from the
// address bar and history at once. A one-time code (what the desktop opener is given) was
// already exchanged for the session cookie by the page load: it is only removed.
import { setToken } from "./client";

// Returns true when the address carried a token.
export function takeTokenFromAddress(): boolean {
  const params = new URLSearchParams(window.location.search);
  const token = params.get("token") || params.get("sso_token");
  if (!token && !params.get("code")) return false;
  window.history.replaceState(window.history.state, "", window.location.pathname);
  if (!token) return false;
  setToken(token);
  return true;
}
