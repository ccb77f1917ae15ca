// Stand-in for a workspace view that is still being built; loaded only when its tab is chosen.
import { Hammer } from "lucide-react";
import { TABS, type TabId } from "../tabs";

export default function PlaceholderView({ tab }: { tab: TabId }) {
  const label = TABS.find((t) => t.id === tab)?.label ?? tab;
  return (
    <section className="view view-placeholder" data-view={tab}>
      <div className="empty">
        <Hammer size={28} aria-hidden="true" className="empty-icon" />
        <p className="empty-title">{label} 화면은 준비 중입니다.</p>
        <p className="empty-hint">
          곧 이 탭에서 사용할 수 있습니다. 지금은 콕핏과 Shellpad를 이용해 주세요.
        </p>
      </div>
    </section>
  );
}
