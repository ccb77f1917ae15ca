// The one request client of the Cockpit: adds the session cookie and the held access token to
// API calls and tells the page when the daemon refuses them.

export const UNAUTHORIZED_EVENT = "tide-loom:unauthorized";

// Keys where earlier versions kept the token; it now lives in memory only.
const LEGACY_SESSION_KEY = "tide_loom_auth_session";
const LEGACY_LOCAL_KEY = "tide_loom_auth_token";

let accessToken = "";

export function getToken(): string {
  return accessToken;
}

export function setToken(token: string): void {
  accessToken = token.trim();
  try {
    window.sessionStorage.removeItem(LEGACY_SESSION_KEY);
    window.localStorage.removeItem(LEGACY_LOCAL_KEY);
  } catch {
    // Storage can be disabled (private windows); there is nothing left to clean then.
  }
}

function isApiPath(path: string): boolean {
  return path.startsWith("/api/");
}

export async function apiFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  if (accessToken && isApiPath(path) && !headers.has("Authorization")) {
    headers.set("Authorization", `Bearer ${accessToken}`);
  }
  const response = await fetch(path, {
    ...init,
    credentials: init.credentials ?? "include",
    headers,
  });
  // Sign-in calls report their own failures; every other refusal asks the user to sign in.
  if (response.status === 401 && isApiPath(path) && !path.includes("/api/auth/")) {
    window.dispatchEvent(new Event(UNAUTHORIZED_EVENT));
  }
  return response;
}

// Sends `body` as JSON through apiFetch.
export function apiPostJson(path: string, body: unknown, method = "POST"): Promise<Response> {
  return apiFetch(path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}
