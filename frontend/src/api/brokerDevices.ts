// The owner's paired PCs on the relay broker (broker mode only): the list and revoking one.
import { apiFetch, readJson } from "./client";
import { send, sendOnly, type Outcome } from "./outcome";

export interface BrokerDevice {
  id: string;
  name: string;
  online: boolean;
  platform: string;
  created_at: number;
}

// Entries without a string ID cannot be addressed and are left out; the rest keep the broker's
// order (the order of pairing).
export function parseDeviceList(body: unknown): BrokerDevice[] {
  if (!Array.isArray(body)) return [];
  const devices: BrokerDevice[] = [];
  for (const entry of body as unknown[]) {
    if (!entry || typeof entry !== "object") continue;
    const d = entry as Record<string, unknown>;
    if (typeof d.id !== "string" || d.id === "") continue;
    devices.push({
      id: d.id,
      name: typeof d.name === "string" ? d.name : "",
      online: d.online === true,
      platform: typeof d.platform === "string" ? d.platform : "",
      created_at: typeof d.created_at === "number" ? d.created_at : 0,
    });
  }
  return devices;
}

export async function listDevices(): Promise<Outcome<BrokerDevice[]>> {
  const sent = await send(() => apiFetch("/api/broker/devices"));
  if (!sent.ok) return sent;
  const body = await readJson(sent.value);
  if (!Array.isArray(body)) return { ok: false, reason: "unreadable", detail: "not a list" };
  return { ok: true, value: parseDeviceList(body) };
}

// The PC's relay is switched off by the broker; pairing it again takes a new PIN.
export function revokeDevice(id: string): Promise<Outcome> {
  return sendOnly(() =>
    apiFetch(`/api/broker/devices/${encodeURIComponent(id)}`, { method: "DELETE" }),
  );
}

// The name shown for a PC; the broker keeps what the PC called itself when it paired.
export function deviceLabel(d: BrokerDevice): string {
  return d.name.trim() || d.id;
}
