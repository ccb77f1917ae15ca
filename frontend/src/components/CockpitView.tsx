// "병렬 에이전트 콕핏": every session as a card with its live terminal, in 1, 2 or 3 columns (one
// column whenever the view is narrower than 768 pixels).
import { Columns2, Columns3, Square } from "lucide-react";
import type { SessionInfo } from "../api/types";
import { awaitsApproval, type AnsweredMap } from "../logic/answered";
import { SessionCard } from "./SessionCard";

export type ColumnCount = 1 | 2 | 3;

const COLUMN_CHOICES: ReadonlyArray<{ n: ColumnCount; title: string; Icon: typeof Square }> = [
  { n: 1, title: "1분할", Icon: Square },
  { n: 2, title: "2분할", Icon: Columns2 },
  { n: 3, title: "3분할", Icon: Columns3 },
];

interface CockpitViewProps {
  sessions: SessionInfo[];
  answered: AnsweredMap;
  userOpened: (id: string) => boolean;
  columns: ColumnCount;
  onColumns: (n: ColumnCount) => void;
  onApprove: (session: SessionInfo, approve: boolean) => void;
  onKill: (session: SessionInfo) => void;
  onResume: (session: SessionInfo) => void;
  onReload: () => void;
  onTyped: (session: SessionInfo, data: string) => void;
}

export function CockpitView(props: CockpitViewProps) {
  const { sessions, answered, userOpened, columns, onColumns } = props;
  return (
    <section className="view cockpit-view" data-view="cockpit">
      <div className="view-head">
        <div>
          <h1 className="view-title">병렬 에이전트 콕핏</h1>
          <p className="view-sub" data-testid="session-count">
            {sessions.length}개 세션 구동 중
          </p>
        </div>
        <div className="segmented column-switch" role="group" aria-label="분할 화면">
          {COLUMN_CHOICES.map(({ n, title, Icon }) => (
            <button
              key={n}
              type="button"
              title={title}
              aria-label={title}
              aria-pressed={columns === n}
              className={columns === n ? "active" : ""}
              onClick={() => onColumns(n)}
            >
              <Icon size={16} aria-hidden="true" />
            </button>
          ))}
        </div>
      </div>
      {sessions.length === 0 ? (
        <div className="empty" data-testid="empty-cockpit">
          <p className="empty-title">실행 중인 에이전트가 없습니다.</p>
          <p className="empty-hint">상단의 '+ 새 에이전트' 버튼을 눌러 작업을 시작해 보세요.</p>
        </div>
      ) : (
        <div className={`card-grid columns-${columns}`}>
          {sessions.map((s) => (
            <SessionCard
              key={s.id}
              session={s}
              awaitingApproval={awaitsApproval(s, answered)}
              userOpened={userOpened(s.id)}
              onApprove={props.onApprove}
              onKill={props.onKill}
              onResume={props.onResume}
              onReload={props.onReload}
              onTyped={props.onTyped}
            />
          ))}
        </div>
      )}
    </section>
  );
}
