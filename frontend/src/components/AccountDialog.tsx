// " 새 에이전트 계정 추가": provider, a display name and the key or token of a new account.
import { useState } from "react";
import { PROVIDERS } from "../logic/accounts";
import { Dialog } from "./Dialog";
import { FormActions } from "./DialogForm";
import { FormField } from "./FormField";

export interface AccountDraft {
  provider: string;
  name: string;
  key: string;
}

interface AccountDialogProps {
  onClose: () => void;
  onSubmit: (draft: AccountDraft) => Promise<void>;
}

export function AccountDialog({ onClose, onSubmit }: AccountDialogProps) {
  const [draft, setDraft] = useState<AccountDraft>({ provider: "Claude", name: "", key: "" });
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<AccountDraft>) => setDraft((d) => ({ ...d, ...patch }));

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (busy || draft.name.trim() === "" || draft.key.trim() === "") return;
    setBusy(true);
    await onSubmit(draft);
    setBusy(false);
  };

  return (
    <Dialog title=" 새 에이전트 계정 추가" onClose={onClose} testId="account-dialog">
      <form className="form" onSubmit={submit}>
        <FormField label="제공자 (Provider)">
          <select value={draft.provider} onChange={(e) => set({ provider: e.target.value })}>
            {PROVIDERS.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
        </FormField>
        <FormField label="계정 식별 이름">
          <input
            required
            value={draft.name}
            placeholder="예: Claude Work Account (Secondary)"
            onChange={(e) => set({ name: e.target.value })}
            autoComplete="off"
          />
        </FormField>
        <FormField label="API Key 또는 OAuth Token">
          <input
            required
            type="password"
            value={draft.key}
            placeholder="sk-ant-api03-... 또는 OAuth 토큰 문자열"
            onChange={(e) => set({ key: e.target.value })}
            autoComplete="off"
          />
        </FormField>
        <FormActions onCancel={onClose}>
          <button type="submit" className="button button-primary" aria-disabled={busy}>
            등록
          </button>
        </FormActions>
      </form>
    </Dialog>
  );
}
