// "새 AI 에이전트 시작": name, persona, program, working folder and an optional first
// instruction. Only installed programs can be chosen; a refused start is said in the dialog,
// which stays open with the daemon's reason.
import { useEffect, useState } from "react";
import { Rocket } from "lucide-react";
import { createSession, type NewAgentDraft } from "../api/actions";
import { defaultProgram } from "../api/agents";
import { useAgentChoices } from "../hooks/useAgentChoices";
import { failureText } from "../notices/report";
import "../notices/notices.css";
import { FolderField, ProgramField } from "./AgentFields";
import { Dialog } from "./Dialog";
import { FormActions, InlineError, SubmitButton } from "./DialogForm";
import { FormField } from "./FormField";
import { ROLES } from "./newAgentDefaults";

interface NewAgentDialogProps {
  draft: NewAgentDraft;
  // Takes an update of the draft as it is then, so a change made while the program list was on
  // its way (the user typing a name) is never overwritten by an older copy.
  onDraft: (update: (draft: NewAgentDraft) => NewAgentDraft) => void;
  onClose: () => void;
  // Called once the daemon started the session, with its ID when the reply gave one.
  onStarted: (id: string | null) => void;
}

export default function NewAgentDialog({
  draft,
  onDraft,
  onClose,
  onStarted,
}: NewAgentDialogProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const { programs, projects } = useAgentChoices();
  const set = (patch: Partial<NewAgentDraft>) => onDraft((d) => ({ ...d, ...patch }));

  // A program that is not installed is not kept as the choice: the first installed agent is.
  useEffect(() => {
    if (!programs) return;
    const fallback = defaultProgram(programs);
    onDraft((d) => {
      const chosen = programs.find((p) => p.command === d.command);
      return chosen?.found || !fallback ? d : { ...d, command: fallback };
    });
    // Only a new list decides; the user's later choices stand.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [programs]);

  const nothingInstalled = programs !== null && defaultProgram(programs) === null;

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (busy || nothingInstalled) return;
    setBusy(true);
    setError("");
    const created = await createSession(draft);
    setBusy(false);
    if (!created.ok) {
      setError(failureText(created, "에이전트 생성 실패"));
      return;
    }
    onDraft((d) => ({ ...d, initialPrompt: "" }));
    onStarted(created.value);
  };

  return (
    <Dialog title="새 AI 에이전트 시작" onClose={onClose} testId="new-agent-dialog">
      <form className="form" onSubmit={submit}>
        <FormField label="에이전트 이름">
          <input
            required
            value={draft.name}
            onChange={(e) => set({ name: e.target.value })}
            autoComplete="off"
            spellCheck={false}
          />
        </FormField>
        <FormField label="역할 (Persona)">
          <select value={draft.role} onChange={(e) => set({ role: e.target.value })}>
            {ROLES.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label}
              </option>
            ))}
          </select>
        </FormField>
        <ProgramField
          label="실행할 CLI 명령어"
          programs={programs}
          value={draft.command}
          onChange={(command) => set({ command })}
        />
        <FolderField projects={projects} value={draft.cwd} onChange={(cwd) => set({ cwd })} />
        <FormField label="초기 작업 지시 (선택)">
          <textarea
            rows={3}
            value={draft.initialPrompt}
            onChange={(e) => set({ initialPrompt: e.target.value })}
          />
        </FormField>
        {nothingInstalled && (
          <InlineError>
            실행할 수 있는 에이전트 프로그램이 없습니다. 위 안내대로 설치하세요.
          </InlineError>
        )}
        {error && <InlineError testId="new-agent-error">{error}</InlineError>}
        <FormActions onCancel={onClose}>
          <SubmitButton
            busy={busy}
            busyLabel="기동 중..."
            icon={<Rocket size={16} aria-hidden="true" />}
            disabled={nothingInstalled}
          >
            에이전트 기동
          </SubmitButton>
        </FormActions>
      </form>
    </Dialog>
  );
}
