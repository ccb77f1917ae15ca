// "다중 계정 쿼터 자동 스위칭": the automatic switch, the Claude CLI sign-in panel and one card per
// account of the pool, following the account events as they come.
import { accountStatusLabel } from "../logic/labels";
import { useCallback, useEffect, useState } from "react";
import { KeyRound, Plus, RefreshCw, Trash2, Zap, ZapOff } from "lucide-react";
import {
  addAccount,
  deleteAccount,
  loadAccounts,
  loadClaudeStatus,
  startClaudeLogin,
  toggleAutoSwitch,
} from "../api/accounts";
import { EVENTS_RECONNECTED, useEvents } from "../api/events";
import {
  ACCOUNT_EVENTS,
  providerInitial,
  resetText,
  statusTone,
  usageBar,
  usageText,
  type AccountCredential,
  type ClaudeAuthStatus,
} from "../logic/accounts";
import { useLatestLoad } from "../hooks/useLatestLoad";
import { accountIdPrefix, freshId } from "../logic/ids";
import { AccountDialog, type AccountDraft } from "./AccountDialog";
import { askConfirm, notify } from "../notices/notices";
import { reportFailure } from "../notices/report";
import { loadSession } from "../api/sessions";
import { stateKind } from "../logic/sessionState";
import "./workspace.css";

const RECONNECTED: ReadonlySet<string> = new Set([EVENTS_RECONNECTED]);

const LOGIN_CHECK_MS = 1500;

// Whether the session ended within a moment of its start: the last words it printed when it did,
// null while it still runs.
async function endedSoon(id: string): Promise<string | null> {
  await new Promise((resolve) => window.setTimeout(resolve, LOGIN_CHECK_MS));
  const s = await loadSession(id);
  if (s && stateKind(s.state) !== "done") return null;
  return (s?.last_output_snippet ?? "").trim().split("\n").slice(-3).join("\n");
}

export default function AccountManagerView() {
  const [accounts, setAccounts] = useState<AccountCredential[]>([]);
  const [autoSwitch, setAutoSwitch] = useState(true);
  const [claude, setClaude] = useState<ClaudeAuthStatus | null>(null);
  const [claudeLoading, setClaudeLoading] = useState(false);
  const [adding, setAdding] = useState(false);
  const [loggingIn, setLoggingIn] = useState(false);
  const latestAccounts = useLatestLoad();
  const latestClaude = useLatestLoad();

  const reload = useCallback(
    () =>
      latestAccounts(loadAccounts, ({ accounts: list, autoSwitch: flag }) => {
        setAccounts(list);
        if (flag !== undefined) setAutoSwitch(flag);
      }),
    [latestAccounts],
  );

  const reloadClaude = useCallback(async () => {
    setClaudeLoading(true);
    await latestClaude(loadClaudeStatus, (status) => {
      setClaude(status);
      setClaudeLoading(false);
    });
  }, [latestClaude]);

  useEffect(() => {
    void reload();
    void reloadClaude();
  }, [reload, reloadClaude]);

  // The switch's own event says its state; the others change the list, read again whole (their
  // data carries masked, partial records).
  useEvents(ACCOUNT_EVENTS, (event) => {
    const flag = (event.data as { auto_switch_enabled?: unknown } | null)?.auto_switch_enabled;
    if (event.type === "auto_switch_toggled" && typeof flag === "boolean") setAutoSwitch(flag);
    else void reload();
  });
  useEvents(RECONNECTED, () => void reload());

  const onToggle = async () => {
    const flag = await toggleAutoSwitch();
    if (flag !== undefined) setAutoSwitch(flag);
  };

  const onAdd = async (draft: AccountDraft) => {
    const added = await addAccount({
      id: freshId(
        accountIdPrefix(draft.provider),
        accounts.map((a) => a.id),
        Date.now(),
      ),
      provider: draft.provider,
      name: draft.name,
      api_key_or_token: draft.key,
      priority: accounts.length + 1,
    });
    reportFailure(added, "계정 추가 실패");
    setAdding(false);
    await reload();
  };

  // The login runs in a new session of the cockpit, where its address and code field show.
  const onLogin = async () => {
    setLoggingIn(true);
    const started = await startClaudeLogin();
    if (!started.ok) {
      setLoggingIn(false);
      reportFailure(started, started.reason === "refused" ? "SSO 세션 시작 실패" : "요청 에러");
      return;
    }
    // A CLI that fails at once ends its session in a moment: success is said only of a session
    // still running then.
    const ended = started.value ? await endedSoon(started.value) : null;
    setLoggingIn(false);
    if (ended !== null) {
      notify("error", `SSO 세션 시작 실패: 로그인 세션이 바로 종료되었습니다.${ended ? `\n${ended}` : ""}`);
      return;
    }
    notify(
      "success",
      "Claude Code SSO 로그인 세션이 생성되었습니다!\n" +
        "상단 '콕핏' 또는 'Shellpad' 탭으로 이동하여 브라우저 인증 URL을 열고 발급된 코드를 입력해 주세요.",
    );
    window.location.hash = "#cockpit";
  };

  const onDelete = async (account: AccountCredential) => {
    if (!(await askConfirm("계정을 삭제하시겠습니까?", { confirmLabel: "삭제", danger: true })))
      return;
    reportFailure(await deleteAccount(account.id), "계정 삭제 실패");
    await reload();
  };

  return (
    <section className="view accounts-view" data-view="accounts">
      <div className="view-head wrap">
        <div className="view-head-text">
          <h1 className="view-title">다중 계정 쿼터 자동 스위칭 (Multi-Account Auto-Switch)</h1>
          <p className="view-sub">
            Claude Code나 Codex 에이전트가 시간당 사용 한도(429 Rate Limit)에 도달하면 작업을
            중단하지 않고 등록된 보조 계정으로 자동 인계합니다.
          </p>
        </div>
        <div className="view-head-actions">
          <button
            type="button"
            className={`button switch-button${autoSwitch ? " on" : ""}`}
            aria-pressed={autoSwitch}
            onClick={() => void onToggle()}
            data-testid="auto-switch"
          >
            {autoSwitch ? (
              <Zap size={15} aria-hidden="true" />
            ) : (
              <ZapOff size={15} aria-hidden="true" />
            )}
            자동 스위칭: {autoSwitch ? "ON (활성)" : "OFF"}
          </button>
          <button type="button" className="button button-primary" onClick={() => setAdding(true)}>
            <Plus size={16} aria-hidden="true" />
            계정 등록
          </button>
        </div>
      </div>

      <ClaudePanel
        status={claude}
        loading={claudeLoading}
        onRefresh={() => void reloadClaude()}
        onLogin={() => void onLogin()}
        busy={loggingIn}
      />

      {accounts.length === 0 ? (
        <div className="empty">
          <p className="empty-title">등록된 계정이 없습니다.</p>
          <p className="empty-hint">'계정 등록'으로 에이전트 계정을 추가해 주세요.</p>
        </div>
      ) : (
        <div className="account-grid">
          {accounts.map((a, i) => (
            <AccountCard key={`${a.id}#${i}`} account={a} onDelete={() => void onDelete(a)} />
          ))}
        </div>
      )}

      {adding && <AccountDialog onClose={() => setAdding(false)} onSubmit={onAdd} />}
    </section>
  );
}

