// Top bar: product mark, the connection mode with the number of sessions, and the tab switch.
import { TABS, type TabId } from "../tabs";

interface HeaderProps {
  sessionCount: number;
  tab: TabId;
  onTab: (tab: TabId) => void;
}

export function modeLine(sessionCount: number): string {
  return `🖥️ 로컬 PC 모드 · 활성: ${sessionCount}`;
}

export function Header({ sessionCount, tab, onTab }: HeaderProps) {
  return (
    <header className="app-header">
      <div className="brand">
        <div className="brand-logo" aria-hidden="true">
          TL
        </div>
        <div className="brand-text">
          <span className="brand-name">TideLoom</span>
          <span className="brand-mode" data-testid="mode-line">
            {modeLine(sessionCount)}
          </span>
        </div>
      </div>
      <nav className="tabs" aria-label="views">
        {TABS.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            className={id === tab ? "tab active" : "tab"}
            aria-pressed={id === tab}
            onClick={() => onTab(id)}
          >
            {label}
          </button>
        ))}
      </nav>
    </header>
  );
}
