// The git review: which repository, the branch and totals, the suggested commit message with its
// copy button and a commit box, the changed files and the selected file's coloured patch. The
// file list and the patch are windowed, so thousands of files and megabytes of patch stay quick.
import { fileStatusLabel } from "../logic/labels";
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { Check, Copy, FolderGit2, GitBranch, GitCommitHorizontal, RefreshCw } from "lucide-react";
import { commitAll, loadProjects, loadReview, type CommitOutcome } from "../api/git";
import { useLatestLoad } from "../hooks/useLatestLoad";
import { copyText } from "../logic/clipboard";
import {
  chooseFile,
  clipLine,
  patchLineKind,
  splitPatch,
  splitPath,
  widestLine,
  type GitProject,
  type GitReviewSummary,
} from "../logic/gitReview";
import { ProjectSelect } from "./ProjectSelect";
import { VirtualList, type VirtualListHandle } from "./VirtualList";
import "./workspace.css";

const FILE_ROW = 34;
const PATCH_ROW = 18;
const COPIED_MS = 2000;

export default function GitReviewView() {
  const [projects, setProjects] = useState<GitProject[]>([]);
  const [project, setProject] = useState("");
  const [review, setReview] = useState<GitReviewSummary | null>(null);
  const [loading, setLoading] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  const [copied, setCopied] = useState(false);
  const [message, setMessage] = useState("");
  const [edited, setEdited] = useState(false);
  const [committing, setCommitting] = useState(false);
  const [outcome, setOutcome] = useState<CommitOutcome | null>(null);
  const latestProjects = useLatestLoad();
  const latestReview = useLatestLoad();
  const selection = useRef<{ index: number; path: string } | null>(null);
  const editedRef = useRef(false);
  editedRef.current = edited;
  const fileList = useRef<VirtualListHandle>(null);

  const reload = useCallback(
    async (path: string) => {
      setLoading(true);
      await latestReview(
        () => loadReview(path),
        (next) => {
          setLoading(false);
          setReview(next);
          const index = next ? chooseFile(next.files, selection.current) : null;
          setSelected(index);
          selection.current =
            next && index !== null ? { index, path: next.files[index].file_path } : null;
          // The box follows the suggestion until the user writes a message of their own.
          if (!editedRef.current) setMessage(next?.suggested_commit_message ?? "");
        },
      );
    },
    [latestReview],
  );

  useEffect(() => {
    void latestProjects(loadProjects, setProjects);
  }, [latestProjects]);

  useEffect(() => {
    selection.current = null;
    setEdited(false);
    editedRef.current = false;
    setOutcome(null);
    void reload(project);
  }, [project, reload]);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), COPIED_MS);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const select = (index: number) => {
    if (!review || index < 0 || index >= review.files.length) return;
    setSelected(index);
    selection.current = { index, path: review.files[index].file_path };
    fileList.current?.scrollToRow(index);
  };

  const onCopy = async () => {
    if (!review?.suggested_commit_message) return;
    if (await copyText(review.suggested_commit_message)) setCopied(true);
  };

  const onCommit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (committing || message.trim() === "") return;
    setCommitting(true);
    setOutcome(null);
    const result = await commitAll(project, message);
    setCommitting(false);
    setOutcome(result);
    if (result.ok) {
      setEdited(false);
      editedRef.current = false;
    }
    await reload(project);
  };

  const files = review?.files ?? [];
  const noRepository = review?.repository === false;
  const gitError = review?.git_error ?? "";
  const file = selected !== null ? files[selected] : undefined;

  return (
    <section className="view git-view" data-view="git">
      <div className="git-bar">
        <label className="git-project">
          <FolderGit2 size={15} aria-hidden="true" />
          <span className="sr-only">저장소</span>
          <ProjectSelect
            projects={projects}
            value={project}
            onChange={setProject}
            ariaLabel="저장소"
            testId="git-project"
          />
        </label>
        <span className="git-branch" title="브랜치">
          <GitBranch size={14} aria-hidden="true" />
          <span data-testid="git-branch">
            {noRepository ? "저장소 아님" : review?.branch || "—"}
          </span>
        </span>
        <span className="git-totals" data-testid="git-totals">
          <span>수정된 파일: {review?.total_files ?? 0}개</span>
          <span className="plus">+{review?.total_additions ?? 0}</span>
          <span className="minus">-{review?.total_deletions ?? 0}</span>
        </span>
        <span className="spacer" />
        <button
          type="button"
          className="button button-small"
          onClick={() => void reload(project)}
          aria-busy={loading}
        >
          <RefreshCw size={14} aria-hidden="true" className={loading ? "spin" : ""} />
          새로고침
        </button>
      </div>

      {review?.suggested_commit_message && (
        <div className="git-commit-row">
          <div className="git-suggestion">
            <span className="git-suggestion-label">
              AI 추천 커밋 메시지 <span className="sample-tag">템플릿</span>
            </span>
            <code
              className="git-suggestion-text"
              data-testid="git-suggestion"
              title={review.suggested_commit_message}
            >
              {review.suggested_commit_message}
            </code>
            <button
              type="button"
              className={`button button-small${copied ? " button-ghost on" : ""}`}
              onClick={() => void onCopy()}
            >
              {copied ? (
                <Check size={14} aria-hidden="true" />
              ) : (
                <Copy size={14} aria-hidden="true" />
              )}
              {copied ? "복사됨" : "복사"}
            </button>
          </div>
          <form className="git-commit" onSubmit={onCommit}>
            <label className="sr-only" htmlFor="git-commit-message">
              커밋 메시지
            </label>
            <textarea
              id="git-commit-message"
              rows={2}
              value={message}
              spellCheck={false}
              onChange={(e) => {
                setMessage(e.target.value);
                setEdited(true);
              }}
            />
            <button
              type="submit"
              className="button button-primary button-small"
              aria-disabled={committing || message.trim() === "" || files.length === 0}
              disabled={committing || message.trim() === "" || files.length === 0}
            >
              <GitCommitHorizontal size={14} aria-hidden="true" />
              {committing ? "커밋 중..." : "전체 커밋"}
            </button>
          </form>
          {outcome && (
            <p
              className={`git-outcome ${outcome.ok ? "ok" : "failed"}`}
              role="status"
              data-testid="git-outcome"
            >
              {outcome.ok ? "✓ " : ""}
              {outcome.message}
            </p>
          )}
        </div>
      )}

      <div className="git-panes">
        <section
          className="git-files"
          aria-label="파일 목록"
          style={{ "--rows-height": `${Math.max(1, files.length) * FILE_ROW}px` } as CSSProperties}
        >
          <h2 className="pane-title">파일 목록</h2>
          {files.length === 0 ? (
            <p className="pane-empty" data-testid="git-empty">
              {gitError
                ? gitError
                : noRepository
                ? projects.length > 0
                  ? "이 폴더는 Git 저장소가 아닙니다. 위 목록에서 저장소를 고르세요."
                  : "이 폴더는 Git 저장소가 아닙니다. 프로젝트 폴더 안에 저장소를 두세요."
                : review || loading
                  ? "변경 사항 없음 (Clean)"
                  : "리뷰를 불러오지 못했습니다."}
            </p>
          ) : (
            <VirtualList
              ref={fileList}
              className="file-list"
              count={files.length}
              rowHeight={FILE_ROW}
              role="listbox"
              aria-label="변경된 파일"
              aria-activedescendant={selected !== null ? `git-file-${selected}` : undefined}
              tabIndex={0}
              data-testid="git-file-list"
              onKeyDown={(e) => {
                const page = Math.max(1, Math.floor(e.currentTarget.clientHeight / FILE_ROW) - 1);
                const at = selected ?? -1;
                const moves: Record<string, number> = {
                  ArrowDown: at + 1,
                  ArrowUp: at - 1,
                  PageDown: at + page,
                  PageUp: at - page,
                  Home: 0,
                  End: files.length - 1,
                };
                if (!(e.key in moves)) return;
                e.preventDefault();
                select(Math.min(files.length - 1, Math.max(0, moves[e.key])));
              }}
              renderRow={(i, style) => {
                const f = files[i];
                return (
                  <div
                    key={i}
                    id={`git-file-${i}`}
                    role="option"
                    aria-selected={i === selected}
                    className={`file-row${i === selected ? " selected" : ""}`}
                    style={style}
                    title={f.file_path}
                    onClick={() => select(i)}
                    data-testid="git-file"
                  >
                    <span
                      className={`file-status status-${f.status.toLowerCase()}`}
                      title={fileStatusLabel(f.status)}
                    >
                      {fileStatusLabel(f.status).charAt(0) || "?"}
                    </span>
                    <FilePath path={f.file_path} />
                    {f.additions > 0 && <span className="plus">+{f.additions}</span>}
                    {f.deletions > 0 && <span className="minus">-{f.deletions}</span>}
                  </div>
                );
              }}
            />
          )}
        </section>
        <section className="git-patch" aria-label="변경 내용">
          {file ? (
            <PatchPane
              key={selected}
              path={file.file_path}
              status={file.status}
              patch={file.patch}
            />
          ) : (
            <p className="pane-empty">선택된 파일이 없습니다.</p>
          )}
        </section>
      </div>
    </section>
  );
}

