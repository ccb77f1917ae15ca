// "에이전트 태스크 칸반 (Task Board)": three columns of tasks that follow the event stream, with
// create, edit, delete, dispatch to an agent, and moves by drag and drop or the status menu.
import { useCallback, useEffect, useState } from "react";
import { CheckCircle2, Circle, Loader2, Pencil, Play, Plus, Trash2 } from "lucide-react";
import { EVENTS_RECONNECTED, useEvents } from "../api/events";
import { createTask, deleteTask, loadTasks, updateTask } from "../api/tasks";
import { useLatestLoad } from "../hooks/useLatestLoad";
import { TASK_ID_PREFIX, freshId } from "../logic/ids";
import {
  COLUMNS,
  TASK_EVENTS,
  applyTaskEvent,
  columnTasks,
  withStatus,
  type TaskItem,
  type TaskStatus,
} from "../logic/taskBoard";
import { askConfirm, notify } from "../notices/notices";
import { reportFailure } from "../notices/report";
import { DispatchDialog } from "./DispatchDialog";
import { EMPTY_TASK, TaskDialog, type TaskDialogValues } from "./TaskDialog";
import "./workspace.css";

const COLUMN_ICONS = { TODO: Circle, IN_PROGRESS: Loader2, DONE: CheckCircle2 } as const;
const DRAG_TYPE = "application/x-tide-loom-task";
const RECONNECTED: ReadonlySet<string> = new Set([EVENTS_RECONNECTED]);

type DialogState =
  | { mode: "create" }
  | { mode: "edit"; task: TaskItem }
  | { mode: "dispatch"; task: TaskItem }
  | null;

export default function TaskBoardView() {
  const [tasks, setTasks] = useState<TaskItem[]>([]);
  const [dialog, setDialog] = useState<DialogState>(null);
  const [dropTarget, setDropTarget] = useState<TaskStatus | null>(null);
  const latest = useLatestLoad();

  const reload = useCallback(() => latest(loadTasks, setTasks), [latest]);

  useEffect(() => {
    void reload();
  }, [reload]);

  useEvents(TASK_EVENTS, (event) => setTasks((list) => applyTaskEvent(list, event)));
  useEvents(RECONNECTED, () => void reload());

  const onCreate = async (values: TaskDialogValues) => {
    const id = freshId(
      TASK_ID_PREFIX,
      tasks.map((t) => t.id),
      Date.now(),
    );
    reportFailure(await createTask(id, values), "태스크 생성 실패");
    setDialog(null);
    await reload();
  };

  const onEdit = async (task: TaskItem, values: TaskDialogValues) => {
    const saved = await updateTask(task.id, {
      title: values.title,
      description: values.description,
      role: values.role,
      status: values.status,
    });
    reportFailure(saved, "태스크 수정 실패");
    setDialog(null);
    await reload();
  };

  const onDispatched = async () => {
    setDialog(null);
    await reload();
    notify("success", "태스크가 에이전트에 할당되어 실행되었습니다! 콕핏 탭에서 확인하세요.");
  };

  const onDelete = async (task: TaskItem) => {
    if (!(await askConfirm("태스크를 삭제하시겠습니까?", { confirmLabel: "삭제", danger: true })))
      return;
    setTasks((list) => list.filter((t) => t.id !== task.id));
    reportFailure(await deleteTask(task.id), "태스크 삭제 실패");
    await reload();
  };

  const onMove = async (id: string, status: TaskStatus) => {
    const task = tasks.find((t) => t.id === id);
    if (!task || task.status === status) return;
    setTasks((list) => withStatus(list, id, status));
    const moved = await updateTask(id, { status });
    reportFailure(moved, "태스크 수정 실패");
    if (!moved.ok) await reload(); // the card goes back to where the daemon has it
  };

  return (
    <section className="view task-view" data-view="tasks">
      <div className="view-head wrap">
        <div className="view-head-text">
          <h1 className="view-title">에이전트 태스크 칸반 (Task Board)</h1>
          <p className="view-sub">
            태스크를 생성하고 '에이전트 실행'을 클릭하면 전용 AI 에이전트가 자동 기동됩니다.
          </p>
        </div>
        <button
          type="button"
          className="button button-primary"
          onClick={() => setDialog({ mode: "create" })}
        >
          <Plus size={16} aria-hidden="true" />새 태스크 추가
        </button>
      </div>

      <div className="kanban">
        {COLUMNS.map(({ status, title }) => {
          const Icon = COLUMN_ICONS[status];
          const items = columnTasks(tasks, status);
          return (
            <section
              key={status}
              className={`kanban-column${dropTarget === status ? " drop-target" : ""}`}
              data-testid={`column-${status}`}
              aria-label={title.trim()}
              onDragOver={(e) => {
                if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
                e.preventDefault();
                e.dataTransfer.dropEffect = "move";
                setDropTarget(status);
              }}
              onDragLeave={(e) => {
                if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDropTarget(null);
              }}
              onDrop={(e) => {
                e.preventDefault();
                setDropTarget(null);
                const id = e.dataTransfer.getData(DRAG_TYPE);
                if (id) void onMove(id, status);
              }}
            >
              <header className={`kanban-head kanban-${status}`}>
                <h2>
                  <Icon size={15} aria-hidden="true" />
                  {title}
                </h2>
                <span className="count" data-testid="column-count">
                  {items.length}
                </span>
              </header>
              <div className="kanban-cards">
                {items.length === 0 && <p className="kanban-empty">태스크 없음</p>}
                {items.map((task) => (
                  <TaskCard
                    key={task.id}
                    task={task}
                    onDispatch={() => setDialog({ mode: "dispatch", task })}
                    onEdit={() => setDialog({ mode: "edit", task })}
                    onDelete={() => void onDelete(task)}
                    onMove={(s) => void onMove(task.id, s)}
                  />
                ))}
              </div>
            </section>
          );
        })}
      </div>

      {dialog?.mode === "create" && (
        <TaskDialog
          mode="create"
          initial={EMPTY_TASK}
          onClose={() => setDialog(null)}
          onSubmit={onCreate}
        />
      )}
      {dialog?.mode === "dispatch" && (
        <DispatchDialog
          task={dialog.task}
          onClose={() => setDialog(null)}
          onDispatched={() => void onDispatched()}
        />
      )}
      {dialog?.mode === "edit" && (
        <TaskDialog
          mode="edit"
          initial={{
            title: dialog.task.title,
            description: dialog.task.description,
            role: dialog.task.role,
            status: dialog.task.status,
          }}
          onClose={() => setDialog(null)}
          onSubmit={(values) => onEdit(dialog.task, values)}
        />
      )}
    </section>
  );
}

