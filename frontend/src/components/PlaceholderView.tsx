// Stand-in for a view that is not built yet; keeps the frame and tab switching usable.
import type { TabId } from "../tabs";

export function PlaceholderView({ tab }: { tab: TabId }) {
  return <section className="view view-placeholder" data-view={tab} />;
}
