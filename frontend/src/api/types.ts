// Records the daemon sends, as the Cockpit reads them.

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
}
