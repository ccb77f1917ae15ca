// The choices of the new-agent dialog and its first values; the frame keeps the draft between
// openings, so these load with the first page while the dialog itself loads on demand.
import type { NewAgentDraft } from "../api/actions";

export const ROLES: ReadonlyArray<{ value: string; label: string }> = [
  { value: "Fullstack", label: "Fullstack (풀스택 개발자)" },
  { value: "Frontend", label: "Frontend (UI/UX & 컴포넌트)" },
  { value: "Backend", label: "Backend (API & 데이터베이스)" },
  { value: "DevOps", label: "DevOps (CI/CD & 인프라)" },
  { value: "QA & Testing", label: "QA & Testing (테스트 자동화)" },
  { value: "Architect", label: "Architect (시스템 설계 & 리팩토링)" },
];

export const INITIAL_DRAFT: NewAgentDraft = {
  name: "Agent-DevOps",
  role: "DevOps",
  // Replaced by the first installed agent CLI once the dialog knows what is installed.
  command: "agy",
  cwd: "",
  initialPrompt: "",
};
