// The task board's records and columns: parsing the list, the three columns, and the changes the
// event stream announces, applied to the list on screen.

export type TaskStatus = "TODO" | "IN_PROGRESS" | "DONE";

export interface TaskItem {
  id: string;
  title: string;
  description: string;
  status: string;
  role: string;
  assigned_session_id?: string;
  created_at: number;
  sample?: boolean; // an example the daemon seeded a fresh board with
}

export const COLUMNS: ReadonlyArray<{ status: TaskStatus; title: string }> = [
  { status: "TODO", title: " 대기 중 (TODO)" },
  { status: "IN_PROGRESS", title: " 진행 중 (IN PROGRESS)" },
  { status: "DONE", title: " 완료 (DONE)" },
];

export const TASK_ROLES = [
  "Fullstack",
  "Frontend",
  "Backend",
  "DevOps",
  "QA & Testing",
  "Architect",
];

const text = (v: unknown): string => (typeof v === "string" ? v : "");

// One task from the daemon, or null when it has no usable ID (it could not be addressed).
export function parseTask(raw: unknown): TaskItem | null {
  if (!raw || typeof raw !== "object") return null;
  const t = raw as Record<string, unknown>;
  if (typeof t.id !== "string" || t.id === "") return null;
  const task: TaskItem = {
    id: t.id,
    title: text(t.title),
    description: text(t.description),
    status: text(t.status),
    role: text(t.role),
    created_at: typeof t.created_at === "number" ? t.created_at : 0,
  };
  if (typeof t.assigned_session_id === "string" && t.assigned_session_id !== "")
    task.assigned_session_id = t.assigned_session_id;
  if (t.sample === true) task.sample = true;
  return task;
}

// A reply that is not an array (the daemon writes null for an empty board) is the empty list.
export function parseTaskList(body: unknown): TaskItem[] {
  if (!Array.isArray(body)) return [];
  return body.map(parseTask).filter((t): t is TaskItem => t !== null);
}

// The tasks of one column, in the order of the list; other statuses belong to no column.
export function columnTasks(tasks: readonly TaskItem[], status: TaskStatus): TaskItem[] {
  return tasks.filter((t) => t.status === status);
}

export interface TaskEvent {
  type: string;
  data: unknown;
}

export const TASK_EVENTS: ReadonlySet<string> = new Set([
  "task_created",
  "task_updated",
  "task_deleted",
]);

// The list after a task event: a created or updated task takes its old place (or goes last), a
// deleted one leaves. Events that say nothing usable leave the list as it is.
export function applyTaskEvent(tasks: readonly TaskItem[], event: TaskEvent): TaskItem[] {
  if (event.type === "task_deleted") {
    const id = (event.data as { id?: unknown } | null)?.id;
    if (typeof id !== "string") return [...tasks];
    return tasks.filter((t) => t.id !== id);
  }
  if (event.type !== "task_created" && event.type !== "task_updated") return [...tasks];
  const task = parseTask(event.data);
  if (!task) return [...tasks];
  const at = tasks.findIndex((t) => t.id === task.id);
  if (at < 0) return [...tasks, task];
  const next = [...tasks];
  next[at] = task;
  return next;
}

// The list with one task moved to another column at once, while the change is on its way.
export function withStatus(tasks: readonly TaskItem[], id: string, status: string): TaskItem[] {
  return tasks.map((t) => (t.id === id ? { ...t, status } : t));
}
