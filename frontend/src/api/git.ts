// Git review calls: the repositories under the projects folder, the review of one (or of the
// projects folder itself when none is chosen) and the commit of everything.
import {
  parseProjects,
  parseReview,
  type GitProject,
  type GitReviewSummary,
} from "../logic/gitReview";
import { apiPostJson, errorText } from "./client";
import { loadJson } from "./load";

export async function loadProjects(): Promise<GitProject[]> {
  return parseProjects(await loadJson("/api/git/projects"));
}

export async function loadReview(path: string): Promise<GitReviewSummary | null> {
  const query = path ? `?path=${encodeURIComponent(path)}` : "";
  return parseReview(await loadJson(`/api/git/review${query}`));
}

export interface CommitOutcome {
  ok: boolean;
  message: string;
}

// The daemon's own words for the outcome: its success message, or the detail of a refusal.
export async function commitAll(path: string, message: string): Promise<CommitOutcome> {
  try {
    const res = await apiPostJson("/api/git/commit", path ? { message, path } : { message });
    const text = await res.text().catch(() => "");
    let body: { message?: unknown; detail?: unknown } | undefined;
    try {
      body = JSON.parse(text);
    } catch {
      body = undefined; // a plain-text refusal
    }
    if (res.ok) {
      return {
        ok: true,
        message: typeof body?.message === "string" ? body.message : "성공적으로 커밋되었습니다.",
      };
    }
    const detail = typeof body?.detail === "string" ? body.detail : text.trim();
    return { ok: false, message: `커밋 실패: ${detail || `HTTP ${res.status}`}` };
  } catch (err) {
    return { ok: false, message: `커밋 요청 에러: ${errorText(err)}` };
  }
}
