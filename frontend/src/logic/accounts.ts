// The account pool as the accounts view shows it: the list reply, the status badge, the usage
// line and bar, and the reset line.

export interface AccountCredential {
  id: string;
  provider: string;
  name: string;
  api_key_or_token: string;
  status: string;
  rate_limit_reset_at?: number;
  rolling_window_hours: number;
  requests_used: number;
  tokens_used: number;
  priority: number;
  active: boolean;
  sample: boolean; // an example the daemon seeded a fresh pool with
}

export interface ClaudeAuthStatus {
  loggedIn: boolean;
  email?: string;
  orgName?: string;
  subscriptionType?: string;
  authMethod?: string;
  configPath?: string;
  message?: string;
  installed: boolean; // false: the Claude CLI is not on this machine
}

export const PROVIDERS: ReadonlyArray<{ value: string; label: string }> = [
  { value: "Claude", label: "Claude Code (Anthropic)" },
  { value: "Codex", label: "OpenAI Codex" },
  { value: "Antigravity", label: "Google Antigravity (agy)" },
  { value: "Cursor", label: "Cursor / Copilot" },
  { value: "Aider", label: "Aider CLI" },
  { value: "Grok", label: "xAI Grok" },
];

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function parseAccount(raw: unknown): AccountCredential | null {
  if (!raw || typeof raw !== "object") return null;
  const a = raw as Record<string, unknown>;
  if (typeof a.id !== "string") return null;
  const account: AccountCredential = {
    id: a.id,
    provider: text(a.provider),
    name: text(a.name),
    api_key_or_token: text(a.api_key_or_token),
    status: text(a.status),
    rolling_window_hours: num(a.rolling_window_hours),
    requests_used: num(a.requests_used),
    tokens_used: num(a.tokens_used),
    priority: num(a.priority),
    active: a.active === true && a.sample !== true,
    sample: a.sample === true,
  };
  if (num(a.rate_limit_reset_at) !== 0) account.rate_limit_reset_at = num(a.rate_limit_reset_at);
  return account;
}

// `accounts` when it is an array (else none) and the switch flag only when it is a boolean.
export function parseAccountList(body: unknown): {
  accounts: AccountCredential[];
  autoSwitch: boolean | undefined;
} {
  const b = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  const accounts = Array.isArray(b.accounts)
    ? b.accounts.map(parseAccount).filter((a): a is AccountCredential => a !== null)
    : [];
  return {
    accounts,
    autoSwitch: typeof b.auto_switch_enabled === "boolean" ? b.auto_switch_enabled : undefined,
  };
}

export function parseClaudeStatus(body: unknown): ClaudeAuthStatus | null {
  if (!body || typeof body !== "object" || Array.isArray(body)) return null;
  const s = body as Record<string, unknown>;
  const out: ClaudeAuthStatus = { loggedIn: s.loggedIn === true, installed: s.installed !== false };
  for (const key of [
    "email",
    "orgName",
    "subscriptionType",
    "authMethod",
    "configPath",
    "message",
  ] as const) {
    if (typeof s[key] === "string" && s[key] !== "") out[key] = s[key] as string;
  }
  return out;
}

export type Tone = "green" | "amber" | "grey";

export function statusTone(status: string): Tone {
  if (status === "HEALTHY") return "green";
  if (status === "EXHAUSTED") return "amber";
  return "grey";
}

// The bar is filled to the request count as a percentage, at most full; healthy accounts in the
// accent colour, all others amber.
export function usageBar(account: Pick<AccountCredential, "requests_used" | "status">): {
  percent: number;
  tone: "accent" | "amber";
} {
  const used = Number.isFinite(account.requests_used) ? account.requests_used : 0;
  return {
    percent: Math.min(100, Math.max(0, used)),
    tone: account.status === "HEALTHY" ? "accent" : "amber",
  };
}

export function usageText(
  account: Pick<AccountCredential, "requests_used" | "tokens_used">,
): string {
  return `${account.requests_used} reqs · ${Math.round(account.tokens_used / 1000)}k tokens`;
}

// "리셋: " and the local time of the reset, or "한도 정상" while none is set.
export function resetText(
  resetAt: number | undefined,
  format: (d: Date) => string = (d) => d.toLocaleTimeString(),
): string {
  return resetAt ? `리셋: ${format(new Date(resetAt * 1000))}` : "한도 정상";
}

export function providerInitial(provider: string): string {
  return Array.from(provider.trim())[0]?.toUpperCase() ?? "?";
}

export const ACCOUNT_EVENTS: ReadonlySet<string> = new Set([
  "account_added",
  "account_deleted",
  "account_switched",
  "auto_switch_toggled",
]);
