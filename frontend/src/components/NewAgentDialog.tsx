// "새 AI 에이전트 시작": name, persona, program and an optional first instruction.
import { useState } from "react";
import { Rocket } from "lucide-react";
import { createSession, type NewAgentDraft } from "../api/actions";
import { Dialog } from "./Dialog";
import { FormField } from "./FormField";
import { COMMANDS, ROLES } from "./newAgentDefaults";
import { alertUnsent } from "./requestAlerts";

interface NewAgentDialogProps {
  draft: NewAgentDraft;
  onDraft: (draft: NewAgentDraft) => void;
  onClose: () => void;
  // Called after the request, with the new session's ID when the daemon gave one.
  onStarted: (id: string | null) => void;
}

export default function NewAgentDialog({
  draft,
  onDraft,
  onClose,
  onStarted,
}: NewAgentDialogProps) {
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<NewAgentDraft>) => onDraft({ ...draft, ...patch });

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    // A refusal is not alerted: the reloaded list shows that no session came.
    const created = await createSession(draft);
    alertUnsent(created, "에이전트 생성 실패");
    setBusy(false);
    onDraft({ ...draft, initialPrompt: "" });
    onStarted(created.ok ? created.value : null);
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
        <FormField label="실행할 CLI 명령어">
          <select value={draft.command} onChange={(e) => set({ command: e.target.value })}>
            {COMMANDS.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </FormField>
        <FormField label="초기 작업 지시 (선택)">
          <textarea
            rows={3}
            value={draft.initialPrompt}
            onChange={(e) => set({ initialPrompt: e.target.value })}
          />
        </FormField>
        <div className="form-actions">
          <button type="button" className="button" onClick={onClose}>
            취소
          </button>
          <button type="submit" className="button button-primary" aria-disabled={busy}>
            <Rocket size={16} aria-hidden="true" />
            에이전트 기동
          </button>
        </div>
      </form>
    </Dialog>
  );
}
