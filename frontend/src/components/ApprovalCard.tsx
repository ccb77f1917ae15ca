// What a session waits to have approved: the tool and its one-line summary, and the detail (the
// command, or the file with its diff) to read before answering. Without the approval route's
// answer, the session's own detail (in Korean) says that an approval is asked.
import type { PendingApproval } from "../api/approval";
import { detailLabel } from "../logic/labels";

interface ApprovalCardProps {
  approval: PendingApproval | null;
  stateDetail?: string;
  compact?: boolean; // the banner's one line
}

const SOURCE_WORDS: Record<string, string> = {
  hook: "에이전트 보고",
  screen: "화면에서 읽음",
};

export function ApprovalCard({ approval, stateDetail, compact = false }: ApprovalCardProps) {
  if (!approval) {
    return (
      <div className="approval-card approval-bare" data-testid="approval-card">
        <span className="approval-summary">{detailLabel(stateDetail) || "도구 실행 승인 요청"}</span>
      </div>
    );
  }
  return (
    <div className="approval-card" data-testid="approval-card" data-source={approval.source}>
      <div className="approval-line">
        {approval.tool && <span className="approval-tool">{approval.tool}</span>}
        <span className="approval-summary" data-testid="approval-summary" title={approval.summary}>
          {approval.summary || detailLabel(stateDetail) || "도구 실행 승인 요청"}
        </span>
        {!compact && SOURCE_WORDS[approval.source] && (
          <span className="approval-source">{SOURCE_WORDS[approval.source]}</span>
        )}
      </div>
      {!compact && approval.detail && (
        <pre className="approval-detail" data-testid="approval-detail">
          {approval.detail.split("\n").map((line, i) => (
            <span key={i} className={diffLineClass(line)}>
              {line}
              {"\n"}
            </span>
          ))}
        </pre>
      )}
    </div>
  );
}

function diffLineClass(line: string): string | undefined {
  if (line.startsWith("+") && !line.startsWith("+++")) return "line-add";
  if (line.startsWith("-") && !line.startsWith("---")) return "line-del";
  if (line.startsWith("@@")) return "line-hunk";
  return undefined;
}
