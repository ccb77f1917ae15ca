// The owner's paired PCs, loaded while `enabled` (broker mode, signed in) and every few seconds,
// so that a PC coming online or going away shows without a reload.
import { useCallback, useEffect, useState } from "react";
import { listDevices, revokeDevice, type BrokerDevice } from "../api/brokerDevices";
import { isRefused } from "../api/client";
import type { Outcome } from "../api/outcome";
import { BROKER_DEVICES_POLL_MS } from "../config";
import { useLatestLoad } from "./useLatestLoad";

export interface BrokerDevices {
  // null until the first list has come.
  devices: BrokerDevice[] | null;
  // Why the last load failed, "" after a success.
  problem: string;
  reload: () => Promise<void>;
  revoke: (id: string) => Promise<Outcome>;
}

export function useBrokerDevices(enabled: boolean): BrokerDevices {
  const [devices, setDevices] = useState<BrokerDevice[] | null>(null);
  const [problem, setProblem] = useState("");
  const latest = useLatestLoad();

  const reload = useCallback(
    () =>
      latest(listDevices, (outcome) => {
        if (outcome.ok) {
          setDevices(outcome.value);
          setProblem("");
        } else {
          setProblem(outcome.detail || "PC 목록을 불러오지 못했습니다.");
        }
      }),
    [latest],
  );

  useEffect(() => {
    if (!enabled) return;
    void reload();
    const timer = window.setInterval(() => {
      if (!isRefused()) void reload();
    }, BROKER_DEVICES_POLL_MS);
    return () => window.clearInterval(timer);
  }, [enabled, reload]);

  const revoke = useCallback(
    async (id: string) => {
      const outcome = await revokeDevice(id);
      await reload();
      return outcome;
    },
    [reload],
  );

  return { devices, problem, reload, revoke };
}
