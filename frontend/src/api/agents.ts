// Which agent programs the daemon can start (GET /api/agents), and the repositories under the
// projects folder an agent may work in.
import { loadJson } from "./load";

export interface AgentProgram {
  command: string;
  found: boolean;
  version: string;
}

export function parseAgentPrograms(body: unknown): AgentProgram[] {
  if (!Array.isArray(body)) return [];
  return body
    .filter((a): a is Record<string, unknown> => !!a && typeof a === "object")
    .filter((a) => typeof a.command === "string" && a.command !== "")
    .map((a) => ({
      command: a.command as string,
      found: a.found === true,
      version: typeof a.version === "string" ? a.version : "",
    }));
}

// null when the daemon could not be asked.
export async function loadAgentPrograms(): Promise<AgentProgram[] | null> {
  const body = await loadJson("/api/agents");
  return body === undefined ? null : parseAgentPrograms(body);
}

// The words and install hint the dialogs show for each program.
const PROGRAMS: Record<string, { label: string; install: string }> = {
  claude: { label: "Claude Code (claude)", install: "npm install -g @anthropic-ai/claude-code" },
  agy: { label: "Antigravity CLI (agy)", install: "Google Antigravity를 설치하면 agy가 함께 설치됩니다" },
  codex: { label: "OpenAI Codex (codex)", install: "npm install -g @openai/codex" },
  gemini: { label: "Gemini CLI (gemini)", install: "npm install -g @google/gemini-cli" },
  bash: { label: "Bash Shell (bash)", install: "bash를 설치하세요" },
};

export function programLabel(command: string): string {
  return PROGRAMS[command]?.label ?? command;
}

export function installHint(command: string): string {
  return PROGRAMS[command]?.install ?? `${command}을(를) 설치하고 PATH에 두세요`;
}

// The first installed agent CLI (a shell only when no agent is installed).
export function defaultProgram(programs: readonly AgentProgram[]): string | null {
  const agent = programs.find((p) => p.found && p.command !== "bash");
  return (agent ?? programs.find((p) => p.found))?.command ?? null;
}
