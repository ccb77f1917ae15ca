// Task board calls. The board reloads after every change, which shows what the daemon made of it.
import { parseTaskList, type TaskItem } from "../logic/taskBoard";
import { apiFetch, apiPostJson } from "./client";
import { loadJson } from "./load";
import { sendOnly, type Outcome } from "./outcome";

const taskPath = (id: string) => `/api/tasks/${encodeURIComponent(id)}`;

export async function loadTasks(): Promise<TaskItem[]> {
  return parseTaskList(await loadJson("/api/tasks"));
}

export interface TaskDraft {
  title: string;
  description: string;
  role: string;
}

export function createTask(id: string, draft: TaskDraft): Promise<Outcome> {
  return sendOnly(() =>
    apiPostJson("/api/tasks", {
      id,
      title: draft.title,
      description: draft.description,
      role: draft.role,
      status: "TODO",
    }),
  );
}

// What a dispatch starts: "shell" (the launch shell) or an agent program, in a repository under
// the projects folder ("" for the projects folder itself).
export interface DispatchChoice {
  command: string;
  cwd: string;
}

export function dispatchTask(id: string, choice: DispatchChoice): Promise<Outcome> {
  return sendOnly(() =>
    apiPostJson(`${taskPath(id)}/dispatch`, {
      command: choice.command,
      ...(choice.cwd ? { cwd: choice.cwd } : {}),
    }),
  );
}

// A partial change: title, description, role, status.
export function updateTask(
  id: string,
  patch: Partial<TaskDraft & { status: string }>,
): Promise<Outcome> {
  return sendOnly(() => apiPostJson(taskPath(id), patch, "PATCH"));
}

export function deleteTask(id: string): Promise<Outcome> {
  return sendOnly(() => apiFetch(taskPath(id), { method: "DELETE" }));
}
