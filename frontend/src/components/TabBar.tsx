// The tab row. When it is wider than its place (phones), it scrolls sideways and shows fading
// edges with arrows on the sides that hold more tabs, so no tab is hidden without a hint.
import { useCallback, useEffect, useRef, useState } from "react";
import { ChevronLeft, ChevronRight } from "lucide-react";
import { TABS, type TabId } from "../tabs";

interface TabBarProps {
  tab: TabId;
  onTab: (tab: TabId) => void;
}

export function TabBar({ tab, onTab }: TabBarProps) {
  const row = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState({ left: false, right: false });

  const measure = useCallback(() => {
    const el = row.current;
    if (!el) return;
    const left = el.scrollLeft > 2;
    const right = el.scrollLeft + el.clientWidth < el.scrollWidth - 2;
    setMore((m) => (m.left === left && m.right === right ? m : { left, right }));
  }, []);

  useEffect(() => {
    const el = row.current;
    if (!el) return;
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    el.addEventListener("scroll", measure, { passive: true });
    return () => {
      observer.disconnect();
      el.removeEventListener("scroll", measure);
    };
  }, [measure]);

  // The chosen tab is scrolled into sight (a device switch can choose one that is off-screen).
  useEffect(() => {
    row.current
      ?.querySelector<HTMLElement>(`[data-tab="${tab}"]`)
      ?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [tab]);

  const scrollBy = (direction: number) => {
    const el = row.current;
    if (el) el.scrollBy({ left: direction * el.clientWidth * 0.7, behavior: "smooth" });
  };

  return (
    <nav
      className="tabbar"
      aria-label="화면"
      data-more-left={more.left}
      data-more-right={more.right}
    >
      {/* Pointer helpers only: keyboard users reach every tab with Tab, which scrolls it in. */}
      <button
        type="button"
        className="tab-scroll left"
        tabIndex={-1}
        aria-hidden="true"
        onClick={() => scrollBy(-1)}
      >
        <ChevronLeft size={16} />
      </button>
      <div className="tabs" ref={row}>
        {TABS.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            data-tab={id}
            className={id === tab ? "tab active" : "tab"}
            aria-pressed={id === tab}
            onClick={() => onTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <button
        type="button"
        className="tab-scroll right"
        tabIndex={-1}
        aria-hidden="true"
        onClick={() => scrollBy(1)}
      >
        <ChevronRight size={16} />
      </button>
    </nav>
  );
}
