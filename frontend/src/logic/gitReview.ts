// The git review as the view reads it: the summary, the repositories to choose from, which file
// stays selected across reloads, and the colouring and clipping of patch lines.

export interface FileDiffItem {
  file_path: string;
  status: string;
  additions: number;
  deletions: number;
  patch: string;
}

export interface GitReviewSummary {
  total_files: number;
  total_additions: number;
  total_deletions: number;
  files: FileDiffItem[];
  branch: string;
  suggested_commit_message: string;
  repository: boolean; // false: the folder is in no git repository
  git_error: string; // why git could not be asked; "" when it could

}

export interface GitProject {
  name: string;
  path: string;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

// A review record, or null when the reply is not an object; missing counts read as 0 and a files
// member that is not an array (null for a clean tree) as no files.
export function parseReview(body: unknown): GitReviewSummary | null {
  if (!body || typeof body !== "object" || Array.isArray(body)) return null;
  const r = body as Record<string, unknown>;
  const files = Array.isArray(r.files)
    ? r.files
        .filter((f): f is Record<string, unknown> => !!f && typeof f === "object")
        .map((f) => ({
          file_path: text(f.file_path),
          status: text(f.status),
          additions: num(f.additions),
          deletions: num(f.deletions),
          patch: text(f.patch),
        }))
    : [];
  return {
    total_files: num(r.total_files),
    total_additions: num(r.total_additions),
    total_deletions: num(r.total_deletions),
    files,
    branch: text(r.branch),
    suggested_commit_message: text(r.suggested_commit_message),
    repository: r.repository !== false,
    git_error: text(r.git_error),
  };
}

export function parseProjects(body: unknown): GitProject[] {
  if (!Array.isArray(body)) return [];
  return body.filter(
    (p): p is GitProject =>
      !!p && typeof p === "object" && typeof p.name === "string" && typeof p.path === "string",
  );
}

// The file to show after a review arrives: the one shown before when the new review still lists
// its path (the same position first, as a path can be listed twice), else the first file.
export function chooseFile(
  files: readonly FileDiffItem[],
  previous: { index: number; path: string } | null,
): number | null {
  if (files.length === 0) return null;
  if (previous) {
    if (files[previous.index]?.file_path === previous.path) return previous.index;
    const at = files.findIndex((f) => f.file_path === previous.path);
    if (at >= 0) return at;
  }
  return 0;
}

// A path as its folder (with the closing slash) and its last part, so a long path can give up
// its folder first; an untracked folder ("pkg/") is all last part.
export function splitPath(path: string): { dir: string; base: string } {
  const cut = path.length < 2 ? -1 : path.lastIndexOf("/", path.length - 2);
  return { dir: path.slice(0, cut + 1), base: path.slice(cut + 1) };
}

export type PatchLineKind = "add" | "del" | "context";

// "+" and "-" lines are additions and deletions, except the "+++" and "---" file headers.
export function patchLineKind(line: string): PatchLineKind {
  if (line.startsWith("+") && !line.startsWith("+++")) return "add";
  if (line.startsWith("-") && !line.startsWith("---")) return "del";
  return "context";
}

export function splitPatch(patch: string): string[] {
  return patch === "" ? [] : patch.split("\n");
}

// Lines longer than this are drawn cut, with a note of how much is left out: one minified line
// of megabytes would otherwise cost the browser more than the whole rest of the review.
export const MAX_DRAWN_LINE = 2000;

export function clipLine(line: string): { text: string; omitted: number } {
  if (line.length <= MAX_DRAWN_LINE) return { text: line, omitted: 0 };
  return { text: line.slice(0, MAX_DRAWN_LINE), omitted: line.length - MAX_DRAWN_LINE };
}

// The widest drawn line in characters, for the width of the patch pane's scrolled area.
export function widestLine(lines: readonly string[]): number {
  let widest = 0;
  for (const line of lines) if (line.length > widest) widest = line.length;
  return Math.min(widest, MAX_DRAWN_LINE + 24);
}
