// The program and working-folder fields the new-agent and dispatch dialogs share: installed
// programs can be chosen, missing ones are listed with what to install.
import type { AgentProgram } from "../api/agents";
import { installHint, programLabel } from "../api/agents";
import type { GitProject } from "../logic/gitReview";
import { FormField } from "./FormField";
import { ProjectSelect } from "./ProjectSelect";

interface ProgramFieldProps {
  label: string;
  programs: AgentProgram[] | null;
  value: string;
  onChange: (command: string) => void;
  // An extra first choice ("shell" for a task's launch shell).
  extra?: { value: string; label: string };
}

export function ProgramField({ label, programs, value, onChange, extra }: ProgramFieldProps) {
  const missing = (programs ?? []).filter((p) => !p.found);
  return (
    <>
      <FormField label={label}>
        <select value={value} onChange={(e) => onChange(e.target.value)} data-testid="program">
          {extra && <option value={extra.value}>{extra.label}</option>}
          {programs === null && value && <option value={value}>{programLabel(value)}</option>}
          {(programs ?? []).map((p) => (
            <option key={p.command} value={p.command} disabled={!p.found}>
              {programLabel(p.command)}
              {p.found ? (p.version ? ` – ${p.version}` : "") : " – 설치 필요"}
            </option>
          ))}
        </select>
      </FormField>
      {missing.length > 0 && (
        <ul className="install-hints" data-testid="install-hints">
          {missing.map((p) => (
            <li key={p.command}>
              <strong>{p.command}</strong> 미설치: <code>{installHint(p.command)}</code>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

interface FolderFieldProps {
  projects: GitProject[];
  value: string;
  onChange: (path: string) => void;
}

export function FolderField({ projects, value, onChange }: FolderFieldProps) {
  return (
    <FormField label="작업 폴더 (저장소)">
      <ProjectSelect projects={projects} value={value} onChange={onChange} testId="work-folder" />
    </FormField>
  );
}
