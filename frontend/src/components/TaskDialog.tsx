// The task dialog: "새 칸반 태스크 생성" for a new task, and the same fields with the column for
// editing one.
import { useState } from "react";
import type { TaskDraft } from "../api/tasks";
import { COLUMNS, TASK_ROLES } from "../logic/taskBoard";
import { Dialog } from "./Dialog";
import { FormActions } from "./DialogForm";
import { FormField } from "./FormField";

export interface TaskDialogValues extends TaskDraft {
  status: string;
}

interface TaskDialogProps {
  mode: "create" | "edit";
  initial: TaskDialogValues;
  onClose: () => void;
  onSubmit: (values: TaskDialogValues) => Promise<void>;
}

export const EMPTY_TASK: TaskDialogValues = {
  title: "",
  description: "",
  role: "Fullstack",
  status: "TODO",
};

export function TaskDialog({ mode, initial, onClose, onSubmit }: TaskDialogProps) {
  const [values, setValues] = useState(initial);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<TaskDialogValues>) => setValues((v) => ({ ...v, ...patch }));
  // A role the board does not offer (set by another client) stays choosable.
  const roles = TASK_ROLES.includes(values.role) ? TASK_ROLES : [values.role, ...TASK_ROLES];

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (busy || values.title.trim() === "") return;
    setBusy(true);
    await onSubmit(values);
    setBusy(false);
  };

  return (
    <Dialog
      title={mode === "create" ? "새 칸반 태스크 생성" : "태스크 수정"}
      onClose={onClose}
      testId="task-dialog"
    >
      <form className="form" onSubmit={submit}>
        <FormField label="태스크 제목">
          <input
            required
            value={values.title}
            placeholder="예: 결제 모듈 웹훅 예외 처리"
            onChange={(e) => set({ title: e.target.value })}
            autoComplete="off"
          />
        </FormField>
        <FormField label="담당 역할 (Role)">
          <select value={values.role} onChange={(e) => set({ role: e.target.value })}>
            {roles.map((r) => (
              <option key={r} value={r}>
                {r}
              </option>
            ))}
          </select>
        </FormField>
        {mode === "edit" && (
          <FormField label="상태 (Column)">
            <select value={values.status} onChange={(e) => set({ status: e.target.value })}>
              {COLUMNS.map((c) => (
                <option key={c.status} value={c.status}>
                  {c.title.trim()}
                </option>
              ))}
            </select>
          </FormField>
        )}
        <FormField label="상세 작업 설명">
          <textarea
            rows={3}
            value={values.description}
            placeholder="에이전트가 수행해야 할 구체적인 내용을 입력하세요."
            onChange={(e) => set({ description: e.target.value })}
          />
        </FormField>
        <FormActions onCancel={onClose}>
          <button type="submit" className="button button-primary" aria-disabled={busy}>
            {mode === "create" ? "생성" : "저장"}
          </button>
        </FormActions>
      </form>
    </Dialog>
  );
}