function FilePath({ path }: { path: string }) {
  const { dir, base } = splitPath(path);
  return (
    <span className="file-path">
      {dir && <span className="file-dir">{dir}</span>}
      <span className="file-base">{base}</span>
    </span>
  );
}

function PatchPane({ path, status, patch }: { path: string; status: string; patch: string }) {
  const lines = useMemo(() => splitPatch(patch), [patch]);
  const width = useMemo(() => widestLine(lines), [lines]);
  return (
    <div
      className="patch-box"
      style={{ "--rows-height": `${Math.max(1, lines.length) * PATCH_ROW}px` } as CSSProperties}
    >
      <header className="patch-head">
        <span className="patch-path" title={path}>
          {path}
        </span>
        <span className={`file-status-text status-${status.toLowerCase()}`}>
          {fileStatusLabel(status)}
        </span>
      </header>
      {lines.length === 0 ? (
        <p className="pane-empty">(추가된 새 파일이거나 바이너리 파일입니다)</p>
      ) : (
        <VirtualList
          className="patch-lines"
          count={lines.length}
          rowHeight={PATCH_ROW}
          contentWidth={`calc(${width}ch + 24px)`}
          data-testid="git-patch"
          tabIndex={0}
          aria-label={`${path} 패치`}
          renderRow={(i, style) => {
            const { text, omitted } = clipLine(lines[i]);
            return (
              <div key={i} className={`patch-line patch-${patchLineKind(lines[i])}`} style={style}>
                {text}
                {omitted > 0 && <span className="patch-clipped"> … ({omitted}자 생략)</span>}
              </div>
            );
          }}
        />
      )}
    </div>
  );
}
