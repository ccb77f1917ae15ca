// The radar's themes and tickets as the view reads them, the score line, and the session a
// ticket starts.

export interface RadarTheme {
  theme_name: string;
  reporters_count: number;
  signals: string[];
  impact_score: number;
  effort_score: number;
  status: string;
}

export interface ScopedTicket {
  ticket_id: string;
  theme: string;
  title: string;
  problem_statement: string;
  proposed_solution: string;
  target_files: string[];
  test_criteria: string[];
  assigned_role: string;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const texts = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : [];

export function parseThemes(body: unknown): RadarTheme[] {
  if (!Array.isArray(body)) return [];
  return body
    .filter((t): t is Record<string, unknown> => !!t && typeof t === "object")
    .map((t) => ({
      theme_name: text(t.theme_name),
      reporters_count: num(t.reporters_count),
      signals: texts(t.signals),
      impact_score: num(t.impact_score),
      effort_score: num(t.effort_score),
      status: text(t.status),
    }));
}

// A ticket, or null when the reply is not one (no ticket ID).
export function parseTicket(body: unknown): ScopedTicket | null {
  if (!body || typeof body !== "object" || Array.isArray(body)) return null;
  const t = body as Record<string, unknown>;
  if (typeof t.ticket_id !== "string") return null;
  return {
    ticket_id: t.ticket_id,
    theme: text(t.theme),
    title: text(t.title),
    problem_statement: text(t.problem_statement),
    proposed_solution: text(t.proposed_solution),
    target_files: texts(t.target_files),
    test_criteria: texts(t.test_criteria),
    assigned_role: text(t.assigned_role),
  };
}

// The daemon scores themes out of 100.
export function scoreText(score: number): string {
  return `${score}/100`;
}

// The session that works on a ticket: a shell named after it, told the goal and the files.
export function ticketSession(ticket: ScopedTicket): {
  name: string;
  command: string;
  role: string;
  initial_prompt: string;
} {
  return {
    name: `Agent-${ticket.ticket_id}`,
    command: "bash",
    role: ticket.assigned_role,
    initial_prompt: [
      `[${ticket.ticket_id}] ${ticket.title}`,
      `목표: ${ticket.proposed_solution}`,
      `대상 파일: ${ticket.target_files.join(", ")}`,
    ].join("\n"),
  };
}
