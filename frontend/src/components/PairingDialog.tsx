// "모바일 / 원격 접속 연동 (Remote Cockpit)": the relay's current mode, a PIN to show (broker mode)
// or to enter (local mode), and the connection details once connected.
import { useState } from "react";
import { Copy, Link2, RefreshCw, Unplug } from "lucide-react";
import { errorText } from "../api/client";
import { reportFailure } from "../notices/report";
import { disconnectRelay, pairRelay } from "../api/relay";
import type { RelayStatus } from "../api/types";
import { DEFAULT_RELAY_BROKER_URL, brokerHost } from "../config";
import { PAIR_EMPTY_PIN, PAIR_SUCCESS, pairFailureMessage, type PinOutcome } from "../logic/pin";
import { askConfirm, notify } from "../notices/notices";
import { copyText } from "../logic/clipboard";
import { Dialog } from "./Dialog";
import { InlineError, SubmitButton } from "./DialogForm";
import { FormField } from "./FormField";

interface PairingDialogProps {
  relay: RelayStatus;
  brokerMode: boolean;
  pin: PinOutcome | null; // the last PIN asked for, or why none came; null before any
  pinBusy: boolean;
  onNewPin: () => void;
  onClose: () => void;
  reloadRelay: () => Promise<void>;
}

export default function PairingDialog(props: PairingDialogProps) {
  const { relay, brokerMode, pin, pinBusy, onNewPin, onClose, reloadRelay } = props;
  const [entry, setEntry] = useState("");
  const [busy, setBusy] = useState(false);
  const [pairError, setPairError] = useState("");
  const shownPin = pin?.ok ? pin.pin : "";

  // Served by the broker, this page is the relay itself; it pairs PCs rather than being one.
  const modeWords = brokerMode
    ? "☁️ 중계 서버에 접속 중 (클라우드 샌드박스)"
    : relay.connected
      ? "🟢 원격 중계 연결됨 (외부 제어 가능)"
      : relay.revoked
        ? "⛔ 원격 중계 꺼짐: revoked by the broker"
        : relay.enabled
        ? "🟡 원격 중계 대기 중"
        : "🛡️ 100% 로컬 독립 모드 (내 PC 전용)";
  const modeNote = brokerMode
    ? "아래 PIN으로 내 PC를 이 중계 서버에 연결하면, 이 화면에서 PC의 에이전트를 제어할 수 있습니다."
    : relay.connected
      ? `중계 브로커 (${relay.broker_url || DEFAULT_RELAY_BROKER_URL})를 통해 외부에서 제어 중`
      : relay.revoked
        ? "중계 브로커가 이 PC의 페어링을 해제했습니다. 다시 연결하려면 새 PIN으로 페어링하세요."
        : "외부 인터넷이나 중계 서버 없이 내 PC 안에서 직접 0ms 속도로 안전하게 동작 중입니다.";

  const disconnect = async () => {
    const sure = await askConfirm(
      "원격 중계 연결을 해제하고 100% 로컬 독립 모드로 복귀하시겠습니까?",
      { confirmLabel: "연결 해제", danger: true },
    );
    if (!sure) return;
    reportFailure(await disconnectRelay(), "연결 해제 실패");
    await reloadRelay();
  };

  const copyPin = async () => {
    if (!shownPin) return;
    if (await copyText(shownPin)) notify("success", `PIN 번호가 복사되었습니다: ${shownPin}`);
    else notify("error", "PIN을 클립보드에 복사하지 못했습니다.");
  };

  const pair = async (event: React.FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (entry.trim() === "") {
      setPairError(PAIR_EMPTY_PIN);
      return;
    }
    setPairError("");
    setBusy(true);
    try {
      const res = await pairRelay(entry);
      if (res.ok) {
        await reloadRelay();
        setEntry("");
        notify("success", PAIR_SUCCESS);
        onClose();
      } else {
        setPairError(pairFailureMessage(await res.text().catch(() => "")));
      }
    } catch (err) {
      setPairError(`연결 요청 오류: ${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  };

  const showPinBlock = pin !== null || pinBusy || brokerMode;
  const showEntry = !relay.connected && !brokerMode;

  return (
    <Dialog
      title="모바일 / 원격 접속 연동 (Remote Cockpit)"
      subtitle="스마트폰, 태블릿 및 외부 브라우저 원격 제어"
      onClose={onClose}
      testId="pairing-dialog"
      wide
    >
      <section className="pair-mode" aria-live="polite">
        <div className="pair-mode-title" data-testid="relay-mode">
          {modeWords}
        </div>
        <p className="dialog-text">{modeNote}</p>
        {relay.connected && (
          <button type="button" className="button button-danger-ghost" onClick={disconnect}>
            <Unplug size={16} aria-hidden="true" />
            연결 해제
          </button>
        )}
      </section>

      {showPinBlock && (
        <section className="pair-block" data-testid="pin-block">
          <div className="option-title">📱 내 PC 연결용 6자리 PIN 코드</div>
          {pin && !pin.ok && !pinBusy ? (
            <InlineError testId="pin-error">
              PIN을 발급하지 못했습니다: {pin.detail}
            </InlineError>
          ) : (
            <div className="pin-display" aria-live="polite" data-testid="pin">
              {pinBusy ? "PIN 생성 중..." : shownPin || "—"}
            </div>
          )}
          <ol className="steps">
            <li>내 PC에서 TideLoom 데스크톱 GUI 앱을 실행합니다.</li>
            <li>TideLoom 데스크톱 GUI 앱의 [원격 연결] 메뉴를 엽니다.</li>
            <li>위 6자리 PIN을 TideLoom 데스크톱 GUI 앱에 입력하면 연결이 완료됩니다.</li>
            {brokerMode && (
              <li>
                또는 PC의 터미널에서{" "}
                <code className="pin-command">tide-loom pair {shownPin || "PIN"}</code> 을
                실행합니다.
              </li>
            )}
          </ol>
          <div className="form-actions">
            <button
              type="button"
              className="button"
              onClick={() => !pinBusy && onNewPin()}
              aria-disabled={pinBusy}
            >
              <RefreshCw size={16} aria-hidden="true" />새 PIN 번호 발급
            </button>
            <button type="button" className="button" onClick={copyPin} disabled={!shownPin}>
              <Copy size={16} aria-hidden="true" />
              PIN 복사
            </button>
          </div>
        </section>
      )}

      {showEntry && (
        <section className="pair-block">
          <div className="option-title">스마트폰/외부 브라우저로 원격 제어 연동 (PIN 입력)</div>
          <ol className="steps">
            <li>
              스마트폰 브라우저에서 <span className="mono">{DEFAULT_RELAY_BROKER_URL}</span> 에
              접속합니다.
            </li>
            <li>화면 상단의 [+ 내 PC 연결하기 (PIN 발급)] 버튼을 누릅니다.</li>
            <li>발급된 6자리 PIN을 아래에 입력하고 [원격 연결]을 누릅니다.</li>
          </ol>
          <form className="pin-form" onSubmit={pair}>
            <FormField label="웹에서 발급받은 6자리 PIN 코드">
              <input
                value={entry}
                onChange={(e) => setEntry(e.target.value)}
                maxLength={7}
                placeholder="123-456"
                inputMode="numeric"
                autoComplete="one-time-code"
                className="pin-input"
              />
            </FormField>
            {pairError && <InlineError testId="pair-error">{pairError}</InlineError>}
            <SubmitButton
              busy={busy}
              busyLabel="연결 중..."
              icon={<Link2 size={16} aria-hidden="true" />}
            >
              원격 연결
            </SubmitButton>
          </form>
        </section>
      )}

      {relay.connected && (
        <section className="pair-block" data-testid="relay-details">
          <div className="option-title">✓ 원격 연결 정보</div>
          <dl className="details">
            <dt>디바이스 ID:</dt>
            <dd className="mono">{relay.device_id || "dev_registered"}</dd>
            <dt>중계 주소:</dt>
            <dd className="mono">{relay.broker_url || brokerHost()}</dd>
          </dl>
        </section>
      )}

      <div className="dialog-foot-inline">
        {brokerMode ? (
          <span />
        ) : (
          <a
            href={DEFAULT_RELAY_BROKER_URL}
            target="_blank"
            rel="noopener noreferrer"
            className="link"
          >
            TideLoom 중계 웹 포털 ↗
          </a>
        )}
        <button type="button" className="button" onClick={onClose}>
          닫기
        </button>
      </div>
    </Dialog>
  );
}