interface ClaudePanelProps {
  status: ClaudeAuthStatus | null;
  loading: boolean;
  onRefresh: () => void;
  onLogin: () => void;
  busy: boolean;
}

function ClaudePanel({ status, loading, onRefresh, onLogin, busy }: ClaudePanelProps) {
  const loggedIn = status?.loggedIn === true;
  const missing = status?.installed === false;
  return (
    <section className="claude-panel" data-testid="claude-panel">
      <div className="claude-main">
        <div className="claude-title-row">
          <KeyRound size={16} aria-hidden="true" className="claude-icon" />
          <h2 className="claude-title">Claude Code CLI SSO 및 브라우저 OAuth 인증</h2>
          <span
            className={`badge badge-text ${loggedIn ? "tone-green" : missing ? "tone-red" : "tone-amber"}`}
            data-testid="claude-badge"
          >
            {loggedIn ? "SSO 인증 완료" : missing ? "CLI 미설치" : "인증 필요"}
          </span>
        </div>
        <p className="claude-line">
          Anthropic 계정 SSO(기업/개인) 웹 로그인 후 허용 코드를 터미널에 주입하여 자동
          로그인합니다.
          {status?.email && <> ({status.email})</>}
        </p>
        {missing && (
          <p className="claude-details" data-testid="claude-missing">
            {status?.message}
          </p>
        )}
        {loggedIn && (
          <p className="claude-details">
            조직: {status?.orgName || "Anthropic Workspace"} · 플랜:{" "}
            {(status?.subscriptionType || "PRO").toUpperCase()} · 인증방식:{" "}
            {status?.authMethod || "claude.ai SSO"}
          </p>
        )}
      </div>
      <div className="claude-actions">
        <button
          type="button"
          className="button button-small"
          title="인증 상태 새로고침"
          disabled={loading}
          onClick={onRefresh}
        >
          <RefreshCw size={14} aria-hidden="true" className={loading ? "spin" : ""} />
          새로고침
        </button>
        <button
          type="button"
          className="button button-primary button-small"
          onClick={onLogin}
          disabled={missing || busy}
          aria-busy={busy}
        >
          SSO 웹 로그인 시작 🚀
        </button>
      </div>
    </section>
  );
}

function AccountCard({ account, onDelete }: { account: AccountCredential; onDelete: () => void }) {
  const bar = usageBar(account);
  return (
    <article
      className={`account-card${account.active ? " active" : ""}`}
      data-testid="account-card"
      data-account-id={account.id}
    >
      <div className="account-top">
        <span className="account-avatar" aria-hidden="true">
          {providerInitial(account.provider)}
        </span>
        <div className="account-names">
          <h3 className="account-name" title={account.name}>
            {account.name || account.id}
          </h3>
          <p className="account-meta">
            {account.provider} · 우선순위 {account.priority}
            {account.active && <span className="account-active"> · 사용 중</span>}
            {account.sample && (
              <>
                {" "}
                <span className="sample-tag" data-testid="sample-tag" title="예시로 넣어 둔 계정입니다. 키는 실제 키가 아닙니다.">
                  샘플
                </span>
              </>
            )}
          </p>
        </div>
        <span className={`badge tone-${statusTone(account.status)}`} data-testid="account-status">
          {accountStatusLabel(account.status)}
        </span>
        <button
          type="button"
          className="icon-button kill"
          title="계정 삭제"
          aria-label="계정 삭제"
          onClick={onDelete}
        >
          <Trash2 size={14} aria-hidden="true" />
        </button>
      </div>
      <div className="account-usage">
        <div className="usage-line">
          <span>시간당 사용량 ({account.rolling_window_hours}시간 윈도우)</span>
          <span className="mono">{usageText(account)}</span>
        </div>
        <div
          className="usage-bar"
          role="meter"
          aria-label="시간당 사용량"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={bar.percent}
        >
          <span className={`usage-fill tone-${bar.tone}`} style={{ width: `${bar.percent}%` }} />
        </div>
      </div>
      <div className="account-foot">
        <code className="account-key">{account.api_key_or_token}</code>
        <span className="account-reset">{resetText(account.rate_limit_reset_at)}</span>
      </div>
    </article>
  );
}