interface TaskCardProps {
  task: TaskItem;
  onDispatch: () => void;
  onEdit: () => void;
  onDelete: () => void;
  onMove: (status: TaskStatus) => void;
}

function TaskCard({ task, onDispatch, onEdit, onDelete, onMove }: TaskCardProps) {
  const [dragging, setDragging] = useState(false);
  return (
    <article
      className={`task-card${dragging ? " dragging" : ""}`}
      data-testid="task-card"
      data-task-id={task.id}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(DRAG_TYPE, task.id);
        e.dataTransfer.effectAllowed = "move";
        setDragging(true);
      }}
      onDragEnd={() => setDragging(false)}
    >
      <div className="task-top">
        <h3 className="task-title">{task.title || "(제목 없음)"}</h3>
        <div className="task-tools">
          <button
            type="button"
            className="icon-button"
            title="태스크 수정"
            aria-label="태스크 수정"
            onClick={onEdit}
          >
            <Pencil size={14} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="icon-button kill"
            title="태스크 삭제"
            aria-label="태스크 삭제"
            onClick={onDelete}
          >
            <Trash2 size={14} aria-hidden="true" />
          </button>
        </div>
      </div>
      <div className="task-chips">
        {task.role && <span className="chip">{task.role}</span>}
        {task.sample && (
          <span className="sample-tag" data-testid="sample-tag" title="예시로 넣어 둔 태스크입니다.">
            샘플
          </span>
        )}
      </div>
      {task.description && <p className="task-desc">{task.description}</p>}
      <div className="task-foot">
        {task.status === "TODO" && (
          <button type="button" className="button button-primary button-small" onClick={onDispatch}>
            <Play size={13} aria-hidden="true" />
            에이전트 실행
          </button>
        )}
        {task.status === "IN_PROGRESS" && task.assigned_session_id && (
          <span className="task-working">
            <span className="state-dot tone-blue dot-pulse" aria-hidden="true" />
            에이전트 작업 수행 중...
          </span>
        )}
        <span className="spacer" />
        <label className="task-move">
          <span className="sr-only">상태 이동</span>
          <select
            value={task.status}
            aria-label="상태 이동"
            onChange={(e) => onMove(e.target.value as TaskStatus)}
          >
            {COLUMNS.map((c) => (
              <option key={c.status} value={c.status}>
                {c.title.trim()}
              </option>
            ))}
          </select>
        </label>
      </div>
    </article>
  );
}
