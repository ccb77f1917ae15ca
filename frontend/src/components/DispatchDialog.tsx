// "에이전트 실행" for one task: which program works on it (an installed agent CLI, given the
// task's title and description as its first instruction, or the launch shell) and in which
// repository. A refused start is said here, with the daemon's reason.
import { useEffect, useState } from "react";
import { Play } from "lucide-react";
import { defaultProgram } from "../api/agents";
import { dispatchTask, type DispatchChoice } from "../api/tasks";
import { useAgentChoices } from "../hooks/useAgentChoices";
import type { TaskItem } from "../logic/taskBoard";
import { failureText } from "../notices/report";
import "../notices/notices.css";
import { FolderField, ProgramField } from "./AgentFields";
import { Dialog } from "./Dialog";
import { FormActions, InlineError, SubmitButton } from "./DialogForm";

const SHELL = { value: "shell", label: "셸 (bash, 작업 제목 출력)" };

interface DispatchDialogProps {
  task: TaskItem;
  onClose: () => void;
  onDispatched: () => void;
}

export function DispatchDialog({ task, onClose, onDispatched }: DispatchDialogProps) {
  const { programs, projects } = useAgentChoices();
  const [choice, setChoice] = useState<DispatchChoice>({ command: "", cwd: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    if (!programs) return;
    // bash is offered as the shell choice, not twice.
    setChoice((c) => (c.command ? c : { ...c, command: defaultAgent(programs) ?? SHELL.value }));
  }, [programs]);

  const agents = programs?.filter((p) => p.command !== "bash") ?? null;

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (busy || !choice.command) return;
    setBusy(true);
    setError("");
    const sent = await dispatchTask(task.id, choice);
    setBusy(false);
    if (!sent.ok) {
      setError(failureText(sent, "에이전트 디스패치 실패"));
      return;
    }
    onDispatched();
  };

  return (
    <Dialog
      title="에이전트 실행"
      subtitle={task.title}
      onClose={onClose}
      testId="dispatch-dialog"
    >
      <form className="form" onSubmit={submit}>
        <ProgramField
          label="실행할 프로그램"
          programs={agents}
          value={choice.command}
          onChange={(command) => setChoice({ ...choice, command })}
          extra={SHELL}
        />
        <FolderField
          projects={projects}
          value={choice.cwd}
          onChange={(cwd) => setChoice({ ...choice, cwd })}
        />
        <p className="dialog-text">
          {choice.command === SHELL.value
            ? "bash가 작업 제목을 출력하고, 작업 내용을 첫 명령줄로 받습니다."
            : "에이전트가 작업 제목과 설명을 첫 지시로 받습니다."}
        </p>
        {error && <InlineError testId="dispatch-error">{error}</InlineError>}
        <FormActions onCancel={onClose}>
          <SubmitButton
            busy={busy}
            busyLabel="실행 중..."
            icon={<Play size={15} aria-hidden="true" />}
          >
            에이전트 실행
          </SubmitButton>
        </FormActions>
      </form>
    </Dialog>
  );
}

function defaultAgent(programs: Parameters<typeof defaultProgram>[0]): string | null {
  const first = defaultProgram(programs);
  return first === "bash" ? null : first;
}
