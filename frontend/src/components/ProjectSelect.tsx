// The choice of a git project: the daemon's project folder (the empty value) or one of the
// repositories found in it.
import type { GitProject } from "../logic/gitReview";

interface ProjectSelectProps {
  projects: GitProject[];
  value: string;
  onChange: (path: string) => void;
  testId: string;
  ariaLabel?: string; // where no visible label names it
}

export function ProjectSelect({
  projects,
  value,
  onChange,
  testId,
  ariaLabel,
}: ProjectSelectProps) {
  return (
    <select
      value={value}
      onChange={(e) => onChange(e.target.value)}
      aria-label={ariaLabel}
      data-testid={testId}
    >
      <option value="">프로젝트 폴더 (기본)</option>
      {projects.map((p) => (
        <option key={p.path} value={p.path}>
          {p.name}
        </option>
      ))}
    </select>
  );
}
