// The web sign-in panel of a session that printed a sign-in address: the address (a link only when
// it is http or https), open and copy buttons, and a field that hands the code to the program.
import { reportFailure } from "../notices/report";
import { useEffect, useRef, useState } from "react";
import { Check, Copy, ExternalLink } from "lucide-react";
import { sendAuthToken } from "../api/actions";
import type { Outcome } from "../api/outcome";
import type { SessionInfo } from "../api/types";
import { copyText } from "../logic/clipboard";
import { safeHttpUrl } from "../logic/links";

export interface SsoWords {
  title: string;
  hint: string;
  open: string;
  copy: string;
  copied: string;
  placeholder: string;
  submit: string;
}

export const CARD_SSO_WORDS: SsoWords = {
  title: "Claude Code SSO / 웹 인증 요청",
  hint: "1. 브라우저 로그인 허용 ➡️ 2. 발급된 코드/토큰 입력",
  open: "브라우저 열기 ↗",
  copy: "복사",
  copied: "복사됨!",
  placeholder: "웹 브라우저 승인 후 발급된 토큰/코드 붙여넣기...",
  submit: "인증 완료 (Enter)",
};

export const SHELLPAD_SSO_WORDS: SsoWords = {
  title: "Claude SSO 웹 인증",
  hint: "로그인 허용 후 토큰 입력",
  open: "열기 ↗",
  copy: "복사",
  copied: "완료",
  placeholder: "인증 코드/토큰 붙여넣기...",
  submit: "인증 완료 ⏎",
};

interface SsoPanelProps {
  session: SessionInfo;
  words: SsoWords;
  onSent: () => void;
  // How the code reaches the program; the daemon's sign-in route unless given.
  sendCode?: (sessionId: string, code: string) => Promise<Outcome>;
}

export function SsoPanel({ session, words, onSent, sendCode = sendAuthToken }: SsoPanelProps) {
  const [code, setCode] = useState("");
  const [sending, setSending] = useState(false);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef(0);
  useEffect(() => () => window.clearTimeout(copiedTimer.current), []);

  const url = session.auth_url ?? "";
  const link = safeHttpUrl(url);

  const copy = async () => {
    await copyText(url);
    setCopied(true);
    window.clearTimeout(copiedTimer.current);
    copiedTimer.current = window.setTimeout(() => setCopied(false), 2000);
  };

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const text = code.trim();
    if (text === "" || sending) return;
    setSending(true);
    const sent = await sendCode(session.id, text);
    reportFailure(sent, sent.ok || sent.reason === "refused" ? "토큰 전송 실패" : "토큰 전송 에러");
    setSending(false);
    setCode("");
    if (sent.ok) onSent();
  };

  return (
    <div className="sso-panel" data-testid="sso-panel">
      <div className="sso-head">
        <span className="sso-title">{words.title}</span>
        <span className="sso-hint">{words.hint}</span>
      </div>
      {url !== "" && (
        <div className="sso-url-row">
          {link ? (
            <a className="sso-url" href={link} target="_blank" rel="noopener noreferrer">
              {url}
            </a>
          ) : (
            <span className="sso-url">{url}</span>
          )}
          {link && (
            <a
              className="button button-small"
              href={link}
              target="_blank"
              rel="noopener noreferrer"
            >
              <ExternalLink size={14} aria-hidden="true" />
              {words.open}
            </a>
          )}
          <button type="button" className="button button-small" onClick={copy} aria-live="polite">
            {copied ? (
              <Check size={14} aria-hidden="true" />
            ) : (
              <Copy size={14} aria-hidden="true" />
            )}
            {copied ? words.copied : words.copy}
          </button>
        </div>
      )}
      <form className="sso-form" onSubmit={submit}>
        <input
          value={code}
          onChange={(e) => setCode(e.target.value)}
          placeholder={words.placeholder}
          aria-label={words.placeholder}
          autoComplete="off"
          spellCheck={false}
        />
        <button
          type="submit"
          className="button button-small button-primary"
          aria-disabled={sending}
        >
          {sending ? "전송 중..." : words.submit}
        </button>
      </form>
    </div>
  );
}
