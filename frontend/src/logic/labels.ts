// The Korean words the Cockpit shows for the daemon's English values (states, details, task,
// account and file statuses). The API keeps its values; only what is shown is translated, and a
// value no table knows is shown as it came.
import { stateKind } from "./sessionState";

const STATE_LABELS: Record<string, string> = {
  running: "실행 중",
  waiting_approval: "승인 대기",
  waiting_auth: "인증 대기",
  error: "오류",
  done: "종료됨",
  unknown: "알 수 없음",
};

const DETAIL_LABELS: Record<string, string> = {
  "Action confirmation required": "작업 승인 필요",
  RATE_LIMIT_EXCEEDED: "사용 한도 초과",
  "Process terminated": "프로세스 종료됨",
};

const ACCOUNT_STATUS_LABELS: Record<string, string> = {
  HEALTHY: "정상",
  EXHAUSTED: "한도 소진",
  "": "정상",
};

const FILE_STATUS_LABELS: Record<string, string> = {
  ADDED: "추가",
  MODIFIED: "수정",
  DELETED: "삭제",
  UNTRACKED: "새 파일",
  RENAMED: "이름 변경",
};

const TASK_STATUS_LABELS: Record<string, string> = {
  TODO: "대기 중",
  IN_PROGRESS: "진행 중",
  DONE: "완료",
};

export function stateLabel(state: unknown): string {
  return STATE_LABELS[stateKind(state)];
}

export function detailLabel(detail: string | undefined): string {
  if (!detail) return "";
  return DETAIL_LABELS[detail] ?? detail;
}

export function accountStatusLabel(status: string): string {
  return ACCOUNT_STATUS_LABELS[status] ?? status;
}

export function fileStatusLabel(status: string): string {
  return FILE_STATUS_LABELS[status] ?? status;
}

export function taskStatusLabel(status: string): string {
  return TASK_STATUS_LABELS[status] ?? status;
}
