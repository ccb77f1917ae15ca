// Relay status polling and the pairing calls. The daemon answers the relay routes only once its
// relay support is in; until then they answer 404 and the Cockpit keeps its local-mode defaults.
import { useCallback, useEffect, useState } from "react";
import { DEFAULT_RELAY_BROKER_URL, RELAY_POLL_MS, brokerHost } from "../config";
import { pinFromReply, type PinOutcome } from "../logic/pin";
import { apiFetch, apiPostJson, errorText, isRefused } from "./client";
import { sendOnly, type Outcome } from "./outcome";
import type { RelayStatus } from "./types";

export const INITIAL_RELAY_STATUS: RelayStatus = {
  enabled: false,
  connected: false,
  broker_url: DEFAULT_RELAY_BROKER_URL,
  device_id: "",
  device_name: "",
  mode: "local_direct",
  revoked: false,
};

// Merges a status reply over the previous status; a reply that is not an object changes nothing.
export function mergeRelayStatus(previous: RelayStatus, body: unknown): RelayStatus {
  if (!body || typeof body !== "object" || Array.isArray(body)) return previous;
  const b = body as Record<string, unknown>;
  const pick = <K extends keyof RelayStatus>(key: K, type: string): RelayStatus[K] =>
    typeof b[key] === type ? (b[key] as RelayStatus[K]) : previous[key];
  return {
    enabled: pick("enabled", "boolean"),
    connected: pick("connected", "boolean"),
    broker_url: pick("broker_url", "string"),
    device_id: pick("device_id", "string"),
    device_name: pick("device_name", "string"),
    mode: pick("mode", "string"),
    revoked: pick("revoked", "boolean"),
  };
}

// Broker mode: the page is the broker's cloud sandbox, reached through its own host.
export function isBrokerMode(
  status: RelayStatus,
  pageHost: string = window.location.host,
): boolean {
  return status.mode === "cloud_sandbox" || pageHost === brokerHost();
}

export function useRelayStatus(): { relay: RelayStatus; reloadRelay: () => Promise<void> } {
  const [relay, setRelay] = useState<RelayStatus>(INITIAL_RELAY_STATUS);

  const reloadRelay = useCallback(async () => {
    try {
      const res = await apiFetch("/api/relay/status");
      if (!res.ok) return;
      const body: unknown = await res.json();
      setRelay((prev) => mergeRelayStatus(prev, body));
    } catch {
      // Unreachable or not JSON: the previous status stays.
    }
  }, []);

  useEffect(() => {
    void reloadRelay();
    const timer = window.setInterval(() => {
      if (!isRefused()) void reloadRelay();
    }, RELAY_POLL_MS);
    return () => window.clearInterval(timer);
  }, [reloadRelay]);

  return { relay, reloadRelay };
}

// Asks the broker's web service for a PIN; the daemon does not serve this path, so on the
// daemon's own page the answer is a locally made PIN.
export const PIN_FROM_BROKER =
  "이 PC는 PIN을 발급하지 않습니다. 휴대폰에서 중계 서버 페이지를 열어 PIN을 발급받은 뒤 아래 칸에 입력하세요.";

export async function requestPin(): Promise<PinOutcome> {
  try {
    const res = await apiFetch("/api/pair/generate", { method: "POST" });
    const text = await res.text().catch(() => "");
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      body = undefined;
    }
    // The daemon itself issues no PINs (only a relay broker does): it has no such route.
    if (res.status === 404 || res.status === 405) return { ok: false, detail: PIN_FROM_BROKER };
    return pinFromReply(res.ok, body, text);
  } catch (err) {
    return { ok: false, detail: `중계 서버에 연결할 수 없습니다 (${errorText(err)})` };
  }
}

export function pairRelay(pin: string): Promise<Response> {
  // The dialog offers no broker field: the default broker is always the one paired with.
  return apiPostJson("/api/relay/pair", {
    pin: pin.trim(),
    broker_url: DEFAULT_RELAY_BROKER_URL.trim(),
  });
}

export function disconnectRelay(): Promise<Outcome> {
  return sendOnly(() => apiPostJson("/api/relay/disconnect", {}));
}
