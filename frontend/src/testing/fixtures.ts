// Records for the unit tests.
import type { SessionInfo } from "../api/types";

export function session(patch: Partial<SessionInfo>): SessionInfo {
  return {
    id: "s1",
    name: "Agent",
    command: "bash",
    args: null,
    cwd: "/tmp",
    role: "",
    state: "running",
    created_at: 1,
    pid: 1,
    cpu_percent: 0,
    memory_mb: 0,
    last_output_snippet: "",
    ...patch,
  };
}
