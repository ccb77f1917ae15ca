// "아이디어 레이더": feedback themes on the left; a click scopes one into a ticket on the right,
// from which an agent can be started.
import { useEffect, useRef, useState } from "react";
import { CheckCircle2, ChevronRight, FileCode2, Rocket, Users } from "lucide-react";
import { loadThemes, scopeTheme, startTicketAgent } from "../api/radar";
import { useLatestLoad } from "../hooks/useLatestLoad";
import { scoreText, type RadarTheme, type ScopedTicket } from "../logic/radar";
import { notify } from "../notices/notices";
import { reportFailure } from "../notices/report";
import "./workspace.css";

export default function RadarView() {
  const [themes, setThemes] = useState<RadarTheme[]>([]);
  const [selected, setSelected] = useState<number | null>(null);
  const [ticket, setTicket] = useState<ScopedTicket | null>(null);
  const [scoping, setScoping] = useState(false);
  const [starting, setStarting] = useState(false);
  const latestThemes = useLatestLoad();
  const latestTicket = useLatestLoad();
  const spec = useRef<HTMLElement>(null);

  useEffect(() => {
    void latestThemes(loadThemes, (list) => {
      setThemes(list);
      // The first theme is marked on arrival; it is scoped only when clicked.
      setSelected((s) => s ?? (list.length > 0 ? 0 : null));
    });
  }, [latestThemes]);

  const onScope = async (index: number) => {
    setSelected(index);
    setScoping(true);
    await latestTicket(
      async () => {
        // A failure is told even when a newer click has overtaken this one.
        const scoped = await scopeTheme(themes[index].theme_name);
        reportFailure(scoped, "스코핑 실패");
        return scoped.ok ? scoped.value : null;
      },
      (next) => {
        setScoping(false);
        if (!next) return;
        setTicket(next);
        // Stacked on a phone, the ticket lies under the themes: bring it into view.
        window.requestAnimationFrame(() => {
          const el = spec.current;
          if (el && el.getBoundingClientRect().top > window.innerHeight * 0.6)
            el.scrollIntoView({ block: "start", behavior: "smooth" });
        });
      },
    );
  };

  const onStart = async () => {
    if (!ticket || starting) return;
    setStarting(true);
    const started = await startTicketAgent(ticket);
    if (!reportFailure(started, "에이전트 디스패치 실패")) {
      notify(
        "success",
        `에이전트(Agent-${ticket.ticket_id})가 성공적으로 시작되었습니다! 콕핏 탭에서 확인하세요.`,
      );
    }
    setStarting(false);
  };

  return (
    <section className="view radar-view" data-view="radar">
      <div className="view-head wrap">
        <div className="view-head-text">
          <h1 className="view-title">아이디어 레이더 (Idea Radar & AI Scoping)</h1>
          <p className="view-sub">
            사용자 지원 채널, 피드백 폼에서 수집된 요구사항을 AI가 자동으로 클러스터링하고 인원수를
            집계하여 기술 기획서로 변환합니다.
          </p>
        </div>
      </div>
      <div className="radar-panes">
        <section className="radar-themes" aria-label="피드백 클러스터">
          <h2 className="pane-title">피드백 클러스터 (Thematic Clusters)</h2>
          {themes.length === 0 && <p className="pane-empty">표시할 클러스터가 없습니다.</p>}
          {themes.map((t, i) => (
            <button
              key={`${i}-${t.theme_name}`}
              type="button"
              className={`theme-card${i === selected ? " selected" : ""}`}
              aria-pressed={i === selected}
              onClick={() => void onScope(i)}
              data-testid="theme-card"
            >
              <span className="theme-top">
                <span className="theme-name">{t.theme_name}</span>
                <span className="theme-count">
                  <Users size={13} aria-hidden="true" />
                  {t.reporters_count}명 요청
                </span>
              </span>
              <span className="theme-signals">
                {t.signals.map((s, k) => (
                  <span key={k} className="theme-signal">
                    “{s}”
                  </span>
                ))}
              </span>
              <span className="theme-foot">
                <span>
                  임팩트: {scoreText(t.impact_score)} · 난이도(Effort): {scoreText(t.effort_score)}
                </span>
                <span className="theme-go">
                  기획서 분석 <ChevronRight size={14} aria-hidden="true" />
                </span>
              </span>
            </button>
          ))}
        </section>
        <section
          ref={spec}
          className="radar-spec"
          aria-label="AI PM 기술 기획서"
          aria-busy={scoping}
        >
          <header className="spec-head">
            <h2 className="pane-title">AI PM 기술 기획서 (Scoped Spec)</h2>
            {ticket && (
              <span className="badge tone-blue" data-testid="ticket-id">
                {ticket.ticket_id}
              </span>
            )}
          </header>
          {scoping ? (
            <p className="pane-empty pulse-text">
              코드베이스를 참조하여 세부 기술 명세를 생성하는 중...
            </p>
          ) : ticket ? (
            <div className="spec-body" data-testid="ticket">
              <dl className="spec-fields">
                <dt>제목:</dt>
                <dd className="spec-title">{ticket.title}</dd>
                <dt>문제 정의:</dt>
                <dd>{ticket.problem_statement}</dd>
                <dt>구현 솔루션:</dt>
                <dd>{ticket.proposed_solution}</dd>
                <dt>수정 대상 파일:</dt>
                <dd className="chips">
                  {ticket.target_files.map((f, k) => (
                    <span key={k} className="chip mono">
                      <FileCode2 size={12} aria-hidden="true" />
                      {f}
                    </span>
                  ))}
                </dd>
                <dt>완료 검증 기준:</dt>
                <dd>
                  <ul className="criteria">
                    {ticket.test_criteria.map((c, k) => (
                      <li key={k}>
                        <CheckCircle2 size={14} aria-hidden="true" />
                        <span>{c}</span>
                      </li>
                    ))}
                  </ul>
                </dd>
              </dl>
              <button
                type="button"
                className="button button-primary spec-start"
                onClick={() => void onStart()}
                aria-disabled={starting}
              >
                <Rocket size={16} aria-hidden="true" />
                {`이 스펙으로 에이전트 자동 시작 (${ticket.assigned_role})`}
              </button>
            </div>
          ) : (
            <p className="pane-empty">왼쪽에서 클러스터를 선택하여 AI 스코핑을 확인하세요.</p>
          )}
        </section>
      </div>
    </section>
  );
}
