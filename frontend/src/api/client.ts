// The one request client of the Cockpit: adds the session cookie and the held access token to
// API calls and tells the page when the daemon refuses them.

export const UNAUTHORIZED_EVENT = "tide-loom:unauthorized";

export interface UnauthorizedDetail {
  path: string;
  method: string;
}

// Keys where earlier versions kept the token; it now lives in memory only.
const LEGACY_SESSION_KEY = "tide_loom_auth_session";
const LEGACY_LOCAL_KEY = "tide_loom_auth_token";

let accessToken = "";
// Set by a 401 and cleared by the next API success (a sign-in included). The daemon counts every
// refused request against the client address and locks it out after five within a minute, which
// would also refuse the sign-in that follows; background polls therefore wait while it is set.
let refused = false;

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

export function isRefused(): boolean {
  return refused;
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
  if (isApiPath(path) && response.ok) refused = false;
  // Sign-in calls report their own failures; every other refusal asks the user to sign in.
  if (response.status === 401 && isApiPath(path) && !path.includes("/api/auth/")) {
    refused = true;
    const detail: UnauthorizedDetail = { path, method: (init.method ?? "GET").toUpperCase() };
    window.dispatchEvent(new CustomEvent(UNAUTHORIZED_EVENT, { detail }));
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

// Reads to its end a reply whose content the caller has no use for. Chromium holds the request of a
// reply nobody reads open for some tens of milliseconds after its headers, and a reload or a
// navigation in that time aborts it: a sign-in followed at once by a reload would count as failed.
export async function finishReply(res: Response): Promise<void> {
  await res.arrayBuffer().catch(() => undefined);
}

// The reply body as JSON, or undefined when it is not JSON.
export async function readJson(res: Response): Promise<unknown> {
  try {
    return JSON.parse(await res.text());
  } catch {
    return undefined;
  }
}

// The words of a failure to send a request at all, for the alerts.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message || err.name;
  return String(err);
}
