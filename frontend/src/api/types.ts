// Records the daemon sends, as the Cockpit reads them.
import type { PendingApproval } from "./approval";

export type AgentState = "running" | "waiting_approval" | "error" | "done";

export interface SessionInfo {
  id: string;
  name: string;
  command: string;
  args: string[] | null;
  cwd: string;
  role: string;
  state: AgentState | string;
  state_detail?: string;
  auth_url?: string;
  created_at: number;
  pid: number;
  cpu_percent: number;
  memory_mb: number;
  last_output_snippet: string;
  task_id?: string;
  // An ended Claude session whose conversation the daemon can take up again.
  resumable?: boolean;
  // On the relay broker's page, what the session waits to have approved, carried by the PC's
  // session list (the phone cannot ask the daemon's approval route).
  approval?: PendingApproval;
}

export interface RelayStatus {
  enabled: boolean;
  connected: boolean;
  broker_url: string;
  device_id: string;
  device_name: string;
  mode: string; // "local_direct", "remote_relayed" or, when the broker serves the page, "cloud_sandbox"
  revoked: boolean; // the broker revoked this PC's pairing: the relay stays off until a new one
}
