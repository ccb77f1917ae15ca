// "병렬 에이전트 콕핏": every session as a card with its live terminal, in 1, 2 or 3 columns (one
// column whenever the view is narrower than 768 pixels). Alt with an arrow key moves the keyboard
// to the card beside the one in use.
import { useEffect, useRef } from "react";
import { Columns2, Columns3, Square } from "lucide-react";
import { cardMoveOf, nextCard } from "../logic/cardMoves";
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

// The columns the grid shows now: its own layout decides (one column on a narrow view).
function shownColumns(grid: HTMLElement): number {
  const template = getComputedStyle(grid).gridTemplateColumns;
  return Math.max(1, template.split(" ").filter(Boolean).length);
}

export function CockpitView(props: CockpitViewProps) {
  const { sessions, answered, userOpened, columns, onColumns } = props;
  const grid = useRef<HTMLDivElement>(null);

  // Taken before the terminal sees the key (capture phase), so a focused terminal moves too.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const move = cardMoveOf(event);
      const el = grid.current;
      if (!move || !el) return;
      const cards = Array.from(el.querySelectorAll<HTMLElement>('[data-testid="session-card"]'));
      const at = cards.findIndex((c) => c.contains(document.activeElement));
      // A field outside the cards (a dialog's, the header's) keeps its keys and the focus: only
      // from a card, or from nowhere, does the keyboard go to one.
      const focused = document.activeElement;
      if (at < 0 && focused && focused !== document.body) return;
      const to = nextCard(at, move, cards.length, shownColumns(el));
      if (to < 0) return;
      event.preventDefault();
      event.stopPropagation();
      const card = cards[to];
      card.scrollIntoView({ block: "nearest" });
      const input = card.querySelector<HTMLElement>(".xterm-helper-textarea");
      (input ?? card).focus({ preventScroll: true });
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <section className="view cockpit-view" data-view="cockpit">
      <div className="view-head">
        <div>
          <h1 className="view-title">병렬 에이전트 콕핏</h1>
          <p className="view-sub" data-testid="session-count">
            {sessions.length}개 세션 구동 중
            <span className="view-hint"> · Alt+방향키: 카드 이동 · Ctrl+Shift+F: 검색</span>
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
        <div className={`card-grid columns-${columns}`} ref={grid}>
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
