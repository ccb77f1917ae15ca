// Task board calls. Create, dispatch, edit, move and delete alert only when the request cannot be
// sent at all; an HTTP error status is shown by the reload that follows every change.
import { parseTaskList, type TaskItem } from "../logic/taskBoard";
import { apiFetch, apiPostJson, errorText } from "./client";
import { loadJson } from "./load";

const taskPath = (id: string) => `/api/tasks/${encodeURIComponent(id)}`;

export async function loadTasks(): Promise<TaskItem[]> {
  return parseTaskList(await loadJson("/api/tasks"));
}

export interface TaskDraft {
  title: string;
  description: string;
  role: string;
}

export async function createTask(id: string, draft: TaskDraft): Promise<void> {
  try {
    await apiPostJson("/api/tasks", {
      id,
      title: draft.title,
      description: draft.description,
      role: draft.role,
      status: "TODO",
    });
  } catch (err) {
    window.alert(`태스크 생성 실패: ${errorText(err)}`);
  }
}

// Posts the dispatch; false only when it could not be sent (the alert has been shown then).
export async function dispatchTask(id: string): Promise<boolean> {
  try {
    await apiFetch(`${taskPath(id)}/dispatch`, { method: "POST" });
    return true;
  } catch (err) {
    window.alert(`에이전트 디스패치 실패: ${errorText(err)}`);
    return false;
  }
}

// A partial change (title, description, role, status); true when the daemon took it.
export async function updateTask(
  id: string,
  patch: Partial<TaskDraft & { status: string }>,
): Promise<boolean> {
  try {
    return (await apiPostJson(taskPath(id), patch, "PATCH")).ok;
  } catch (err) {
    window.alert(`태스크 수정 실패: ${errorText(err)}`);
    return false;
  }
}

export async function deleteTask(id: string): Promise<void> {
  try {
    await apiFetch(taskPath(id), { method: "DELETE" });
  } catch (err) {
    window.alert(`태스크 삭제 실패: ${errorText(err)}`);
  }
}
