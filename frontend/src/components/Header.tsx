// Top bar: product mark with the connection mode, the device preview switch, then sign-in,
// notifications, remote pairing and "새 에이전트"; the tabs run underneath as a strip. Served by
// the relay broker the page is itself the phone, and its views are the PCs': the preview switch,
// the tabs and "새 에이전트" (all of the daemon's own) are left out there.
import { Bell, BellOff, Link2, Plus, ShieldCheck, LogIn, WifiOff } from "lucide-react";
import type { RelayStatus } from "../api/types";
import { SIGN_IN_URL } from "../config";
import { DEVICES, type DeviceId } from "../logic/devices";
import type { TabId } from "../tabs";
import { TabBar } from "./TabBar";

export function modeLine(sessionCount: number, relay: RelayStatus, brokerMode: boolean): string {
  let mode: string;
  if (brokerMode) mode = "☁️ 클라우드 샌드박스 (무설치)";
  else if (relay.connected) mode = `🖥️ 원격 중계 (${relay.device_name || "내 PC"})`;
  else mode = "🖥️ 로컬 PC 모드";
  return `${mode} · 활성: ${sessionCount}`;
}

interface HeaderProps {
  sessionCount: number;
  relay: RelayStatus;
  brokerMode: boolean;
  reachable: boolean;
  authenticated: boolean;
  tab: TabId;
  onTab: (tab: TabId) => void;
  device: DeviceId;
  onDevice: (device: DeviceId) => void;
  notifications: { supported: boolean; enabled: boolean; toggle: () => void };
  onSignIn: () => void;
  onPairing: () => void;
  onBrokerPin: () => void;
  onNewAgent: () => void;
}

export function Header(props: HeaderProps) {
  const {
    sessionCount,
    relay,
    brokerMode,
    reachable,
    authenticated,
    tab,
    onTab,
    device,
    onDevice,
  } = props;
  const { notifications } = props;
  return (
    <header className="app-header">
      <div className="brand">
        <div className="brand-logo" aria-hidden="true">
          TL
        </div>
        <div className="brand-text">
          <span className="brand-name">TideLoom</span>
          <span className="brand-mode" data-testid="mode-line">
            {modeLine(sessionCount, relay, brokerMode)}
          </span>
        </div>
        {!reachable && (
          <span className="offline" role="status" data-testid="offline">
            <WifiOff size={14} aria-hidden="true" />
            데몬 응답 없음
          </span>
        )}
      </div>

      {!brokerMode && (
        <div className="device-switch" role="group" aria-label="체험 모드">
          <span className="device-label" aria-hidden="true">
            체험 모드:
          </span>
          <div className="segmented">
            {DEVICES.map((d) => (
              <button
                key={d.id}
                type="button"
                aria-pressed={device === d.id}
                className={device === d.id ? "active" : ""}
                onClick={() => onDevice(d.id)}
              >
                {d.label}
              </button>
            ))}
          </div>
        </div>
      )}

      <div className="header-actions">
        {authenticated ? (
          <button
            type="button"
            className="button button-ghost"
            onClick={props.onSignIn}
            data-testid="auth-button"
          >
            <ShieldCheck size={16} aria-hidden="true" />
            <span className="label">인증됨</span>
          </button>
        ) : (
          <a className="button button-ghost" href={SIGN_IN_URL} data-testid="auth-button">
            <LogIn size={16} aria-hidden="true" />
            <span className="label">로그인하기</span>
          </a>
        )}
        {notifications.supported && (
          <button
            type="button"
            className={`button button-ghost${notifications.enabled ? " on" : ""}`}
            aria-pressed={notifications.enabled}
            title={notifications.enabled ? "승인 알림 켜짐" : "승인 알림 꺼짐"}
            onClick={notifications.toggle}
          >
            {notifications.enabled ? (
              <Bell size={16} aria-hidden="true" />
            ) : (
              <BellOff size={16} aria-hidden="true" />
            )}
            <span className="label">승인 알림</span>
          </button>
        )}
        {brokerMode ? (
          <button type="button" className="button button-ghost" onClick={props.onBrokerPin}>
            <Link2 size={16} aria-hidden="true" />
            <span className="label">+ 내 PC 연결하기 (PIN 발급)</span>
          </button>
        ) : (
          <button
            type="button"
            className={`button button-ghost${relay.connected ? " on" : ""}`}
            onClick={props.onPairing}
          >
            <Link2 size={16} aria-hidden="true" />
            <span className="label">{relay.connected ? "원격 제어 켜짐" : "모바일/원격 연동"}</span>
          </button>
        )}
        {!brokerMode && (
          <button type="button" className="button button-primary" onClick={props.onNewAgent}>
            <Plus size={16} aria-hidden="true" />
            <span className="label-keep">새 에이전트</span>
          </button>
        )}
      </div>

      {!brokerMode && <TabBar tab={tab} onTab={onTab} />}
    </header>
  );
}
